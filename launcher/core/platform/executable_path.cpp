#include "launcher/core/platform/executable_path.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace vy::core {
namespace {

std::string reportedPath() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
#else
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
#endif
}

// The working directory when the process started: taken once, before anyone changes it.
const std::string& startDir() {
  static const std::string dir = [] {
    std::string buf(PATH_MAX, '\0');
    if (::getcwd(buf.data(), buf.size()) == nullptr) return std::string();
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
  }();
  return dir;
}
// The executable's path as reported at start. Taken once: after a self-update has renamed the
// running file to its ".old" name, Linux reports that name, and a restart would start the old
// launcher again.
const std::string& startPath() {
  static const std::string path = reportedPath();
  return path;
}
// Capture both at load time rather than at first use.
[[maybe_unused]] const std::string& startDirAtLoad = startDir();
[[maybe_unused]] const std::string& startPathAtLoad = startPath();

}  // namespace

std::string osReportedExecutable() {
  std::string path = startPath();
  if (path.empty()) return {};
  if (path.front() != '/') {
    if (path.starts_with("./")) path.erase(0, 2);
    if (startDir().empty()) return {};
    path = startDir() + "/" + path;
  }
  return path;
}

std::string osExecutable() {
  std::string path = osReportedExecutable();
  if (path.empty()) return {};
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    path = resolved;
    std::free(resolved);
  }
  return std::filesystem::path(path).lexically_normal().string();
}

}  // namespace vy::core
