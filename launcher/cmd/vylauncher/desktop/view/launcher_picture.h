// The launcher picture compiled into the executable, under its two resource names: the icon and
// the hero picture. GUI thread (pixmaps and icons need the application).
#pragma once

#include <QIcon>
#include <QImage>

namespace vy::app {

inline constexpr const char* kIconResource = ":/brimwal-launcher.png";
inline constexpr const char* kHeroResource = ":/launcher-hero.png";

QIcon launcherIcon();
QImage launcherHero();

}  // namespace vy::app
