#include "launcher/cmd/vylauncher/desktop/view/desktop_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <utility>

#include "launcher/cmd/vylauncher/desktop/view/launcher_picture.h"

namespace vy::app {

desktopWindow::desktopWindow(const std::string& title, const std::string& channel, desktopCallbacks callbacks)
    : callbacks_(std::move(callbacks)), ui_(*this, view_) {
  buildView(*this, view_, channel, callbacks_);
  setWindowTitle(QString::fromStdString(title));
  setWindowIcon(launcherIcon());
  setFixedSize(kViewWidth, kViewHeight);
  centre();
  // The window itself holds the first focus, so no button starts lit; Tab still reaches them.
  setFocusPolicy(Qt::ClickFocus);
  setFocus();
}

// Before the window is shown its frame is not known yet: the content is centred, and the
// window system keeps the frame around it.
void desktopWindow::centre() {
  const QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QRect frame = frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  move(frame.topLeft());
}

void desktopWindow::closeEvent(QCloseEvent* e) {
  if (callbacks_.onClose) callbacks_.onClose();
  e->accept();
}

}  // namespace vy::app
