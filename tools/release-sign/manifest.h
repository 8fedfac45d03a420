// Building a release manifest from a game folder: a stable walk, parallel hashing with the
// launcher's own SHA-256, flags from mode bits and name patterns, and the launcher's own
// validation. Stateless; thread-safe (each call uses its own worker threads).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/release.h"
#include "launcher/core/release/timestamp.h"

namespace vy::sign {

// The longest release path taken. Players' systems reach at most 1023 bytes by name on macOS
// and 4095 on Linux, and the game folder takes its share: the launcher refuses a file that
// does not fit under its folder, so a release keeps 256 bytes free for any game folder.
inline constexpr std::size_t kMaxManifestPath = 1023 - 256;
inline constexpr std::size_t kMaxLinuxManifestPath = 4095 - 256;

// The cap for a channel and the system it is for, as the refusal names it: "linux-..." channels
// are played on Linux; every other channel ("macos-arm64", or one this tool cannot place) gets
// the macOS cap, the strictest of the systems the launcher is built for.
struct ManifestPathCap {
  std::size_t bytes;
  std::string system;  // "Linux", "macOS", or "macOS, the strictest system the launcher is built for"
};
[[nodiscard]] ManifestPathCap manifestPathCap(const std::string& channel);

// Files of this size and above get a piece index unless told otherwise: below it a whole file
// costs little more than the pieces and their index would.
inline constexpr std::int64_t kDefaultChunkMinFile = 1 << 20;

struct ManifestOptions {
  std::string dir;  // the game folder
  std::string channel;
  std::string version;
  std::string launchExe;  // a path below dir
  std::vector<std::string> args;
  std::string cwd;
  std::uint64_t sequence = 0;           // 0: publish picks the next one
  std::vector<std::string> critical;    // name patterns; "*" also crosses folders
  std::vector<std::string> executable;  // the same, besides the files' own mode bits
  std::int64_t minLauncher = 0;
  std::optional<int> validForDays;
  std::string notes;
  // Files of at least this many bytes get a piece index for delta updates (0: none do).
  std::int64_t chunkMinFile = kDefaultChunkMinFile;
  // Paths left out ("*" also crosses folders; a folder whose path with a final "/" matches is not
  // walked), and files that look like secrets taken anyway.
  std::vector<std::string> exclude;
  std::vector<std::string> include;
};

// Whether a file looks like something no game ships: a private key (PEM, this tool's key files
// among them), anything below a .git folder, a .DS_Store. head is the file's first bytes.
[[nodiscard]] bool looksSecret(std::string_view path, std::string_view head);

// The release of every regular file below dir, in byte order of their paths, each file of at
// least chunkMinFile bytes with the digest and size of its piece index. A link, device,
// FIFO or socket, a path the launcher would refuse, a path longer than kMaxManifestPath, and
// two paths that name one file where names are compared without regard to case are errors
// that name the files; so is a file that looksSecret unless options.include names it, and a
// pattern of exclude or include that matches nothing.
[[nodiscard]] core::Result<core::Release> buildManifest(const ManifestOptions& options, core::Timestamp::TimePoint now);

// Refuses two files of a release whose paths the launcher would take for one file: equal after
// cleaning and case folding or lower-casing or in another Unicode normal form, or one file
// standing where another needs a folder (the launcher's own check, core::distinctPaths).
[[nodiscard]] core::Status checkDistinctPaths(const std::vector<core::File>& files);

// The manifest as operators keep it: indented, keys in byte order, a final newline.
[[nodiscard]] std::string manifestText(const core::Release& release);

}  // namespace vy::sign
