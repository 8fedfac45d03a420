// Signed envelopes: a document in base64 beside its Ed25519 signature and key id.
// Verification is a pure function of the envelope and the key map; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/release.h"

namespace vy::core {

// Trusted public keys by key id.
using KeyMap = std::unordered_map<std::string, Digest>;

// First 8 bytes of SHA-256 of the raw public key, as 16 lower-case hex digits.
[[nodiscard]] std::string KeyIDFor(ByteView publicKey);

struct Envelope {
  std::string Release;  // the release JSON bytes, standard base64
  std::string Sig;      // 64-byte Ed25519 signature, standard base64
  std::string KeyID;

  // The validated release, or why it must not be used (ErrNoSignature, ErrUntrustedKey,
  // ErrBadSignature, ErrMalformedRelease).
  [[nodiscard]] Result<::vy::core::Release> Verify(const KeyMap& trusted) const;
};

struct ContentEnvelope {
  std::string Content;  // the content JSON bytes, standard base64
  std::string Sig;
  std::string KeyID;
};

// JSON forms, keys in the order release|content, sig, key_id; reading follows the shared
// conventions (unknown keys ignored, missing ones and null empty, wrong types fail), takes a
// null document for the empty envelope, refuses any other top level that is not an object at
// its first byte, and never builds unknown members.
[[nodiscard]] Result<Envelope> decodeEnvelope(std::string_view json);
[[nodiscard]] std::string encodeEnvelope(const Envelope& e);
// The bytes of encodeEnvelope(e) as pieces in order, viewing e's own texts where the compact
// form holds them (scratch holds the whole encoding otherwise), so that a large release is
// compared without a copy of it. The views live as long as e and scratch.
[[nodiscard]] std::vector<std::string_view> encodedPieces(const Envelope& e, std::string& scratch);
[[nodiscard]] Result<ContentEnvelope> decodeContentEnvelope(std::string_view json);
[[nodiscard]] std::string encodeContentEnvelope(const ContentEnvelope& e);

}  // namespace vy::core
