#include "launcher/cmd/vylauncher/desktop/view/desktop_application.h"

#include <QPalette>
#include <QStyleFactory>

#include "launcher/cmd/vylauncher/desktop/view/launcher_picture.h"
#include "launcher/cmd/vylauncher/desktop/view/qt_colour.h"
#include "launcher/cmd/vylauncher/desktop/view/theme_style_sheet.h"

namespace vy::app {

desktopApplication::desktopApplication(int& argc, char** argv) : app_(std::make_unique<QApplication>(argc, argv)) {
  QApplication::setApplicationName(QStringLiteral("vylauncher"));
  QApplication::setOrganizationDomain(QStringLiteral("brimwal.example"));
  QApplication::setDesktopFileName(QString::fromLatin1(kDesktopAppId));
  // Fusion draws the same everywhere, so the window looks the same on every desktop.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  base_ = std::make_unique<qtDefaultTheme>();
  theme_ = std::make_unique<launcherDesktopTheme>(*base_);

  QPalette p = QApplication::palette();
  p.setColor(QPalette::Window, qtColour(theme_->Color("background", themeVariant::dark)));
  p.setColor(QPalette::WindowText, qtColour(theme_->Color("foreground", themeVariant::dark)));
  QApplication::setPalette(p);
  app_->setStyleSheet(themeStyleSheet(*theme_, themeVariant::dark));
  QApplication::setWindowIcon(launcherIcon());
}

desktopApplication::~desktopApplication() = default;

int desktopApplication::exec() { return QApplication::exec(); }

}  // namespace vy::app
