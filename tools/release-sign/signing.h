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
// Envelopes over exactly the given document bytes, made only when launchers would accept the
// document once its signature holds; otherwise the launcher's own error. The checks are those
// that need no launcher configuration: decoding and validation, and for content the expiry at
// the current time. Channel, sequence watermark and launcher version are judged by each launcher.
[[nodiscard]] core::Result<core::Envelope> signRelease(const KeyPair& key, std::string_view releaseJson);
[[nodiscard]] core::Result<core::ContentEnvelope> signContent(const KeyPair& key, std::string_view contentJson);

// The same without looking at the document, for tests that need signed documents which the
// launcher must refuse.
[[nodiscard]] core::Envelope signReleaseUnchecked(const KeyPair& key, std::string_view releaseJson);
[[nodiscard]] core::ContentEnvelope signContentUnchecked(const KeyPair& key, std::string_view contentJson);

}  // namespace vy::sign
