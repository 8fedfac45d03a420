#include "launcher/core/store/running_executable.h"

#include <cstdlib>
#include <mutex>

#include "launcher/core/platform/executable_path.h"
#include "launcher/core/release/paths.h"

namespace vy::core {
namespace {

std::mutex providerMu;
ExecutableProvider& provider() {
  static ExecutableProvider p = osExecutable;
  return p;
}

}  // namespace

std::string runningExecutable() {
  ExecutableProvider p;
  {
    std::lock_guard lock(providerMu);
    p = provider();
  }
  return p();
}

ExecutableProvider setExecutableProvider(ExecutableProvider next) {
  std::lock_guard lock(providerMu);
  ExecutableProvider previous = std::move(provider());
  provider() = next ? std::move(next) : ExecutableProvider(osExecutable);
  return previous;
}

bool isRunningExecutable(std::string_view path) {
  const std::string running = runningExecutable();
  if (running.empty()) return false;
  std::string candidate = cleanPath(path);
  if (char* resolved = ::realpath(candidate.c_str(), nullptr)) {
    candidate = resolved;
    std::free(resolved);
  }
  return foldCase(candidate) == foldCase(running);
}

}  // namespace vy::core
