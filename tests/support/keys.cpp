#include "tests/support/keys.h"

#include <stdexcept>

namespace vy::test {

sign::KeyPair newKey() {
  auto key = sign::generateKey();
  if (!key) throw std::runtime_error("generate test key: " + key.error().text());
  return *std::move(key);
}

core::Envelope signEnvelope(const sign::KeyPair& key, std::string_view releaseJson) {
  return sign::signReleaseUnchecked(key, releaseJson);
}

std::string signEnvelopeJson(const sign::KeyPair& key, std::string_view releaseJson) {
  return core::encodeEnvelope(sign::signReleaseUnchecked(key, releaseJson));
}

core::ContentEnvelope signContentEnvelope(const sign::KeyPair& key, std::string_view contentJson) {
  return sign::signContentUnchecked(key, contentJson);
}

std::string signContentEnvelopeJson(const sign::KeyPair& key, std::string_view contentJson) {
  return core::encodeContentEnvelope(sign::signContentUnchecked(key, contentJson));
}

core::KeyMap keyMap(const std::vector<sign::KeyPair>& keys) {
  core::KeyMap out;
  for (const auto& k : keys) out.insert_or_assign(k.keyID(), k.publicKey);
  return out;
}

core::Trust trustWith(const std::vector<sign::KeyPair>& releaseKeys, const std::vector<sign::KeyPair>& contentKeys,
                      const std::vector<core::Digest>& pins) {
  core::Trust t;
  t.Keys = keyMap(releaseKeys);
  t.ContentKeys = keyMap(contentKeys);
  t.Pins = pins;
  return t;
}

}  // namespace vy::test
