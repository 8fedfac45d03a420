// The console bar's speed and time left: only on the redrawn bar of a file that lasts, once
// the speed is known, and only where they fit on the terminal's line beside a bar; a quick file
// and the installed file's own bar print as before.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "launcher/cmd/vylauncher/cli/captured.h"
#include "launcher/cmd/vylauncher/cli/cli_progress.h"
#include "launcher/core/net/download_control.h"

namespace vy::app {
namespace {

using clitest::Captured;
using namespace std::chrono_literals;

// One 8 MB file at 1 MB a second on a terminal of the given width: what the console shows.
std::string longFileOn(int columns) {
  Captured out, err;
  consoleOutput console(out.file(), err.file(), [columns] { return std::optional<int>(columns); });
  std::chrono::steady_clock::time_point now{};
  cliProgress progress(console, [&] { return now; });
  core::downloadControl downloads;
  progress.measure(&downloads);
  const core::File file{"big.pak", 8 << 20, std::string(64, 'a'), false, false};
  const auto at = [&](std::chrono::milliseconds t, std::int64_t received) {
    now = std::chrono::steady_clock::time_point(t);
    (void)downloads.admit(received - downloads.admitted());
    progress.TurnReceived(received, 8 << 20);
  };
  progress.File(1, 1, file);
  at(100ms, 0);
  at(600ms, 512 << 10);  // past the quick file's time, but no speed known yet
  at(1100ms, 1 << 20);
  at(2100ms, 2 << 20);
  now = std::chrono::steady_clock::time_point(2200ms);
  progress.Bytes(8 << 20, 8 << 20);
  return out.text();
}

TEST(CliProgressRate, ALongFilesRedrawnBarTellsItsSpeedAndTimeLeftWhereTheyFit) {
  const std::string file = "  [1/1] big.pak\n";
  const auto redraw = [](std::int64_t shown, int columns, const std::string& tail = {}) {
    return "\r" + renderBar(shown, 8 << 20, 34, columns - static_cast<int>(tail.size())) + tail + "\x1b[K";
  };
  const std::string wide = longFileOn(120);
  EXPECT_EQ(wide, file + redraw(512 << 10, 120) + redraw(1 << 20, 120, "  1.0 MB/s  7 s left") +
                      redraw(2 << 20, 120, "  1.0 MB/s  6 s left") + redraw(8 << 20, 120) + "\n");
  // Narrower: the bar gives up cells to the figures, and every line fits.
  const std::string seventy = longFileOn(70);
  EXPECT_NE(seventy.find("  1.0 MB/s  6 s left\x1b[K"), std::string::npos) << seventy;
  for (std::size_t at = 0, end; (end = seventy.find("\x1b[K", at)) != std::string::npos; at = end + 3) {
    const std::size_t start = seventy.rfind('\r', end);
    EXPECT_LE(end - start - 1, 69u) << seventy.substr(start, end - start);
  }
  // Too narrow for both: the bar alone, as without a speed.
  const std::string narrow = longFileOn(50);
  EXPECT_EQ(narrow.find("MB/s"), std::string::npos) << narrow;
}

}  // namespace
}  // namespace vy::app
