// Whether the window system that the toolkit would use can be reached, asked before the toolkit
// starts: the toolkit ends the process when it cannot connect. Main thread, before the application.
#pragma once

namespace vy::app {

// False when the toolkit would connect to an X display that is not named or does not accept us;
// true when it would connect elsewhere (another platform, or Wayland), which the toolkit judges.
[[nodiscard]] bool displayReachable();

}  // namespace vy::app
