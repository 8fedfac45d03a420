// Publishing a signed release into a folder that any static web server can serve, or into a
// bucket of an object store (publish_target.h) in the same layout:
//   objects/<sha256>             every file's bytes under its hash, written once
//   chunks/<sha256>              every piece of a file with a piece index, written once
//   indexes/<sha256>             every piece index, written once after its pieces
//   files/<channel>/<path>       the newest bytes of each path (a hard link to the object)
//   history/<channel>/<seq>.json every published envelope, byte for byte
//   v1/<channel>/release         the live envelope, replaced last
// Each file goes through a temporary sibling and a rename, so a reader sees the old release or
// the new one with all its files, and an interrupted publish leaves the old release live.
// Not safe against two publishers on one folder at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/release.h"
#include "tools/release-sign/pieces.h"
#include "tools/release-sign/publish_target.h"
#include "tools/release-sign/signing.h"

namespace vy::sign {

struct Published {
  std::uint64_t sequence = 0;
  std::string channel;
  bool unchanged = false;      // the same release was already live; nothing was written
  std::size_t files = 0;       // files in the release
  std::size_t newObjects = 0;  // objects written by this publish
  bool chunked = false;        // some file has a piece index
  PieceCounts pieces;
};

// Publishes the release of manifestJson, with the files of dir, into out. The sequence is the
// given one, else the manifest's when it is not 0, else the published one plus one (1 when none
// is published); it must be higher than the published release's, which must verify with key,
// and at most kMaxSequenceJump above it unless allowJump. A key that the live key document
// revokes signs nothing.
[[nodiscard]] core::Result<Published> publishRelease(const KeyPair& key, std::string_view manifestJson,
                                                     const std::string& dir, const std::string& out,
                                                     std::optional<std::uint64_t> sequence, bool allowJump = false);
// The same into any target, in the same order: objects, pieces, indexes, files, history, and the
// live envelope last.
[[nodiscard]] core::Result<Published> publishRelease(const KeyPair& key, std::string_view manifestJson,
                                                     const std::string& dir, PublishTarget& target,
                                                     std::optional<std::uint64_t> sequence, bool allowJump = false);

// Why a source file may not be published: it is not what the manifest says.
[[nodiscard]] core::Error notTheManifestsFile(const std::string& source, std::int64_t size, const std::string& digest,
                                              const core::File& f);

}  // namespace vy::sign
