#include "launcher/core/engine/restart_self.h"

#include <filesystem>
#include <system_error>

namespace vy::core {

void RemoveOldSelf(Environment& env) {
  const std::string running = env.executable();
  // Without a path, ".old" would name a file in the working directory.
  if (running.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(running + ".old", ignored);
}

Status restartSelf(const std::vector<std::string>& args, Environment& env) {
  ProcessSpec spec;
  spec.Program = env.reportedExecutable();
  if (spec.Program.empty()) return fail(Error("cannot find executable path"));
  spec.Args = args;
  return env.startDetached(spec);
}

}  // namespace vy::core
