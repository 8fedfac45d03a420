#include "launcher/core/store/running_executable.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "launcher/core/release/paths.h"

namespace vy::core {
namespace {

std::string_view finalElement(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

runningExecutable::runningExecutable(Environment& env) : folded_(foldCase(env.executable())) {
  name_ = std::string(finalElement(folded_));
}

bool runningExecutable::matches(std::string_view path) const {
  if (folded_.empty()) return false;
  std::string candidate = cleanPath(path);
  // Resolving links changes only the folders of a path whose final element is no link, so
  // a name other than the executable's rules it out exactly.
  if (foldCase(finalElement(candidate)) != name_) {
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  }
  if (char* resolved = ::realpath(candidate.c_str(), nullptr)) {
    candidate = resolved;
    std::free(resolved);
  }
  return foldCase(candidate) == folded_;
}

bool isRunningExecutable(std::string_view path, Environment& env) { return runningExecutable(env).matches(path); }

}  // namespace vy::core
