// Durable whole-file replacement: a ".tmp" sibling is written with the exact permission,
// flushed to stable storage, renamed over the target, and the folder is flushed. Readers
// see the old file or the new one, never none and never a partial one.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "launcher/core/errors/error.h"

namespace vy::core {

enum class ReplaceStep { CreateFolder, Write, Rename };

struct ReplaceFailure {
  ReplaceStep step;
  Error error;
};

// The folder is created with its parents (0755) first. On failure the ".tmp" file is gone.
[[nodiscard]] std::expected<void, ReplaceFailure> replaceFile(const std::string& path, std::string_view bytes,
                                                              mode_t permission);

// Reads a whole regular file (a folder or device at path is an error, not a crash).
[[nodiscard]] Result<std::string> readSmallFile(const std::string& path);

// Flushes a file's data (and on macOS the drive's cache) to stable storage.
[[nodiscard]] Status syncFile(int fd, std::string_view path);
// Flushes a folder so that a rename inside it survives a crash.
[[nodiscard]] Status syncFolder(const std::string& folder);
// mkdir -p with the given permission for the folders it creates.
[[nodiscard]] Status makeFolders(const std::string& folder, mode_t permission);

}  // namespace vy::core
