// Every colour of the window, in one table: the theme's named colours, the status line's and
// the view's own. 8-bit RGBA, not premultiplied. Constants; thread-safe.
#pragma once

#include "launcher/cmd/vylauncher/desktop/desktop_frame.h"

namespace vy::app {

// The theme's named colours.
inline constexpr rgba kBackground{8, 12, 19, 255};     // also the bottom bar
inline constexpr rgba kNearWhite{239, 242, 247, 255};  // "foreground"; the status line while updating
inline constexpr rgba kPrimary{206, 154, 57, 255};
inline constexpr rgba kButton{20, 27, 39, 238};
inline constexpr rgba kDisabledButton{45, 51, 61, 255};
inline constexpr rgba kDisabled{120, 131, 146, 255};
inline constexpr rgba kHover{178, 131, 48, 70};
inline constexpr rgba kPressed{176, 126, 39, 130};
inline constexpr rgba kGold{224, 181, 91, 255};  // "focus"; the title and the news card's label

// The status line after an update or a launch.
inline constexpr rgba kReadyGreen{117, 220, 164, 255};
inline constexpr rgba kFailedRed{239, 120, 112, 255};

// The view's own.
inline constexpr rgba kGreyBlue{154, 168, 187, 255};     // the realm line, the news card's footer
inline constexpr rgba kHeroShade{4, 8, 14, 138};         // over the picture behind the left column
inline constexpr rgba kTitleRule{151, 105, 39, 255};     // under the title
inline constexpr rgba kOnlineDot{71, 201, 137, 255};     // before the realm line
inline constexpr rgba kCardFill{10, 15, 24, 238};        // the news card
inline constexpr rgba kCardEdge{91, 72, 48, 255};        //
inline constexpr rgba kBarRule{63, 52, 42, 255};         // over the bottom bar
inline constexpr rgba kTrack{35, 43, 56, 255};           // the progress track
inline constexpr rgba kProgressFill{211, 158, 58, 255};  // and its fill
inline constexpr rgba kTagline{92, 107, 126, 255};       // under the track

}  // namespace vy::app
