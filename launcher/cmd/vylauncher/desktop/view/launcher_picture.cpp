#include "launcher/cmd/vylauncher/desktop/view/launcher_picture.h"

#include <QString>

// The resources live in a static library: name them once, so the linker keeps them.
static void initPictureResources() { Q_INIT_RESOURCE(launcher_picture); }

namespace vy::app {

QIcon launcherIcon() {
  initPictureResources();
  return QIcon(QString::fromLatin1(kIconResource));
}

QImage launcherHero() {
  initPictureResources();
  return QImage(QString::fromLatin1(kHeroResource));
}

}  // namespace vy::app
