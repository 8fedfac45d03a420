#include "tools/release-sign/keys_guard.h"

#include "launcher/core/release/base64.h"
#include "launcher/core/release/envelope.h"

namespace vy::sign {

core::Result<std::optional<LiveKeys>> readLiveKeys(PublishTarget& target) {
  auto bytes = target.readSmall("v1/keys", core::kKeyDocumentLimit);
  if (!bytes) return core::fail(bytes.error());
  if (!*bytes) return std::optional<LiveKeys>{};
  const std::string where = target.shown("v1/keys");
  auto envelope = core::decodeKeyEnvelope(**bytes);
  if (!envelope) return core::fail(core::prefixed("read the live key document " + where, envelope.error()));
  auto doc = core::base64Decode(envelope->Keys);
  if (!doc) return core::fail(core::Error("the live key document " + where + " is not base64"));
  auto decoded = core::decodeKeyDocument(core::asText(*doc));
  if (!decoded) return core::fail(core::prefixed("read the live key document " + where, decoded.error()));
  return std::optional<LiveKeys>(LiveKeys{std::move(*envelope), std::move(*decoded)});
}

core::Status refuseRevokedKey(PublishTarget& target, const KeyPair& key) {
  auto live = readLiveKeys(target);
  if (!live) return core::fail(live.error());
  if (*live && (*live)->document.Revoked.contains(key.keyID())) {
    return core::fail(
        core::errorf("key {} is revoked by the live key document #{} ({}); launchers refuse what it signs", key.keyID(),
                     (*live)->document.Sequence, target.shown("v1/keys")));
  }
  return {};
}

core::Result<std::optional<std::uint64_t>> liveReleaseRevoked(PublishTarget& target, std::string_view envelopeJson,
                                                              const std::string& channel) {
  auto live = readLiveKeys(target);
  if (!live) return core::fail(live.error());
  if (!*live) return std::optional<std::uint64_t>{};
  auto envelope = core::decodeEnvelope(envelopeJson);
  if (!envelope || !(*live)->document.Revoked.contains(envelope->KeyID)) return std::optional<std::uint64_t>{};
  const auto& recovery = (*live)->document.Recovery;
  const auto it = recovery.find(channel);
  return std::optional<std::uint64_t>(it == recovery.end() ? 0 : it->second);
}

core::Status refuseJump(std::uint64_t sequence, std::uint64_t live, bool allowJump) {
  if (allowJump || sequence <= live || sequence - live <= kMaxSequenceJump) return {};
  return core::fail(core::errorf(
      "sequence {} is more than {} above the published release's {}: every launcher that accepts it refuses every "
      "lower release; give --allow-jump if that is meant",
      sequence, kMaxSequenceJump, live));
}

}  // namespace vy::sign
