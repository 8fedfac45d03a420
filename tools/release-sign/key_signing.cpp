#include "tools/release-sign/key_signing.h"

#include "launcher/core/release/base64.h"

namespace vy::sign {

core::KeySignature signKeyDocument(const KeyPair& root, std::string_view documentJson) {
  return {root.keyID(), core::base64Encode(signBytes(root, core::asBytes(documentJson)))};
}

core::KeyEnvelope keyEnvelope(std::string_view documentJson, const std::vector<KeyPair>& roots,
                              std::vector<core::KeyEnvelope> rotations) {
  core::KeyEnvelope e;
  e.Keys = core::base64Encode(core::asBytes(documentJson));
  for (const KeyPair& k : roots) e.Signatures.push_back(signKeyDocument(k, documentJson));
  e.Rotations = std::move(rotations);
  return e;
}

}  // namespace vy::sign
