// The file operations everything above platform/ goes through: whole reads and writes over
// the system's short and interrupted ones, at the descriptor's offset or at a given one, and
// the opening, inspection and removal of names inside an open folder without following a link.
// The range copy of file_copy.h belongs here too and comes with this header. Thread-safe:
// each call touches only the descriptors it is given (the positioned ones not even their
// offsets). Fault points stay with the callers, which know what an operation means.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/file_copy.h"
#include "launcher/core/platform/unique_fd.h"

namespace vy::core {

// The kind of "<path>: the file ended early", the failure of an exact read that met the end.
[[nodiscard]] const Error& endedEarly();

// Reads into bytes at fd's offset until they are full or the file ends, and returns how many
// arrived: fewer than asked only at the end of the file. "read <path>: <reason>" on failure.
[[nodiscard]] Result<std::size_t> readFull(int fd, std::span<std::uint8_t> bytes, const std::string& path);
// The same at offset, leaving fd's own offset alone.
[[nodiscard]] Result<std::size_t> readFullAt(int fd, std::span<std::uint8_t> bytes, std::int64_t offset,
                                             const std::string& path);
// Exactly bytes.size() bytes, at fd's offset or at offset; a file that ends first fails with
// endedEarly() (what was read stays in bytes).
[[nodiscard]] Status readExactly(int fd, std::span<std::uint8_t> bytes, const std::string& path);
[[nodiscard]] Status readExactlyAt(int fd, std::span<std::uint8_t> bytes, std::int64_t offset, const std::string& path);

// Every byte written at fd's offset, or at offset; "write <path>: <reason>" on failure (EIO
// when the system writes nothing and reports no error, which would otherwise spin).
[[nodiscard]] Status writeAll(int fd, std::span<const std::uint8_t> bytes, const std::string& path);
[[nodiscard]] Status writeAll(int fd, std::string_view bytes, const std::string& path);
[[nodiscard]] Status writeAllAt(int fd, std::span<const std::uint8_t> bytes, std::int64_t offset,
                                const std::string& path);

// A descriptor opened at a name inside a folder and what fstat said of it.
struct FileAt {
  UniqueFd fd;
  struct stat info {};
  [[nodiscard]] bool regular() const { return S_ISREG(info.st_mode); }
};

// Opens name inside the folder open at folder with flags (O_CREAT takes permission), a link at
// the name refused (O_NOFOLLOW), the descriptor closed on exec; then stats it. path names the
// file in errors: "open <path>: <reason>", "stat <path>: <reason>".
[[nodiscard]] Result<FileAt> openAt(int folder, const std::string& name, int flags, const std::string& path,
                                    mode_t permission = 0600);
// openAt of something that must be a regular file: a FIFO or device is opened without being
// waited on (O_NONBLOCK, cleared again afterwards) and refused with EINVAL and "open <path>:
// not a regular file", as a folder (EISDIR) and a link (ELOOP) are.
[[nodiscard]] Result<FileAt> openRegularAt(int folder, const std::string& name, int flags, const std::string& path);
// A folder inside folder, a link at the name refused: "open <path>: <reason>".
[[nodiscard]] Result<UniqueFd> openFolderAt(int folder, const std::string& name, const std::string& path);

// Removes the name (a file, link or other non-folder; never what a link leads to), or with
// removeFolderAt an empty folder: "remove <path>: <reason>".
[[nodiscard]] Status removeAt(int folder, const std::string& name, const std::string& path);
[[nodiscard]] Status removeFolderAt(int folder, const std::string& name, const std::string& path);

}  // namespace vy::core
