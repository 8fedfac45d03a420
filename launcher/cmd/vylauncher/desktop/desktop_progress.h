// The window's progress sink: every report becomes one state change of the launcher, so it is
// as thread-safe as desktopLauncher::change (calls from several threads at once are fine).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/core/store/progress.h"

namespace vy::app {

class desktopLauncher;

// The status text for a stage of the engine.
[[nodiscard]] std::string desktopStageLabel(core::Stage stage);
// The same during the repair, which measures every file from disk and replaces what differs.
[[nodiscard]] std::string desktopRepairStageLabel(core::Stage stage);

class desktopProgress final : public core::Progress {
 public:
  explicit desktopProgress(desktopLauncher& launcher) : launcher_(launcher) {}

  void Bytes(std::int64_t done, std::int64_t total) override;
  void File(int index, int total, const core::File& file) override;
  void Message(std::string_view text) override;
  void Plan(const core::Plan& plan) override;
  void Stage(core::Stage stage) override;
  // Raises the bar to the bytes received; it never lowers it.
  void Received(std::int64_t done, std::int64_t total) override;

 private:
  desktopLauncher& launcher_;
};

}  // namespace vy::app
