// The one signing key of the fuzz targets and their seeds: the first test key of RFC 8032,
// public knowledge and so never in the trust store of a real build. Fixed, so that committed
// seeds stay validly signed. Thread-safe after the first call.
#pragma once

#include <cstdint>

#include "launcher/core/release/crypto.h"
#include "launcher/core/release/envelope.h"
#include "tests/support/fuzz_check.h"
#include "tools/release-sign/signing.h"

namespace vy::test {

inline const sign::KeyPair& fuzzKey() {
  static const sign::KeyPair key = [] {
    sign::KeyPair k;
    k.seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
              0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    k.publicKey = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
                   0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    // A mistyped byte would make every seed fail at the signature and hide everything behind it.
    const std::uint8_t probe[] = {'k'};
    fuzzCheck(core::ed25519Verify(k.publicKey, probe, sign::signBytes(k, probe)), "the fixed key pair does not match");
    return k;
  }();
  return key;
}

inline const core::KeyMap& fuzzKeys() {
  static const core::KeyMap keys{{fuzzKey().keyID(), fuzzKey().publicKey}};
  return keys;
}

}  // namespace vy::test
