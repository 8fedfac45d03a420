// What one render puts on the window's changeable widgets, computed from a state snapshot
// without the toolkit. A plain value: copy it freely between threads.
#pragma once

#include <cstdint>
#include <string>

namespace vy::app {

struct rgba {
  std::uint8_t R = 0, G = 0, B = 0, A = 255;
  friend bool operator==(const rgba&, const rgba&) = default;
};

// The realm line under the title: the realm answered (or has not been asked yet), or the last
// update found no server of it.
inline constexpr const char* kRealmOnline = "BRIMWAL REALM  \u2022  ONLINE";
inline constexpr const char* kRealmUnreachable = "BRIMWAL REALM  \u2022  UNREACHABLE";

struct desktopFrame {
  std::string Status;  // already in capitals
  rgba StatusColour;
  std::string Detail;  // as it is
  // The whole text behind the detail line, for its tooltip and the clipboard; empty when the
  // line holds it all.
  std::string DetailMore;
  // The realm line under the title and its dot.
  std::string RealmText = kRealmOnline;
  rgba RealmDot{71, 201, 137, 255};  // the palette's kOnlineDot
  // The progress fill rectangle, in window units (its height is always 6).
  int FillX = 42;
  int FillY = 581;
  int FillWidth = 0;
  int FillHeight = 6;
  std::string PrimaryText;
  bool PrimaryEnabled = false;
  std::string NewsLabel, NewsTitle, NewsFooter;  // already in capitals
  std::string NewsBody;                          // as it is
  friend bool operator==(const desktopFrame&, const desktopFrame&) = default;
};

}  // namespace vy::app
