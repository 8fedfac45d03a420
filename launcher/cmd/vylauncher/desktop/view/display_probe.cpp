#include "launcher/cmd/vylauncher/desktop/view/display_probe.h"

#include <cstdlib>
#include <string_view>

#if defined(__linux__)
#include <xcb/xcb.h>
#endif

namespace vy::app {

#if defined(__linux__)
namespace {

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string_view(v) : std::string_view();
}

}  // namespace

bool displayReachable() {
  const std::string_view platform = env("QT_QPA_PLATFORM");
  // An explicit platform other than X (offscreen, wayland, vnc) is the toolkit's to judge.
  if (!platform.empty() && !platform.starts_with("xcb")) return true;
  // Without a platform the toolkit may pick Wayland, which it can fall back from itself.
  if (platform.empty() && !env("WAYLAND_DISPLAY").empty()) return true;
  if (env("DISPLAY").empty()) return false;
  // The same connection the toolkit would make: it also sees a display that refuses us.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  return ok;
}
#else
// Elsewhere the window system is always there for a desktop program.
bool displayReachable() { return true; }
#endif

}  // namespace vy::app
