// Durable whole-file replacement: a ".tmp" sibling is written with the exact permission,
// flushed to stable storage, renamed over the target, and the folder is flushed. Readers
// see the old file or the new one, never none and never a partial one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#include "launcher/core/errors/error.h"

namespace vy::core {

// The step of writeAtomic that failed.
enum class ReplaceStep { CreateFolder, Write, Rename };

// Writes bytes through path + ".tmp" and renames it over path; the file always ends with
// exactly the given permission. The folder is created with its parents (0755) first.
// Whatever stands at the ".tmp" name is removed without following it, except a folder that is
// not empty, which fails the write. On failure the ".tmp" file is gone, the error is the
// failing file operation's own, and *failedStep (when given) says which step it was.
[[nodiscard]] Status writeAtomic(const std::string& path, std::string_view bytes, mode_t permission,
                                 ReplaceStep* failedStep = nullptr);

// writeAtomic into the folder open at folderFd: path names the file in messages, and its last
// element is the name written there. No other element of path is resolved again.
[[nodiscard]] Status writeAtomicAt(int folderFd, const std::string& path, std::string_view bytes, mode_t permission,
                                   ReplaceStep* failedStep = nullptr);
// writeAtomic of root/rel with the folders below root made and entered without following a
// symbolic link (makeBeneath): a link among them fails the write (CreateFolder) and nothing
// is written where it points.
[[nodiscard]] Status writeAtomicBeneath(std::string_view root, std::string_view rel, std::string_view bytes,
                                        mode_t permission, ReplaceStep* failedStep = nullptr);
// writeAtomic of a configured path, made below root in the same way when it lies there
// (makeParentWithin), and by name otherwise.
[[nodiscard]] Status writeAtomicWithin(std::string_view root, const std::string& path, std::string_view bytes,
                                       mode_t permission, ReplaceStep* failedStep = nullptr);

enum class FollowLinks : bool { No, Yes };

// Reads a whole regular file of at most maxBytes. Unless told to follow, the last path
// element is not followed when it is a link (ELOOP); a folder fails with EISDIR, a FIFO,
// device or socket with EINVAL, and a larger file with EFBIG; none of them is waited on or read.
[[nodiscard]] Result<std::string> readSmallFile(const std::string& path, std::int64_t maxBytes,
                                                FollowLinks follow = FollowLinks::No);

// A descriptor opened for reading and what fstat reported on it; fd is -1 (nothing to close)
// when the file is not a regular one. Callers take fd over at once (UniqueFd).
struct OpenedFile {
  int fd = -1;
  struct stat info {};
  [[nodiscard]] bool regular() const { return fd >= 0; }
};

// Opens path read-only without waiting on a FIFO or device, and checks on the handle itself
// that it is a regular file, so that nothing swapped in after an earlier stat is read. The
// descriptor of a regular file is returned blocking again; the caller closes it.
[[nodiscard]] Result<OpenedFile> openRegularFile(const std::string& path, FollowLinks follow);

// Flushes a file's data (and on macOS the drive's cache) to stable storage.
[[nodiscard]] Status syncFile(int fd, std::string_view path);
// Flushes a folder so that a rename inside it survives a crash.
[[nodiscard]] Status syncFolder(const std::string& folder);
// mkdir -p with the given permission for the folders it creates.
[[nodiscard]] Status makeFolders(const std::string& folder, mode_t permission);

}  // namespace vy::core
