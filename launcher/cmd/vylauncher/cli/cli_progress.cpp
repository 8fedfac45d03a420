#include "launcher/cmd/vylauncher/cli/cli_progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "launcher/core/engine/human_bytes.h"

namespace vy::app {

std::string human(std::int64_t n) { return core::humanBytes(n); }

cliProgress::cliProgress(consoleOutput& console, Clock clock) : console_(console), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void cliProgress::drawBar(std::int64_t shown, std::int64_t total, bool ended) {
  if (barWidth_ == 0) barWidth_ = 34;
  const int width = barWidth_;
  const double fraction = static_cast<double>(shown) / static_cast<double>(total);
  // More than the total (or less than nothing) must not draw a bar of another width.
  const int filled = std::clamp(static_cast<int>(fraction * width), 0, width);
  const std::string bar =
      std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(width - filled), '-');
  console_.bar(fmt::format("\r  [{}] {:5.1f}%  {} / {}", bar, fraction * 100, human(shown), human(total)), ended);
}

void cliProgress::Bytes(std::int64_t done, std::int64_t total) {
  if (total == 0) return;
  std::lock_guard lock(mu_);
  turn_.reset();
  // Bytes received ahead, already drawn, are not taken back by the installed sum.
  drawBar(std::max(done, received_), total, done >= total);
}

void cliProgress::Received(std::int64_t done, std::int64_t total) {
  if (total <= 0) return;
  std::lock_guard lock(mu_);
  // Only inside a file's turn that has lasted, and only forward. The full bar is the installed
  // file's: bytes that all arrived may still fail their check.
  if (!turn_ || clock_() - *turn_ < kSlowFile) return;
  if (done >= total || done <= received_) return;
  received_ = done;
  // The file's own bar ends the line once it is installed.
  drawBar(done, total, false);
}

void cliProgress::File(int index, int total, const core::File& file) {
  std::lock_guard lock(mu_);
  turn_ = clock_();
  console_.out(fmt::format("  [{}/{}] {}{}\n", index, total, file.Path, file.Critical ? " [critical]" : ""));
}

void cliProgress::Message(std::string_view text) { console_.out(fmt::format("  {}\n", text)); }

void cliProgress::Plan(const core::Plan& plan) {
  // One write, so that a worker's line cannot split the plan's lines.
  std::string text;
  if (!plan.Download.empty()) {
    // What the folder already holds is told once, when the download begins.
    text = fmt::format("{} of {} files need updating ({})\n", plan.Download.size(), plan.Total, human(plan.Bytes));
  } else {
    text = fmt::format("all {} files are current\n", plan.Total);
  }
  for (const core::PlanError& e : plan.Errors) text += fmt::format("  ! {}: {}\n", e.Path, e.Err);
  console_.out(text);
}

void cliProgress::Stage(core::Stage stage) {
  const std::string_view name = core::stageName(stage);
  {
    std::lock_guard lock(mu_);
    lastStage_ = name;
    turn_.reset();
    received_ = 0;
  }
  console_.out(fmt::format("\n== {} ==\n", name));
}

std::string cliProgress::lastStage() const {
  std::lock_guard lock(mu_);
  return lastStage_;
}

}  // namespace vy::app
