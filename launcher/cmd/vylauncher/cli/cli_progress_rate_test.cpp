// The console bar's speed and time left: only on the redrawn bar of a file that lasts, once
// the speed is known; a quick file and the installed file's own bar print as before.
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

TEST(CliProgressRate, ALongFilesRedrawnBarTellsItsSpeedAndTimeLeft) {
  Captured out, err;
  consoleOutput console(out.file(), err.file());
  std::chrono::steady_clock::time_point now{};
  cliProgress progress(console, [&] { return now; });
  core::downloadControl downloads;
  progress.measure(&downloads);
  const core::File file{"big.pak", 8 << 20, std::string(64, 'a'), false, false};
  const auto at = [&](std::chrono::milliseconds t, std::int64_t received) {
    now = std::chrono::steady_clock::time_point(t);
    (void)downloads.admit(received - downloads.admitted());
    progress.Received(received, 8 << 20);
  };
  progress.File(1, 1, file);
  at(100ms, 0);
  at(600ms, 512 << 10);  // past the quick file's time, but no speed known yet
  at(1100ms, 1 << 20);
  at(2100ms, 2 << 20);  // 1 MB a second
  now = std::chrono::steady_clock::time_point(2200ms);
  progress.Bytes(8 << 20, 8 << 20);
  const auto bar = [](int filled, const char* rest) {
    return "\r  [" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(34 - filled), '-') + "]" + rest;
  };
  EXPECT_EQ(out.text(), "  [1/1] big.pak\n" + bar(2, "   6.2%  512.0 KB / 8.0 MB") +
                            bar(4, "  12.5%  1.0 MB / 8.0 MB  1.0 MB/s  7 s left") +
                            bar(8, "  25.0%  2.0 MB / 8.0 MB  1.0 MB/s  6 s left") +
                            bar(34, " 100.0%  8.0 MB / 8.0 MB\n"));
}

}  // namespace
}  // namespace vy::app
