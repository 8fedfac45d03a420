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

namespace {

// Fewer cells than this say too little to be worth their room.
constexpr int kFewestCells = 8;

std::string barText(std::int64_t shown, std::int64_t total, int cells, bool withBar) {
  const double fraction = static_cast<double>(shown) / static_cast<double>(total);
  double percent = fraction * 100;
  // Rounded to one decimal, 99.95 % and more would read 100.0 beside a bar one cell short.
  if (shown < total) percent = std::min(percent, 99.9);
  const std::string numbers = fmt::format("{:5.1f}%  {} / {}", percent, human(shown), human(total));
  if (!withBar) return fmt::format("  {}", numbers);
  // More than the total (or less than nothing) must not draw a bar of another width.
  const int filled = std::clamp(static_cast<int>(fraction * cells), 0, cells);
  return fmt::format("  [{}{}] {}", std::string(static_cast<std::size_t>(filled), '#'),
                     std::string(static_cast<std::size_t>(cells - filled), '-'), numbers);
}

}  // namespace

std::string renderBar(std::int64_t shown, std::int64_t total, int cells, std::optional<int> columns) {
  std::string line = barText(shown, total, cells, true);
  if (!columns) return line;
  // The line is ASCII: its bytes are its columns.
  const std::size_t room = static_cast<std::size_t>(std::max(*columns - 1, 0));
  if (line.size() <= room) return line;
  const std::size_t others = line.size() - static_cast<std::size_t>(cells);
  if (room >= others + kFewestCells) return barText(shown, total, static_cast<int>(room - others), true);
  line = barText(shown, total, cells, false);
  if (line.size() > room) line.resize(room);
  return line;
}

void cliProgress::drawBar(std::int64_t shown, std::int64_t total, bool ended) {
  if (barWidth_ == 0) barWidth_ = 34;
  const std::optional<int> columns = console_.columns();
  std::string text = "\r";
  text += renderBar(shown, total, barWidth_, columns);
  // A shorter redraw would leave the end of the longer one standing.
  if (columns) text += "\x1b[K";
  console_.bar(text, ended);
}

void cliProgress::Bytes(std::int64_t done, std::int64_t total) {
  if (total == 0) return;
  std::lock_guard lock(mu_);
  turn_.reset();
  installed_ = done;
  drawBar(done, total, done >= total);
}

void cliProgress::TurnReceived(std::int64_t fileDone, std::int64_t total) {
  if (total <= 0) return;
  std::lock_guard lock(mu_);
  // Only inside a file's turn that has lasted, and only forward. The full bar is the installed
  // file's: bytes that all arrived may still fail their check.
  if (!turn_ || clock_() - *turn_ < kSlowFile) return;
  const std::int64_t shown = installed_ + fileDone;
  if (shown >= total || shown <= drawn_) return;
  // Redrawn in place only where the place is a terminal's line; a file gets the bars of the
  // installed files alone.
  if (!console_.columns()) return;
  drawn_ = shown;
  // The file's own bar ends the line once it is installed.
  drawBar(shown, total, false);
}

void cliProgress::File(int index, int total, const core::File& file) {
  std::lock_guard lock(mu_);
  turn_ = clock_();
  drawn_ = installed_;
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
    installed_ = 0;
    drawn_ = 0;
  }
  console_.out(fmt::format("\n== {} ==\n", name));
}

std::string cliProgress::lastStage() const {
  std::lock_guard lock(mu_);
  return lastStage_;
}

}  // namespace vy::app
