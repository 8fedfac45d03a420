#include "launcher/core/engine/restart_self.h"

#include <filesystem>
#include <system_error>

#include "launcher/core/platform/fault_point.h"

namespace vy::core {

void RemoveOldSelf(Environment& env) {
  const std::string running = env.executable();
  // Without a path, ".old" would name a file in the working directory.
  if (running.empty()) return;
  const std::string old = running + ".old";
  std::error_code ignored;
  faultPoint(FileOp::Remove, old);
  std::filesystem::remove(old, ignored);
}

Status restartSelf(const std::vector<std::string>& args, Environment& env) {
  ProcessSpec spec;
  spec.Program = env.reportedExecutable();
  if (spec.Program.empty()) return fail(Error("cannot find executable path"));
  spec.Args = args;
  return env.startDetached(spec);
}

}  // namespace vy::core
