#include "launcher/core/release/envelope.h"

#include <string>

#include <nlohmann/json.hpp>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/errors/quote.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/json_fields.h"

namespace vy::core {
namespace {

constexpr std::size_t kKeyIDBytes = 8;
constexpr std::size_t kSignatureSize = 64;

// The three-field shape shared by release and content envelopes; docKey names the document.
template <class E, std::string E::*Doc>
Result<E> decodeShape(std::string_view json, const char* docKey) {
  return jsonf::decodeDocument<E>(json, [docKey](const nlohmann::json& j, E& e) {
    jsonf::readText(j, docKey, e.*Doc);
    jsonf::readText(j, "sig", e.Sig);
    jsonf::readText(j, "key_id", e.KeyID);
  });
}

std::string encodeShape(const char* docKey, const std::string& doc, const std::string& sig, const std::string& keyID) {
  nlohmann::ordered_json j;
  j[docKey] = doc;
  j["sig"] = sig;
  j["key_id"] = keyID;
  // Replace rather than throw on invalid UTF-8: only hand-built envelopes can hold it.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string KeyIDFor(ByteView publicKey) {
  const Digest d = sha256(publicKey);
  return hexEncode(ByteView(d.data(), kKeyIDBytes));
}

Result<::vy::core::Release> Envelope::Verify(const KeyMap& trusted) const {
  if (Sig.empty()) return fail(ErrNoSignature);
  // Exactly the written id: trying other keys would let an envelope pick its verifier.
  const auto key = trusted.find(KeyID);
  if (key == trusted.end()) {
    return fail(wrapAs(ErrUntrustedKey, ErrUntrustedKey.text() + " (key_id " + quote(KeyID) + ")"));
  }
  const auto sig = base64Decode(Sig);
  if (!sig) return fail(wrap(ErrBadSignature, "signature is not base64"));
  if (sig->size() != kSignatureSize) return fail(wrap(ErrBadSignature, "wrong length"));
  const auto doc = base64Decode(Release);
  if (!doc) return fail(wrap(ErrMalformedRelease, "release is not base64"));
  if (!ed25519Verify(key->second, *doc, *sig)) return fail(ErrBadSignature);
  // Decoded from the signed bytes themselves, never from a re-encoding.
  return decodeValidRelease(asText(*doc));
}

Result<Envelope> decodeEnvelope(std::string_view json) {
  return decodeShape<Envelope, &Envelope::Release>(json, "release");
}

std::string encodeEnvelope(const Envelope& e) { return encodeShape("release", e.Release, e.Sig, e.KeyID); }

Result<ContentEnvelope> decodeContentEnvelope(std::string_view json) {
  return decodeShape<ContentEnvelope, &ContentEnvelope::Content>(json, "content");
}

std::string encodeContentEnvelope(const ContentEnvelope& e) {
  return encodeShape("content", e.Content, e.Sig, e.KeyID);
}

}  // namespace vy::core
