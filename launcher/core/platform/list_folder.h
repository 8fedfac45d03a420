// Listing one open folder without following anything in it. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "launcher/core/errors/error.h"

namespace vy::core {

struct FolderEntry {
  std::string name;
  // What stands at the name, never followed: with EntryDetail::Stat all of what fstatat said;
  // with EntryDetail::Type only st_mode's type bits (S_IFMT), 0 for an entry that went before
  // its type could be asked.
  struct stat info {};
};

// Type comes from the folder itself where the file system says it, which costs no call per
// entry; Stat asks every entry and fails when one cannot be asked.
enum class EntryDetail { Type, Stat };
// ByName sorts bytewise, for callers whose results or messages must not depend on the file system.
enum class EntryOrder { ByName, AsRead };

// Every entry of the folder open at folderFd but "." and "..", hidden ones included. The
// descriptor stays the caller's and its position is not moved. path names the folder in
// messages: "open <path>: ...", "read folder <path>: ...", "stat <path>/<name>: ...".
[[nodiscard]] Result<std::vector<FolderEntry>> listFolder(int folderFd, std::string_view path,
                                                          EntryDetail detail = EntryDetail::Type,
                                                          EntryOrder order = EntryOrder::ByName);

}  // namespace vy::core
