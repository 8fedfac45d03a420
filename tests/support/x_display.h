// Test-only: a virtual X display (Xvfb) for tests that drive a real window from outside, and
// the readers of what the X tools print: window geometry, size hints and window dumps.
// One display per object; not shared between threads.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

extern char** environ;

namespace vy::test {

class XDisplay {
 public:
  // Starts Xvfb with one screen of width × height; ok() says whether it came up.
  explicit XDisplay(int width = 1280, int height = 1024) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    // Xvfb writes the display number once it accepts clients.
    std::string number;
    char c = 0;
    ssize_t n = 0;
    while ((n = read(fds[0], &c, 1)) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~XDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int ws = 0;
      while (waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
      }
    }
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  [[nodiscard]] bool ok() const { return !name_.empty(); }
  [[nodiscard]] const std::string& name() const { return name_; }

  // An X tool run against this display, with this process's environment otherwise.
  ToolRun run(std::vector<std::string> args, const TempDir& scratch) const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("DISPLAY=" + name_);
    // The X tools live in /usr/bin on every machine scripts/setup prepares.
    const std::string exe = args.front().find('/') == std::string::npos ? "/usr/bin/" + args.front() : args.front();
    args.erase(args.begin());
    return runProgram(exe, std::move(args), scratch, std::move(env));
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// Parses `xdotool getwindowgeometry --shell` (lines X=, Y=, WIDTH=, HEIGHT=).
inline std::optional<WindowGeometry> parseShellGeometry(const std::string& text) {
  WindowGeometry g;
  int seen = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    int* field = key == "X"        ? &g.x
                 : key == "Y"      ? &g.y
                 : key == "WIDTH"  ? &g.width
                 : key == "HEIGHT" ? &g.height
                                   : nullptr;
    if (field == nullptr) continue;
    *field = std::stoi(line.substr(eq + 1));
    ++seen;
  }
  if (seen != 4) return std::nullopt;
  return g;
}

// A window dump in the X window dump format (`xwd -silent -id W`), true colour only.
struct XwdImage {
  int width = 0, height = 0;
  std::vector<std::uint32_t> rgb;  // 0xRRGGBB per pixel, row by row
  [[nodiscard]] std::uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
};

inline std::optional<XwdImage> parseXwd(const std::string& bytes) {
  auto card = [&](size_t i) -> std::uint32_t {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  };
  if (bytes.size() < 100) return std::nullopt;
  const std::uint32_t headerSize = card(0), format = card(2), width = card(4), height = card(5), byteOrder = card(7),
                      bitsPerPixel = card(11), bytesPerLine = card(12), redMask = card(14), greenMask = card(15),
                      blueMask = card(16), colours = card(19);
  if (format != 2 || bitsPerPixel != 32 || redMask == 0) return std::nullopt;  // ZPixmap, 32 bits a pixel
  const size_t start = headerSize + size_t{colours} * 12;
  if (bytes.size() < start + size_t{bytesPerLine} * height) return std::nullopt;
  auto channel = [](std::uint32_t pixel, std::uint32_t mask) {
    int shift = 0;
    while (((mask >> shift) & 1u) == 0) ++shift;
    return (pixel & mask) >> shift;
  };
  XwdImage img;
  img.width = static_cast<int>(width);
  img.height = static_cast<int>(height);
  img.rgb.reserve(size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + start + size_t{y} * bytesPerLine + 4 * x;
      const std::uint32_t pixel =
          byteOrder == 0
              ? (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0]
              : (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
      img.rgb.push_back((channel(pixel, redMask) << 16) | (channel(pixel, greenMask) << 8) | channel(pixel, blueMask));
    }
  }
  return img;
}

}  // namespace vy::test
