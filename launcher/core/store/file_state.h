// The outcome of comparing a file on disk with its release record, and the file
// information measurements are based on. Value types; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/core/errors/error.h"

namespace vy::core {

// Fixed values: nothing displays them, but they are stable.
enum FileState : int {
  FileMissing = 0,  // nothing exists at the local path
  FileChanged = 1,  // something exists, with the wrong size or the wrong digest
  FileOK = 2,       // size and SHA-256 equal the release's
  FileError = 3,    // the test failed (a directory, or the file cannot be examined or read)
};

// What the platform reports for a path, taken once and passed on so that the cache sees
// the same values its caller based a decision on.
struct FileInfo {
  std::int64_t Size = 0;
  std::int64_t MTime = 0;  // nanoseconds since the epoch
  bool IsDir = false;
  bool IsSpecial = false;  // a FIFO, device or socket: never opened or read by a measurement
};

// stat(2), following links. A missing path fails with an error for which isNotExist holds.
[[nodiscard]] Result<FileInfo> statFile(const std::string& path);
// fstat(2) of an open descriptor.
[[nodiscard]] Result<FileInfo> statOpen(int fd, const std::string& nameForErrors);

}  // namespace vy::core
