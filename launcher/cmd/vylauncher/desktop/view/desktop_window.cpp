#include "launcher/cmd/vylauncher/desktop/view/desktop_window.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QScreen>
#include <QShortcut>
#include <algorithm>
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
  auto* copy = new QShortcut(QKeySequence::Copy, this);
  connect(copy, &QShortcut::activated, this, [this] { copyDetail(); });
  // The window itself holds the first focus, so no button starts lit; Tab still reaches them.
  setFocusPolicy(Qt::ClickFocus);
  setFocus();
}

QPoint placedWithin(const QRect& available, const QSize& frame) {
  QRect placed(QPoint(0, 0), frame);
  placed.moveCenter(available.center());
  // A screen smaller than the window (a small one, or a large scale) shows its top-left part,
  // the title bar with it, rather than cut both sides.
  return {std::max(placed.left(), available.left()), std::max(placed.top(), available.top())};
}

// Before the window is shown its frame is not known yet: the content is placed, and the
// window system keeps the frame around it.
void desktopWindow::centre() {
  const QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  // A window's position is its frame's.
  move(placedWithin(screen->availableGeometry(), frameGeometry().size()));
}

void desktopWindow::copyDetail() const {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(view_.detail->copyText());
}

void desktopWindow::closeEvent(QCloseEvent* e) {
  if (callbacks_.onClose) callbacks_.onClose();
  e->accept();
}

}  // namespace vy::app
