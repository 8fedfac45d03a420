// Exclusive advisory locks between launcher processes, on small files that are never removed.
// A lock belongs to the open file description it was taken on: another process, or another
// holder in this process, waits for it; it ends when the holder is destroyed or the process
// dies. The descriptor is close-on-exec, so no started program keeps a lock. Each holder is
// used by one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/unique_fd.h"

namespace vy::core {

class heldLock {
 public:
  heldLock() = default;
  explicit heldLock(UniqueFd fd) : fd_(std::move(fd)) {}

  [[nodiscard]] bool held() const { return fd_.valid(); }

 private:
  // Closing the only descriptor of the description ends the lock; the file stays, because a
  // newcomer that created a fresh file under the name would not exclude the one still holding
  // the old one.
  UniqueFd fd_;
};

// Takes the lock on path if nobody holds it, creating the file (0600) in its existing folder.
// nullopt when another holder has it. The last path element is never followed: a link, a
// folder or a FIFO there fails ("lock <path>: not a regular file" for what is not a file).
[[nodiscard]] Result<std::optional<heldLock>> tryLockFile(const std::string& path);
// The same, waiting for as long as another holder keeps it.
[[nodiscard]] Result<heldLock> lockFile(const std::string& path);
// Both on the file named by path's last element inside the folder open at folderFd; path
// names it in messages, and no other element of it is resolved.
[[nodiscard]] Result<std::optional<heldLock>> tryLockFileAt(int folderFd, const std::string& path);
[[nodiscard]] Result<heldLock> lockFileAt(int folderFd, const std::string& path);
// Waits for and takes the lock on a file that must exist, opened for reading only (a running
// executable cannot be opened for writing) and never created. The last path element is not
// followed, as above.
[[nodiscard]] Result<heldLock> lockExistingFile(const std::string& path);
// The same without waiting: nullopt while another holder has it.
[[nodiscard]] Result<std::optional<heldLock>> tryLockExistingFile(const std::string& path);

}  // namespace vy::core
