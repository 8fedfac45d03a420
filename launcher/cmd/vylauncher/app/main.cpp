// The vylauncher executable: start-up decides everything; the process always ends through
// exit with the status it gives (-1 after a copy ended by a signal, which reads as 255).
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/cmd/vylauncher/app/startup.h"
#include "launcher/cmd/vylauncher/config.h"
#include "launcher/core/platform/environment.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vy::app::Startup s{.Env = vy::core::realEnvironment()};
  std::exit(vy::app::startup(args, vy::app::builtinConfig(), s));
}
