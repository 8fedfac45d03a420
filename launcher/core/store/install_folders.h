// The folders that one installation of many files writes into, made and opened once: each
// later file of the same folder costs a lookup instead of a walk of mkdirat and openat per
// element. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/open_beneath.h"

namespace vy::core {

using sharedFolder = std::shared_ptr<const FolderFd>;

class installFolders {
 public:
  explicit installFolders(std::string_view root) : root_(root) {}

  // The folder rel below the root ("" for the root itself), entered without following a link
  // as makeBeneath does, made with its missing parents (0755) the first time it is asked for.
  // A failure is not remembered: the next ask walks again.
  [[nodiscard]] Result<sharedFolder> open(const std::string& rel);
  // A file of rel failed: its next attempt walks to the folder again and makes it, should it
  // have been removed meanwhile. The folder given before stays open meanwhile, so that its
  // identity cannot pass to the one that replaces it.
  void forget(const std::string& rel);
  // Whether walked, the folder at rel now, is the one that open() first gave for rel: files
  // written into a folder that was moved, removed or replaced since are not where they belong.
  [[nodiscard]] Status stillAt(const std::string& rel, const FolderFd& walked);

  // Descriptors kept open at most; past it, those no staged file holds are closed, and a
  // folder made before is entered again by openBeneath, without making it.
  static constexpr std::size_t kMostOpen = 256;

 private:
  using identity = std::pair<dev_t, ino_t>;
  struct folder {
    sharedFolder fd;        // null once closed to stay within kMostOpen
    identity first;         // of the first folder given
    bool stale = false;     // a file failed there: walk again at the next ask
    bool replaced = false;  // a walk found another folder at rel than the first
  };
  const std::string root_;
  std::mutex mu_;
  std::map<std::string, folder> made_;
  std::size_t open_ = 0;  // of made_, with a descriptor
};

}  // namespace vy::core
