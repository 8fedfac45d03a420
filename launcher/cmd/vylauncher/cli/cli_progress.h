// The console's progress sink: stage headings, the plan, one line per installed file and a
// one-line bar redrawn with a carriage return. On a terminal the bar is also redrawn while a
// file takes longer than a moment, fits the terminal's width and clears what a longer redraw
// left; into a file or a pipe only the bar of each installed file is written. Safe to call
// from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/cmd/vylauncher/cli/console.h"
#include "launcher/core/store/progress.h"

namespace vy::app {

// A byte count as the engine prints it: "%d B" below 1024, else one decimal with K, M, G or T.
[[nodiscard]] std::string human(std::int64_t n);

// The bar's line for shown of total bytes with cells cells, without the carriage return:
// "  [###---] %5.1f%%  <shown> / <total>". columns, a terminal's width, keeps the line
// shorter than it (a line that reaches the last column wraps on some terminals): fewer cells
// first, down to 8, then no bar, then only as much of the text as fits. Below the total the
// percentage never reads 100.0. Pure.
[[nodiscard]] std::string renderBar(std::int64_t shown, std::int64_t total, int cells, std::optional<int> columns);

class cliProgress final : public core::Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // How long a file's turn lasts before the bar also shows the bytes received during it: a
  // quick file draws its bar once, when it is installed.
  static constexpr std::chrono::milliseconds kSlowFile{250};

  // clock: steady_clock::now unless given.
  explicit cliProgress(consoleOutput& console, Clock clock = {});

  void Bytes(std::int64_t done, std::int64_t total) override;
  void File(int index, int total, const core::File& file) override;
  void Message(std::string_view text) override;
  void Plan(const core::Plan& plan) override;
  void Stage(core::Stage stage) override;
  void TurnReceived(std::int64_t fileDone, std::int64_t total) override;

  [[nodiscard]] std::string lastStage() const;

 private:
  // Draws the bar; mu_ held, so that two redraws never cross.
  void drawBar(std::int64_t shown, std::int64_t total, bool ended);

  consoleOutput& console_;
  Clock clock_;
  mutable std::mutex mu_;
  std::string lastStage_;
  int barWidth_ = 0;  // set by the first bar
  // From a file's line until its bar: when the file's turn began.
  std::optional<std::chrono::steady_clock::time_point> turn_;
  std::int64_t installed_ = 0;  // the installed sum of the last bar
  std::int64_t drawn_ = 0;      // the most a received-bytes bar has shown in this file's turn
};

}  // namespace vy::app
