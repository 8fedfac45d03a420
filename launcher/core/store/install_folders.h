// The folders that one installation of many files writes into, made and opened once: each
// later file of the same folder costs a lookup instead of a walk of mkdirat and openat per
// element. Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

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

  // Descriptors kept open at most; past it, those no staged file holds are closed, and a
  // folder made before is entered again by openBeneath, without making it.
  static constexpr std::size_t kMostOpen = 256;

 private:
  const std::string root_;
  std::mutex mu_;
  std::map<std::string, sharedFolder> open_;
  std::set<std::string> made_;  // made or found by this installation, open or not
};

}  // namespace vy::core
