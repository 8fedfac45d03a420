#include "tools/release-sign/activity.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace vy::sign {
namespace {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Redraws on a terminal: often enough to look alive, rarely enough to cost nothing.
constexpr auto kRedraw = std::chrono::milliseconds(250);
// Plain lines into a file or a pipe: a log a person can still read.
constexpr auto kPlainEvery = std::chrono::seconds(5);

}  // namespace

void Activity::beginStage(const char* name, std::int64_t items, std::int64_t bytes) {
  itemsDone = 0;
  bytesDone = 0;
  itemsTotal = items;
  bytesTotal = bytes;
  stageStartedNs = nowNs();
  stage = name;
}

Activity& activity() {
  static Activity a;
  return a;
}

std::string shownBytes(std::int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024;
  std::size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

std::string summarizedError(const std::string& text) {
  constexpr std::size_t kShown = 3;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (lines.size() <= kShown + 1) return text;
  std::string out;
  for (std::size_t i = 0; i < kShown; ++i) out += lines[i] + "\n";
  return out + fmt::format("(and {} more like these)", lines.size() - kShown);
}

ProgressReporter::ProgressReporter(std::ostream& err, int fd, std::string verb)
    : err_(err),
      fd_(fd),
      terminal_(::isatty(fd) == 1),
      verb_(std::move(verb)),
      started_(std::chrono::steady_clock::now()) {
  // Without a thread to spare the command runs on without its progress line.
  if (auto t = core::BackgroundThread::start([this](std::stop_token stop) { run(std::move(stop)); })) {
    thread_ = std::move(*t);
  }
}

double ProgressReporter::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

std::string ProgressReporter::line(std::size_t width) const {
  const Activity& a = activity();
  const char* stage = a.stage.load();
  std::string text = verb_;
  if (*stage != '\0') text += fmt::format(": {}", stage);
  const std::int64_t items = a.itemsDone, itemsTotal = a.itemsTotal, bytes = a.bytesDone, bytesTotal = a.bytesTotal;
  if (itemsTotal > 0) text += fmt::format(" {} of {}", items, itemsTotal);
  if (bytesTotal > 0) {
    text += fmt::format(", {} of {}", shownBytes(bytes), shownBytes(bytesTotal));
    const double elapsed = static_cast<double>(nowNs() - a.stageStartedNs.load()) / 1e9;
    if (elapsed > 0.5 && bytes > 0) {
      const double rate = static_cast<double>(bytes) / elapsed;
      text += fmt::format(", {}/s", shownBytes(static_cast<std::int64_t>(rate)));
      if (bytesTotal > bytes) text += fmt::format(", {:.0f} s left", static_cast<double>(bytesTotal - bytes) / rate);
    }
  }
  if (a.written > 0) text += fmt::format("; {} written ({})", a.written.load(), shownBytes(a.writtenBytes));
  if (a.removed > 0) text += fmt::format("; {} removed ({})", a.removed.load(), shownBytes(a.removedBytes));
  // A line wider than the terminal would wrap and every redraw would add a row.
  if (width > 1 && text.size() > width - 1) text.resize(width - 1);
  return text;
}

void ProgressReporter::run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto lastPlain = std::chrono::steady_clock::now();
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    cv.wait_for(lock, stop, kRedraw, [] { return false; });
    if (stop.stop_requested()) break;
    if (terminal_) {
      struct winsize ws {};
      const std::size_t width = ::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
      err_ << '\r' << line(width) << "\033[K" << std::flush;
      drawn_ = true;
    } else if (std::chrono::steady_clock::now() - lastPlain >= kPlainEvery) {
      lastPlain = std::chrono::steady_clock::now();
      err_ << line(0) << '\n' << std::flush;
    }
  }
}

void ProgressReporter::stop() {
  if (!thread_.running()) return;
  thread_.stop();
  if (drawn_) err_ << "\r\033[K" << std::flush;
}

}  // namespace vy::sign
