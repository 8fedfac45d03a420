#include "launcher/cmd/vylauncher/desktop/view/launcher_picture.h"

#include <QString>

// The resources live in a static library: name them once, so the linker keeps them.
static void initPictureResources() { Q_INIT_RESOURCE(launcher_picture); }

namespace vy::app {

QString iconResource(int size) { return QStringLiteral(":/icons/brimwal-launcher-%1.png").arg(size); }

// The whole picture as an icon would be 1586 x 992 pixels, not square, and the window system
// would carry megabytes of it; these are the squares made for it.
QIcon launcherIcon() {
  initPictureResources();
  QIcon icon;
  for (const int size : kIconSizes) icon.addFile(iconResource(size), QSize(size, size));
  return icon;
}

QImage launcherHero() {
  initPictureResources();
  return QImage(QString::fromLatin1(kHeroResource));
}

}  // namespace vy::app
