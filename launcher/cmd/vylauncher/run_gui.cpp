/*
 * Writes a fixed notice to err, flushes it and returns 1; the configuration is ignored and no
 * window is opened.
 */
#include "launcher/cmd/vylauncher/run_gui.h"

#include <string_view>

namespace vy::app {

int runGUI(const Config&, std::FILE* err) {
  constexpr std::string_view text =
      "the launcher window is not available in this build; start it with a command word "
      "(check | update | verify | play) or --console\n";
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
  return 1;
}

}  // namespace vy::app
