#include "launcher/core/platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace vy::core {

std::optional<int> terminalColumns(int fd) {
  if (::isatty(fd) != 1) return std::nullopt;
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return static_cast<int>(ws.ws_col);
  return 80;
}

}  // namespace vy::core
