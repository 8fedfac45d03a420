// What one render puts on the widgets, computed from a state snapshot. Pure; thread-safe.
#pragma once

#include "launcher/cmd/vylauncher/desktop/desktop_frame.h"
#include "launcher/cmd/vylauncher/desktop/desktop_state.h"
#include "launcher/cmd/vylauncher/desktop/palette.h"

namespace vy::app {

// The marquee offset runs over 0..849; the block enters from the left, slides and leaves right.
inline constexpr int kMarqueePeriod = 850;
inline constexpr int kMarqueeStep = 11;

struct fillBox {
  int X = 0;
  int Width = 0;
};

// The marquee block of at most 150 units on the 700-unit track at x 42, for an offset.
[[nodiscard]] fillBox marqueeBlock(int offset);

[[nodiscard]] desktopFrame frameFor(int offset, const desktopSnapshot& s);

}  // namespace vy::app
