#include "tools/release-sign/publish.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "launcher/core/errors/quote.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/release/release.h"
#include "tools/release-sign/activity.h"
#include "tools/release-sign/folder_target.h"
#include "tools/release-sign/interrupt.h"
#include "tools/release-sign/keys_guard.h"
#include "tools/release-sign/manifest.h"
#include "tools/release-sign/publish_pieces.h"

namespace vy::sign {
namespace {

using core::Error;
using core::fail;
using core::quote;

// 67,108,864 bytes, passed as the limit when the live envelope is read back.
constexpr std::int64_t kEnvelopeLimit = 64 << 20;  // what the launcher reads at most

// "a/b" would add a folder level and is refused by the first test; ".hidden" is refused by the
// last.
core::Status checkChannel(std::string_view channel) {
  // The channel names folders of the published tree, so it must be one plain name.
  if (channel.find_first_of("/\\") != std::string_view::npos || !core::isCleanRel(channel) || channel.front() == '.') {
    return fail(Error("channel " + quote(channel) + " cannot name a folder of the published tree"));
  }
  return {};
}

}  // namespace

// Only words the error; the comparison is the caller's. size and digest are those measured on the
// source, and both are shown because an edit can keep the size.
core::Error notTheManifestsFile(const std::string& source, std::int64_t size, const std::string& digest,
                                const core::File& f) {
  return Error(quote(source) + " is not the file the manifest names: " + std::to_string(size) + " bytes, sha256 " +
               digest + "; the manifest says " + std::to_string(f.Size) + " bytes, sha256 " + f.SHA256);
}

core::Result<Published> publishRelease(const KeyPair& key, std::string_view manifestJson, const std::string& dir,
                                       const std::string& out, std::optional<std::uint64_t> sequence, bool allowJump) {
  FolderTarget target(out);
  return publishRelease(key, manifestJson, dir, target, sequence, allowJump);
}

core::Result<Published> publishRelease(const KeyPair& key, std::string_view manifestJson, const std::string& dir,
                                       PublishTarget& target, std::optional<std::uint64_t> sequence, bool allowJump) {
  auto release = core::decodeValidRelease(manifestJson);
  if (!release) return fail(release.error());
  if (auto s = checkChannel(release->Channel); !s) return fail(s.error());
  if (auto s = checkDistinctPaths(release->Files); !s) return fail(s.error());
  // Objects are named by lower-case digests, which is also what the server's routing expects.
  for (core::File& f : release->Files) {
    f.SHA256 = core::lowerCase(f.SHA256);
    if (f.Chunks) f.Chunks->SHA256 = core::lowerCase(f.Chunks->SHA256);
  }

  const std::string liveKey = "v1/" + release->Channel + "/release";
  const std::string live = target.shown(liveKey);
  std::optional<core::Release> published;
  auto liveBytes = target.readSmall(liveKey, kEnvelopeLimit);
  if (!liveBytes) return fail(liveBytes.error());
  // A live release signed by a key the live key document revokes is what a leaked key
  // published: launchers refuse it, so it is set aside, and numbering goes on from the
  // channel's recovery value.
  std::uint64_t floor = 0;
  if (*liveBytes) {
    auto revokedLive = liveReleaseRevoked(target, **liveBytes, release->Channel);
    if (!revokedLive) return fail(revokedLive.error());
    if (*revokedLive) {
      floor = **revokedLive;
      liveBytes->reset();
    }
  }
  if (*liveBytes) {
    auto envelope = core::decodeEnvelope(**liveBytes);
    if (!envelope) return fail(core::prefixed("read the published release " + live, envelope.error()));
    auto verified = envelope->Verify(core::KeyMap{{key.keyID(), key.publicKey}});
    if (!verified)
      return fail(core::prefixed("the published release " + live + " does not verify with this key", verified.error()));
    published = std::move(*verified);
  }

  const std::uint64_t last = published ? published->Sequence : floor;
  if (published) activity().liveBefore = static_cast<std::int64_t>(last);
  std::uint64_t seq = sequence ? *sequence : release->Sequence;
  if (seq == 0) {
    seq = last + 1;
    if (published) {
      // Publishing the live release again, sequence left to the tool, changes nothing.
      core::Release same = *release;
      same.Sequence = last;
      if (core::releaseToJson(same) == core::releaseToJson(*published)) seq = last;
    }
  }
  release->Sequence = seq;
  Published result{seq, release->Channel, false, release->Files.size(), 0, false, {}};
  for (const core::File& f : release->Files) result.chunked = result.chunked || f.Chunks.has_value();
  if (published && seq <= last) {
    if (seq == last && core::releaseToJson(*release) == core::releaseToJson(*published)) {
      result.unchanged = true;
      return result;
    }
    return fail(core::errorf("sequence {} is not higher than the published release's {}", seq, last));
  }
  if (!published && floor > 0 && seq <= floor) {
    return fail(core::errorf("sequence {} is not higher than the channel's recovery value {}", seq, floor));
  }
  if (auto s = refuseRevokedKey(target, key); !s) return fail(s.error());
  if (auto s = refuseJump(seq, last, allowJump); !s) return fail(s.error());

  auto envelope = signRelease(key, core::releaseToJson(*release).dump());
  if (!envelope) return fail(envelope.error());
  const std::string envelopeText = core::encodeEnvelope(*envelope);

  std::int64_t bytes = 0;
  for (const core::File& f : release->Files) bytes += f.Size;
  target.setLiveRelease(published ? &*published : nullptr);
  // Objects first: once every one exists, the paths can point at them.
  activity().beginStage("objects", static_cast<std::int64_t>(release->Files.size()), bytes);
  auto written = target.storeObjects(dir, release->Files);
  if (!written) return fail(written.error());
  result.newObjects = *written;
  // Pieces and then indexes before any path or envelope: a launcher that reads the release
  // finds everything its indexes name.
  auto pieces = storeReleasePieces(dir, release->Files, target);
  if (!pieces) return fail(pieces.error());
  result.pieces = *pieces;
  if (auto s = stopIfInterrupted(); !s) return fail(s.error());
  activity().beginStage("files/ entries", static_cast<std::int64_t>(release->Files.size()), 0);
  if (auto s = target.placeFiles(release->Channel, release->Files, published ? &*published : nullptr); !s)
    return fail(s.error());
  // The last moment to stop: from here on the release goes live.
  if (auto s = stopIfInterrupted(); !s) return fail(s.error());
  activity().beginStage("history and live envelope", 0, 0);
  // The history copy before the live envelope, so every release that was ever live has one.
  if (auto s = target.writeSmall("history/" + release->Channel + "/" + std::to_string(seq) + ".json", envelopeText); !s)
    return fail(s.error());
  if (auto s = target.writeSmall(liveKey, envelopeText); !s) return fail(s.error());
  return result;
}

}  // namespace vy::sign
