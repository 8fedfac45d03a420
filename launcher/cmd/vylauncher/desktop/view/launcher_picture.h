// The launcher picture compiled into the executable as the hero picture, and the square icons
// drawn from it (assets/make_launcher_icons.py) for the window and the application. GUI thread
// (pixmaps and icons need the application).
#pragma once

#include <QIcon>
#include <QImage>
#include <QString>
#include <array>

namespace vy::app {

inline constexpr const char* kHeroResource = ":/launcher-hero.png";
// The icon's sizes in pixels, each a square.
inline constexpr std::array<int, 6> kIconSizes = {16, 32, 48, 64, 128, 256};

// The resource of the icon of one of kIconSizes.
QString iconResource(int size);
QIcon launcherIcon();
QImage launcherHero();

}  // namespace vy::app
