// Root signatures over the realm's key document. The launcher never links this; the operators'
// tool and the tests do. Stateless; thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "launcher/core/release/key_document.h"
#include "tools/release-sign/signing.h"

namespace vy::sign {

// One root key's signature over exactly the document bytes.
[[nodiscard]] core::KeySignature signKeyDocument(const KeyPair& root, std::string_view documentJson);
// The document in base64 with the signature of every given key, in order, and the rotations.
[[nodiscard]] core::KeyEnvelope keyEnvelope(std::string_view documentJson, const std::vector<KeyPair>& roots,
                                            std::vector<core::KeyEnvelope> rotations = {});

}  // namespace vy::sign
