#include "launcher/core/store/running_executable.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "launcher/core/release/paths.h"

namespace vy::core {
namespace {

std::string_view finalElement(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether name folds to folded (a case-folded text). Names of ASCII alone fold by the ASCII
// rules, without the Unicode tables; any other name takes the full folding.
bool foldsTo(std::string_view name, std::string_view folded) {
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return foldCase(name) == folded;
  if (name.size() != folded.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != folded[i]) return false;
  }
  return true;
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
  if (!foldsTo(finalElement(candidate), name_)) {
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  }
  if (char* resolved = ::realpath(candidate.c_str(), nullptr)) {
    candidate = resolved;
    std::free(resolved);
  }
  return foldCase(candidate) == folded_;
}

bool runningExecutable::mayBeNamed(std::string_view name) const { return !folded_.empty() && foldsTo(name, name_); }

bool isRunningExecutable(std::string_view path, Environment& env) { return runningExecutable(env).matches(path); }

}  // namespace vy::core
