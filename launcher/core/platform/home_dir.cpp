#include "launcher/core/platform/home_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vy::core {

Result<std::string> homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);

  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return fail(sysError(rc, "look up the home folder", "of the current user"));
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return fail(Error("the current user has no home folder"));
  }
  return std::string(found->pw_dir);
}

}  // namespace vy::core
