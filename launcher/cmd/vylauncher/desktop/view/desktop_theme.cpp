#include "launcher/cmd/vylauncher/desktop/view/desktop_theme.h"

#include "launcher/cmd/vylauncher/desktop/palette.h"

#include <QApplication>
#include <QFontInfo>
#include <QPalette>
#include <QStyle>
#include <array>
#include <cmath>
#include <utility>

namespace vy::app {
namespace {

constexpr std::array<std::pair<std::string_view, rgba>, 9> kColours{{
    {"background", kBackground},
    {"foreground", kNearWhite},
    {"primary", kPrimary},
    {"button", kButton},
    {"disabledButton", kDisabledButton},
    {"disabled", kDisabled},
    {"hover", kHover},
    {"pressed", kPressed},
    {"focus", kGold},
}};

constexpr std::array<std::pair<std::string_view, float>, 2> kSizes{{{"padding", 6}, {"buttonRadius", 7}}};

rgba fromQColor(const QColor& c) {
  return {static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()), static_cast<std::uint8_t>(c.blue()),
          static_cast<std::uint8_t>(c.alpha())};
}

rgba withAlpha(rgba c, std::uint8_t a) {
  c.A = a;
  return c;
}

}  // namespace

rgba launcherDesktopTheme::Color(std::string_view name, themeVariant variant) const {
  for (const auto& [n, c] : kColours)
    if (n == name) return c;
  return base_.Color(name, variant);
}

QFont launcherDesktopTheme::Font(std::string_view style) const { return base_.Font(style); }
QIcon launcherDesktopTheme::Icon(std::string_view name) const { return base_.Icon(name); }

float launcherDesktopTheme::Size(std::string_view name) const {
  for (const auto& [n, s] : kSizes)
    if (n == name) return s;
  return base_.Size(name);
}

qtDefaultTheme::qtDefaultTheme()
    : palette_(QApplication::style()->standardPalette()),
      font_(QApplication::font()),
      buttonMargin_(QApplication::style()->pixelMetric(QStyle::PM_ButtonMargin)),
      iconSize_(QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize)),
      scrollBar_(QApplication::style()->pixelMetric(QStyle::PM_ScrollBarExtent)) {}

// Qt has one standard palette per style; both variants read it.
rgba qtDefaultTheme::Color(std::string_view name, themeVariant) const {
  const auto role = [&](QPalette::ColorRole r, QPalette::ColorGroup g = QPalette::Active) {
    return fromQColor(palette_.color(g, r));
  };
  if (name == "background") return role(QPalette::Window);
  if (name == "foreground") return role(QPalette::WindowText);
  if (name == "primary") return role(QPalette::Highlight);
  if (name == "foregroundOnPrimary") return role(QPalette::HighlightedText);
  if (name == "button") return role(QPalette::Button);
  if (name == "disabledButton") return role(QPalette::Button, QPalette::Disabled);
  if (name == "disabled") return role(QPalette::WindowText, QPalette::Disabled);
  if (name == "placeholder") return role(QPalette::PlaceholderText);
  if (name == "inputBackground") return role(QPalette::Base);
  if (name == "separator") return role(QPalette::Mid);
  if (name == "shadow") return role(QPalette::Shadow);
  if (name == "hyperlink") return role(QPalette::Link);
  if (name == "hover") return withAlpha(role(QPalette::Highlight), 40);
  if (name == "pressed") return withAlpha(role(QPalette::Highlight), 100);
  if (name == "focus") return role(QPalette::Highlight);
  if (name == "selection") return withAlpha(role(QPalette::Highlight), 100);
  return {0, 0, 0, 0};
}

QFont qtDefaultTheme::Font(std::string_view style) const {
  QFont f = font_;
  if (style == "bold") f.setBold(true);
  if (style == "italic") f.setItalic(true);
  if (style == "monospace") f.setStyleHint(QFont::Monospace);
  return f;
}

QIcon qtDefaultTheme::Icon(std::string_view name) const {
  return QIcon::fromTheme(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
}

float qtDefaultTheme::Size(std::string_view name) const {
  if (name == "text") return static_cast<float>(QFontInfo(font_).pixelSize());
  if (name == "padding") return static_cast<float>(buttonMargin_);
  if (name == "inlineIcon" || name == "iconInline") return static_cast<float>(iconSize_);
  if (name == "scrollBar") return static_cast<float>(scrollBar_);
  if (name == "separatorThickness" || name == "inputBorder") return 1;
  return 0;
}

rgba blend(rgba under, rgba over) {
  const double ao = over.A / 255.0, au = under.A / 255.0;
  const double a = ao + au * (1 - ao);
  if (a <= 0) return {0, 0, 0, 0};
  const auto ch = [&](std::uint8_t o, std::uint8_t u) {
    return static_cast<std::uint8_t>(std::lround((o * ao + u * au * (1 - ao)) / a));
  };
  return {ch(over.R, under.R), ch(over.G, under.G), ch(over.B, under.B),
          static_cast<std::uint8_t>(std::lround(a * 255))};
}

}  // namespace vy::app
