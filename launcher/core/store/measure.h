// Measuring release files on disk: plain, through the hash cache, on an open handle, and
// the re-check of every critical file. No shared state; callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/release.h"
#include "launcher/core/store/file_state.h"

namespace vy::core {

class hashCache;
class folderScan;

// Every measurement yields FileMissing, FileChanged or FileOK, or an error, which stands
// for FileError (so the error is present exactly when the state is FileError).
using Measurement = Result<FileState>;

// The state a measurement stands for (FileError for an error).
[[nodiscard]] inline FileState stateOf(const Measurement& m) { return m ? *m : FileError; }

// The file at localPath against file.Size and file.SHA256, without the cache. A file whose
// size differs is never read. Links are followed; a FIFO, device or socket (directly or
// through a link) is FileChanged without being opened.
[[nodiscard]] Measurement measure(const std::string& localPath, const File& file);

// Whether a measurement may take a file's digest from the hash cache. Remeasure hashes every
// file whose size matches and records what it found: the repair of a file that changed
// without its size or time changing.
enum class CacheUse { Trust, Remeasure };

// The release file at filePath(root, file.Path). Non-critical files whose size matches use
// cache (when given and trusted) for their digest and record a freshly computed one in it;
// critical files are always hashed from disk. scan (when given, a walk of root) stands in for
// the stat of a regular file that it saw; anything else is stated as without it.
[[nodiscard]] Measurement measureCached(std::string_view root, const File& file, hashCache* cache,
                                        CacheUse use = CacheUse::Trust, const folderScan* scan = nullptr);

// A file the caller holds open: hashed from the descriptor's current position to its end.
// Never FileMissing; the descriptor stays open. A FIFO, device or socket is FileChanged
// without being read.
[[nodiscard]] Measurement measureOpen(int fd, const File& file);

// Copies of the release's critical files that are not FileOK, in release order. The first
// measuring error ends the check and is returned.
[[nodiscard]] Result<std::vector<File>> VerifyCritical(std::string_view root, const Release& release);

}  // namespace vy::core
