// Asks an X window to close as a window manager's close button does. Apart from the tests
// because Xlib's macros (None, Status, …) clash with other headers.
#include <X11/Xlib.h>

#include <string>

namespace vy::e2e {

bool requestWindowClose(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &ev) != 0;
  XFlush(d);
  XCloseDisplay(d);
  return sent;
}

}  // namespace vy::e2e
