// Operator signing: Ed25519 key pairs and signed envelopes. The launcher never links this;
// the operators' tool and the tests do. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/envelope.h"

namespace vy::sign {

struct KeyPair {
  core::Bytes seed;          // the 32-byte private seed
  core::Digest publicKey{};  // raw Ed25519 public key
  [[nodiscard]] std::string keyID() const { return core::KeyIDFor(publicKey); }
  [[nodiscard]] std::string publicBase64() const;
};

[[nodiscard]] core::Result<KeyPair> generateKey();
// PKCS#8 PEM, created exclusively with permission 0600 (an existing file is refused).
[[nodiscard]] core::Status savePrivateKey(const KeyPair& key, const std::string& path);
[[nodiscard]] core::Result<KeyPair> loadPrivateKey(const std::string& path);

// A 64-byte Ed25519 signature over exactly message; empty when the seed is unusable,
// which no verifier accepts.
[[nodiscard]] core::Bytes signBytes(const KeyPair& key, core::ByteView message);
// Envelopes over exactly the given document bytes.
[[nodiscard]] core::Envelope signRelease(const KeyPair& key, std::string_view releaseJson);
[[nodiscard]] core::ContentEnvelope signContent(const KeyPair& key, std::string_view contentJson);

}  // namespace vy::sign
