#include "launcher/cmd/vylauncher/desktop/view/window_keys.h"

#include <QKeySequence>
#include <QShortcut>

namespace vy::app {

void bindWindowKeys(QWidget& window, std::function<void()> update, std::function<void()> repair) {
  // Owned by the window, and active wherever the focus is inside it.
  auto* again = new QShortcut(QKeySequence(Qt::Key_F5), &window);
  QObject::connect(again, &QShortcut::activated, &window, [update = std::move(update)] { update(); });
  auto* everyFile = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F5), &window);
  QObject::connect(everyFile, &QShortcut::activated, &window, [repair = std::move(repair)] { repair(); });
}

}  // namespace vy::app
