// runGUI of a launcher built without its window (VY_BUILD_WINDOW=OFF): such a build serves the
// console only, so a start without a command word says how to use it instead of failing silently.
#include <string>

#include "launcher/cmd/vylauncher/desktop/view/run_gui.h"
#include "launcher/cmd/vylauncher/exit_status.h"

namespace vy::app {

int runGUI(const Config& /*config*/, std::FILE* err) {
  std::fputs(
      "this launcher was built without its window; start it with a command word "
      "(check | update | verify | play) or --console\n",
      err);
  std::fflush(err);
  return kExitFailure;
}

}  // namespace vy::app
