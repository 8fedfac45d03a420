// Test helpers for keys and signed documents, built on the operators' signing code so that
// every test signs exactly as the operators do. Keys are made fresh per call; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/release/envelope.h"
#include "launcher/core/release/trust.h"
#include "tools/release-sign/signing.h"

namespace vy::test {

// A fresh Ed25519 key pair; throws std::runtime_error if OpenSSL cannot make one.
[[nodiscard]] sign::KeyPair newKey();

// Envelopes over exactly the given document bytes, and their compact JSON text. Nothing is
// checked: tests sign documents the launcher must refuse.
[[nodiscard]] core::Envelope signEnvelope(const sign::KeyPair& key, std::string_view releaseJson);
[[nodiscard]] std::string signEnvelopeJson(const sign::KeyPair& key, std::string_view releaseJson);
[[nodiscard]] core::ContentEnvelope signContentEnvelope(const sign::KeyPair& key, std::string_view contentJson);
[[nodiscard]] std::string signContentEnvelopeJson(const sign::KeyPair& key, std::string_view contentJson);

// The keys by key id, as Verify and VerifyContent take them.
[[nodiscard]] core::KeyMap keyMap(const std::vector<sign::KeyPair>& keys);
// A trust store holding exactly these keys and pins.
[[nodiscard]] core::Trust trustWith(const std::vector<sign::KeyPair>& releaseKeys,
                                    const std::vector<sign::KeyPair>& contentKeys = {},
                                    const std::vector<core::Digest>& pins = {});

}  // namespace vy::test
