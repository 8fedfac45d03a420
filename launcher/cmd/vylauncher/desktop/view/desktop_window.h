// The launcher's one window: fixed at 1040 x 640, centred, titled, with the launcher icon, the
// view as its content and the toolkit operations the behaviour drives it with. GUI thread only,
// except ui().runOnUiThread and ui().showHero.
#pragma once

#include <QWidget>
#include <string>

#include "launcher/cmd/vylauncher/desktop/view/desktop_view.h"
#include "launcher/cmd/vylauncher/desktop/view/qt_desktop_ui.h"

namespace vy::app {

class desktopWindow final : public QWidget {
 public:
  // Needs a desktopApplication. callbacks run on the GUI thread; onClose when the player closes
  // the window (it closes in any case).
  desktopWindow(const std::string& title, const std::string& channel, desktopCallbacks callbacks);

  desktopUi& ui() { return ui_; }
  const desktopView& view() const { return view_; }

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void centre();
  desktopCallbacks callbacks_;
  desktopView view_;
  qtDesktopUi ui_;
};

}  // namespace vy::app
