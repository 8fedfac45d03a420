#include "launcher/cmd/vylauncher/cli/cli_progress.h"

#include <fmt/format.h>

#include <algorithm>

#include "launcher/core/engine/human_bytes.h"

namespace vy::app {

std::string human(std::int64_t n) { return core::humanBytes(n); }

void cliProgress::Bytes(std::int64_t done, std::int64_t total) {
  if (total == 0) return;
  int width = 0;
  {
    std::lock_guard lock(mu_);
    if (barWidth_ == 0) barWidth_ = 34;
    width = barWidth_;
  }
  const double fraction = static_cast<double>(done) / static_cast<double>(total);
  // More than the total (or less than nothing) must not draw a bar of another width.
  const int filled = std::clamp(static_cast<int>(fraction * width), 0, width);
  const std::string bar =
      std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(width - filled), '-');
  console_.bar(fmt::format("\r  [{}] {:5.1f}%  {} / {}", bar, fraction * 100, human(done), human(total)),
               done >= total);
}

void cliProgress::File(int index, int total, const core::File& file) {
  console_.out(fmt::format("  [{}/{}] {}{}\n", index, total, file.Path, file.Critical ? " [critical]" : ""));
}

void cliProgress::Message(std::string_view text) { console_.out(fmt::format("  {}\n", text)); }

void cliProgress::Plan(const core::Plan& plan) {
  // One write, so that a worker's line cannot split the plan's lines.
  std::string text;
  if (!plan.Download.empty()) {
    text = fmt::format("{} of {} files need updating ({})\n", plan.Download.size(), plan.Total, human(plan.Bytes));
  } else {
    text = fmt::format("all {} files are current\n", plan.Total);
  }
  for (const core::PlanError& e : plan.Errors) text += fmt::format("  ! {}: {}\n", e.Path, e.Err);
  console_.out(text);
}

void cliProgress::Stage(std::string_view name) {
  {
    std::lock_guard lock(mu_);
    lastStage_ = name;
  }
  console_.out(fmt::format("\n== {} ==\n", name));
}

std::string cliProgress::lastStage() const {
  std::lock_guard lock(mu_);
  return lastStage_;
}

}  // namespace vy::app
