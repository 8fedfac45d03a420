// The window's theme: a thin layer of named colours and sizes over a base theme that answers
// everything it does not name. Plain values, no widget needed; immutable after construction, so
// safe to read from any thread.
#pragma once

#include <QFont>
#include <QIcon>
#include <QPalette>
#include <string>
#include <string_view>

#include "launcher/cmd/vylauncher/desktop/desktop_frame.h"

namespace vy::app {

enum class themeVariant { light, dark };

// What a theme answers: a colour by name and variant, a font by text style, an icon by name, a
// size in device-independent units by name.
class desktopTheme {
 public:
  virtual ~desktopTheme() = default;
  virtual rgba Color(std::string_view name, themeVariant variant) const = 0;
  virtual QFont Font(std::string_view style) const = 0;
  virtual QIcon Icon(std::string_view name) const = 0;
  virtual float Size(std::string_view name) const = 0;
};

// Dark colours with gold accents, its own padding and button radius; every other request goes to
// base, which must outlive it.
class launcherDesktopTheme final : public desktopTheme {
 public:
  explicit launcherDesktopTheme(const desktopTheme& base) : base_(base) {}
  rgba Color(std::string_view name, themeVariant variant) const override;
  QFont Font(std::string_view style) const override;
  QIcon Icon(std::string_view name) const override;
  float Size(std::string_view name) const override;

 private:
  const desktopTheme& base_;
};

// Qt's own look as a theme: colours from the palette the application started with, fonts from
// its default font, sizes from its style. It copies what it needs at construction, so build it
// before the launcher theme changes the application's palette.
class qtDefaultTheme final : public desktopTheme {
 public:
  qtDefaultTheme();
  rgba Color(std::string_view name, themeVariant variant) const override;
  QFont Font(std::string_view style) const override;
  QIcon Icon(std::string_view name) const override;
  float Size(std::string_view name) const override;

 private:
  QPalette palette_;
  QFont font_;
  int buttonMargin_ = 0;
  int iconSize_ = 0;
  int scrollBar_ = 0;
};

// over drawn on under (source-over), as a non-premultiplied colour.
rgba blend(rgba under, rgba over);

}  // namespace vy::app
