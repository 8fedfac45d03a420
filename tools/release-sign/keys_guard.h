// Checks that publish and content make against the realm's live key document, so that an
// operator cannot sign with a key the realm has already revoked. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/key_document.h"
#include "tools/release-sign/publish_target.h"
#include "tools/release-sign/signing.h"

namespace vy::sign {

// The published key document (v1/keys) of the target with its envelope, or none when the
// realm publishes none. Its signatures are not checked: the tool does not hold the launcher's
// root keys, and a damaged document is refused rather than ignored.
struct LiveKeys {
  core::KeyEnvelope envelope;
  core::KeyDocument document;
};
[[nodiscard]] core::Result<std::optional<LiveKeys>> readLiveKeys(PublishTarget& target);

// Fails when the live key document revokes key.
[[nodiscard]] core::Status refuseRevokedKey(PublishTarget& target, const KeyPair& key);

// When the live key document revokes the key that signed the live release envelope of
// channel: the channel's recovery value (0 when it names none); otherwise none.
[[nodiscard]] core::Result<std::optional<std::uint64_t>> liveReleaseRevoked(PublishTarget& target,
                                                                            std::string_view envelopeJson,
                                                                            const std::string& channel);

// How far above the live release a sequence may go without --allow-jump: a mistyped sequence
// is the likeliest way to lock every launcher out.
inline constexpr std::uint64_t kMaxSequenceJump = 1000;
[[nodiscard]] core::Status refuseJump(std::uint64_t sequence, std::uint64_t live, bool allowJump);

}  // namespace vy::sign
