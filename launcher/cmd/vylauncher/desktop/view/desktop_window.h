// The launcher's one window: fixed at 1040 x 640, centred, titled, with the launcher icon, the
// view as its content and the toolkit operations the behaviour drives it with; Ctrl+C copies
// the detail line's whole text. GUI thread only,
// except ui().runOnUiThread and ui().showHero.
#pragma once

#include <QWidget>
#include <string>

#include "launcher/cmd/vylauncher/desktop/view/desktop_view.h"
#include "launcher/cmd/vylauncher/desktop/view/qt_desktop_ui.h"

namespace vy::app {

// Where a window whose frame is frame goes on a screen's available area: centred, but never
// off its top or left edge (a window larger than the area starts at its top-left corner).
QPoint placedWithin(const QRect& available, const QSize& frame);

class desktopWindow final : public QWidget {
 public:
  // Needs a desktopApplication. callbacks run on the GUI thread; onClose when the player closes
  // the window (it closes in any case).
  desktopWindow(const std::string& title, const std::string& channel, desktopCallbacks callbacks);

  desktopUi& ui() { return ui_; }
  const desktopView& view() const { return view_; }
  // Puts the detail line's whole text on the clipboard (Ctrl+C does it).
  void copyDetail() const;

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void centre();
  desktopCallbacks callbacks_;
  desktopView view_;
  qtDesktopUi ui_;
};

}  // namespace vy::app
