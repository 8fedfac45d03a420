// One walk of a game folder, shared by every step of an update that looks at what is on disk:
// the plan's measurements, the search for the running launcher, the foreign-file search and
// the removal of replaced textures. Walking once, on a bounded pool of threads, costs one
// listing per folder and one fstatat per file, where each step used to walk or stat again.
// Read-only once built: any thread may read it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/store/file_state.h"

namespace vy::core {

struct ScanEntry {
  std::string Name;
  mode_t Type = 0;  // st_mode's type bits of the entry itself (never followed); 0 when unknown
  // A regular file's size and time, when the walk was asked for them (valid exactly then).
  std::int64_t Size = 0;
  std::int64_t MTime = 0;
  bool Stated = false;

  [[nodiscard]] bool isDir() const;
};

class folderScan {
 public:
  // Files: every regular file is asked for its size and time as well (what a plan needs);
  // Types: the types the folder listings give, which cost no call per entry.
  enum class Detail { Types, Files };

  // Folders by their path below the root, looked up by a view without making a string of it.
  struct pathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using folderMap = std::unordered_map<std::string, std::vector<ScanEntry>, pathHash, std::equal_to<>>;

  // Walks the folder at root (entered even when it is a link: the marker was found through it),
  // never following a link below it. Every real folder is listed, except the root's own
  // launcher folder (".vylauncher", or when there is none the first folder that differs from it
  // only in case). A folder below the root that cannot be listed is left out with what it holds.
  [[nodiscard]] static folderScan walk(const std::string& root, Detail detail = Detail::Files);

  folderScan(const folderScan&) = delete;
  folderScan& operator=(const folderScan&) = delete;
  folderScan(folderScan&&) = default;
  folderScan& operator=(folderScan&&) = default;

  // Why the root itself could not be listed; then the walk holds nothing.
  [[nodiscard]] const std::optional<Error>& rootError() const { return rootError_; }
  // The name of the root's launcher folder that the walk skipped; empty when there is none.
  [[nodiscard]] const std::string& launcherDir() const { return launcherDir_; }
  // The entries of the folder at rel ("" for the root, names joined by "/" as on disk), sorted
  // bytewise by name; none when the walk did not list it (missing, a link, not a folder,
  // unreadable, the launcher folder, or below one of those).
  [[nodiscard]] const std::vector<ScanEntry>* folder(std::string_view rel) const;
  // The information of the regular file at rel as the walk found it; none when the walk cannot
  // tell (its folder was not listed, or the entry is missing, not a regular file or not stated).
  [[nodiscard]] std::optional<FileInfo> regularFile(std::string_view rel) const;
  // Whether the walk saw that the final element of rel is no link: nothing there, or an entry
  // of another type. False when it cannot tell.
  [[nodiscard]] bool noLinkAt(std::string_view rel) const;

 private:
  folderScan() = default;
  [[nodiscard]] const ScanEntry* entry(std::string_view rel, bool& listed) const;

  std::optional<Error> rootError_;
  std::string launcherDir_;
  folderMap folders_;
};

}  // namespace vy::core
