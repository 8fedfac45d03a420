// What the window's behaviour needs of the GUI toolkit. The Qt view implements it; tests of the
// behaviour implement it with a recorder. Each operation says which thread may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher/cmd/vylauncher/desktop/desktop_frame.h"

namespace vy::app {

class desktopUi {
 public:
  virtual ~desktopUi() = default;
  // Queues fn to run on the GUI thread and returns at once. Any thread.
  virtual void runOnUiThread(std::function<void()> fn) = 0;
  // Puts the frame on the widgets, touching each only where it differs. GUI thread only.
  virtual void applyFrame(const desktopFrame& frame) = 0;
  // Decodes a picture whose format is told by its leading bytes; on success hands the swap onto
  // the hero element to the GUI thread without waiting. False when the bytes do not decode.
  // Any thread.
  virtual bool showHero(const std::vector<std::uint8_t>& bytes) = 0;
  // Asks the platform to open the URL in the default browser; false when it could not.
  // GUI thread only.
  virtual bool openUrl(const std::string& url) = 0;
  // Ends the event loop, so that the window's run returns. GUI thread only.
  virtual void quit() = 0;
};

}  // namespace vy::app
