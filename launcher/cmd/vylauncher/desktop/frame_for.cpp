#include "launcher/cmd/vylauncher/desktop/frame_for.h"

#include <algorithm>

#include "launcher/cmd/vylauncher/desktop/desktop_text.h"

namespace vy::app {
namespace {

constexpr int kTrackX = 42;
constexpr int kTrackWidth = 700;
constexpr int kBlockWidth = 150;

}  // namespace

fillBox marqueeBlock(int offset) {
  int d = offset - kBlockWidth;
  int w = kBlockWidth;
  if (d < 0) {
    w = kBlockWidth + d;
    d = 0;
  }
  if (d + w > kTrackWidth) w = kTrackWidth - d;
  if (w < 0) w = 0;
  return {kTrackX + d, w};
}

desktopFrame frameFor(int offset, const desktopSnapshot& s) {
  desktopFrame f;
  f.Status = upperCase(s.status);
  f.StatusColour = s.ready && !s.offline ? kReadyGreen : s.failed || s.offline ? kFailedRed : kNearWhite;
  f.Detail = s.detail;
  f.DetailMore = s.detailMore;
  f.RealmText = s.unreachable ? kRealmUnreachable : kRealmOnline;
  f.RealmDot = s.unreachable ? kFailedRed : kOnlineDot;
  if (s.marquee) {
    const fillBox block = marqueeBlock(offset);
    f.FillX = block.X;
    f.FillWidth = block.Width;
  } else {
    f.FillX = kTrackX;
    f.FillWidth = std::clamp(s.percent, 0, 100) * 7;
  }
  if (s.ready) {
    f.PrimaryText = s.offline ? "PLAY OFFLINE" : "ENTER THE REALM";
    // A tap has started the launch; a second one would do nothing.
    f.PrimaryEnabled = !s.launching;
  } else if (s.failed) {
    f.PrimaryText = "TRY AGAIN";
    f.PrimaryEnabled = true;
  } else if (s.busy) {
    f.PrimaryText = "UPDATING";
    f.PrimaryEnabled = false;
  } else {
    f.PrimaryText = "PLAY";
    f.PrimaryEnabled = false;
  }
  f.NewsLabel = upperCase(s.newsLabel);
  f.NewsTitle = upperCase(s.newsTitle);
  f.NewsFooter = upperCase(s.newsFooter);
  f.NewsBody = s.newsBody;
  return f;
}

}  // namespace vy::app
