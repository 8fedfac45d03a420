#include "launcher/cmd/vylauncher/desktop/view/theme_style_sheet.h"

namespace vy::app {
namespace {

QString css(rgba c) { return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.R).arg(c.G).arg(c.B).arg(c.A); }

}  // namespace

QString themeStyleSheet(const desktopTheme& theme, themeVariant variant) {
  const auto colour = [&](const char* name) { return theme.Color(name, variant); };
  const int padding = static_cast<int>(theme.Size("padding"));
  const int radius = static_cast<int>(theme.Size("buttonRadius"));
  const rgba button = colour("button"), primary = colour("primary");
  const QString box = QStringLiteral("border: none; border-radius: %1px; padding: %2px;").arg(radius).arg(padding);

  // Later rules win among equals: focus over hover, pressed over both, disabled last.
  QString s;
  s += QStringLiteral("QPushButton[importance=\"subtle\"] { color: %1; background-color: transparent; %2 }\n")
           .arg(css(colour("foreground")), box);
  s += QStringLiteral("QPushButton[importance=\"subtle\"]:hover { background-color: %1; }\n")
           .arg(css(blend(button, colour("hover"))));
  s += QStringLiteral("QPushButton[importance=\"subtle\"]:focus { background-color: %1; }\n")
           .arg(css(blend(button, colour("focus"))));
  s += QStringLiteral("QPushButton[importance=\"subtle\"]:pressed { background-color: %1; }\n")
           .arg(css(blend(button, colour("pressed"))));
  s += QStringLiteral("QPushButton[importance=\"prominent\"] { color: %1; background-color: %2; %3 }\n")
           .arg(css(colour("foregroundOnPrimary")), css(primary), box);
  s += QStringLiteral("QPushButton[importance=\"prominent\"]:hover { background-color: %1; }\n")
           .arg(css(blend(primary, colour("hover"))));
  s += QStringLiteral("QPushButton[importance=\"prominent\"]:focus { background-color: %1; }\n")
           .arg(css(blend(primary, colour("focus"))));
  s += QStringLiteral("QPushButton[importance=\"prominent\"]:pressed { background-color: %1; }\n")
           .arg(css(blend(primary, colour("pressed"))));
  s += QStringLiteral("QPushButton[importance=\"prominent\"]:disabled { color: %1; background-color: %2; }\n")
           .arg(css(colour("disabled")), css(colour("disabledButton")));
  s += QStringLiteral(
           "QLabel[importance=\"subtle\"] { color: %1; background: transparent; border: none; padding: %2px; }\n")
           .arg(css(colour("disabled")))
           .arg(padding);
  // The detail line's whole text: dark like the window, not the platform's pale box.
  s += QStringLiteral("QToolTip { color: %1; background-color: %2; border: 1px solid %3; padding: %4px; }\n")
           .arg(css(colour("foreground")), css(colour("background")), css(colour("focus")))
           .arg(padding);
  return s;
}

}  // namespace vy::app
