#include "launcher/core/store/running_executable.h"

#include <cstdlib>
#include <string>

#include "launcher/core/release/paths.h"

namespace vy::core {

bool isRunningExecutable(std::string_view path, Environment& env) {
  const std::string running = env.executable();
  if (running.empty()) return false;
  std::string candidate = cleanPath(path);
  if (char* resolved = ::realpath(candidate.c_str(), nullptr)) {
    candidate = resolved;
    std::free(resolved);
  }
  return foldCase(candidate) == foldCase(running);
}

}  // namespace vy::core
