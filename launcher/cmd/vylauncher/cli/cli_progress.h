// The console's progress sink: stage headings, the plan, one line per installed file and a
// one-line bar redrawn with a carriage return, also while a file takes longer than a moment.
// Safe to call from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/cmd/vylauncher/cli/console.h"
#include "launcher/core/engine/transfer_rate.h"
#include "launcher/core/net/download_control.h"
#include "launcher/core/store/progress.h"

namespace vy::app {

// A byte count as the engine prints it: "%d B" below 1024, else one decimal with K, M, G or T.
[[nodiscard]] std::string human(std::int64_t n);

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
  void Received(std::int64_t done, std::int64_t total) override;

  [[nodiscard]] std::string lastStage() const;
  // The downloads whose arriving bytes give the redrawn bar its speed and time left; without
  // them the bar shows neither.
  void measure(const core::downloadControl* downloads);

 private:
  // Draws the bar, with tail after it; mu_ held, so that two redraws never cross.
  void drawBar(std::int64_t shown, std::int64_t total, bool ended, std::string_view tail = {});

  consoleOutput& console_;
  Clock clock_;
  mutable std::mutex mu_;
  std::string lastStage_;
  int barWidth_ = 0;  // set by the first bar
  // From a file's line until its bar: when the file's turn began.
  std::optional<std::chrono::steady_clock::time_point> turn_;
  std::int64_t received_ = 0;  // the most a received-bytes bar has shown in this stage
  const core::downloadControl* downloads_ = nullptr;
  core::transferRate rate_;  // over this stage's downloads
};

}  // namespace vy::app
