// The console's progress sink: stage headings, the plan, one line per installed file and a
// one-line bar redrawn with a carriage return. Safe to call from several threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "launcher/cmd/vylauncher/cli/console.h"
#include "launcher/core/store/progress.h"

namespace vy::app {

// A byte count as the engine prints it: "%d B" below 1024, else one decimal with K, M, G or T.
[[nodiscard]] std::string human(std::int64_t n);

class cliProgress final : public core::Progress {
 public:
  explicit cliProgress(consoleOutput& console) : console_(console) {}

  void Bytes(std::int64_t done, std::int64_t total) override;
  void File(int index, int total, const core::File& file) override;
  void Message(std::string_view text) override;
  void Plan(const core::Plan& plan) override;
  void Stage(std::string_view name) override;

  [[nodiscard]] std::string lastStage() const;

 private:
  consoleOutput& console_;
  mutable std::mutex mu_;
  std::string lastStage_;
  int barWidth_ = 0;  // set by the first bar
};

}  // namespace vy::app
