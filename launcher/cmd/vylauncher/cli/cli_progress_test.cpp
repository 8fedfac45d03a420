#include "launcher/cmd/vylauncher/cli/cli_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "launcher/cmd/vylauncher/cli/captured.h"

namespace vy::app {
namespace {

using clitest::Captured;

core::File fileNamed(std::string path, bool critical) {
  core::File f;
  f.Path = std::move(path);
  f.Critical = critical;
  return f;
}

core::Plan planOf(int total, std::vector<core::File> download, std::int64_t bytes,
                  std::vector<core::PlanError> errors = {}) {
  core::Plan p;
  p.Total = total;
  p.Download = std::move(download);
  p.Bytes = bytes;
  p.Errors = std::move(errors);
  return p;
}

const std::string kEmpty34(34, '-');
const std::string kFull34(34, '#');

TEST(CliProgress, PrintsEachCallExactly) {
  struct Case {
    const char* name;
    std::function<void(cliProgress&)> calls;
    std::string out;
  };
  const Case cases[] = {
      {"stage", [](cliProgress& p) { p.Stage(core::Stage::Checking); }, "\n== checking ==\n"},
      {"stage downloading", [](cliProgress& p) { p.Stage(core::Stage::Downloading); }, "\n== downloading ==\n"},
      {"stage verifying", [](cliProgress& p) { p.Stage(core::Stage::Verifying); }, "\n== verifying ==\n"},
      {"stage ready", [](cliProgress& p) { p.Stage(core::Stage::Ready); }, "\n== ready ==\n"},
      {"message", [](cliProgress& p) { p.Message("warning: disk is slow"); }, "  warning: disk is slow\n"},
      {"file", [](cliProgress& p) { p.File(2, 7, fileNamed("Data/World.map", false)); }, "  [2/7] Data/World.map\n"},
      {"critical file", [](cliProgress& p) { p.File(1, 1, fileNamed("bin/game", true)); },
       "  [1/1] bin/game [critical]\n"},
      {"plan with downloads and problems",
       [](cliProgress& p) {
         p.Plan(planOf(5, {fileNamed("a", false), fileNamed("b", false)}, 1536,
                       {{"Data\\b", "permission denied"}, {"a", "read error"}}));
       },
       "2 of 5 files need updating (1.5 KB)\n  ! Data\\b: permission denied\n  ! a: read error\n"},
      {"plan with nothing to download", [](cliProgress& p) { p.Plan(planOf(4, {}, 0)); }, "all 4 files are current\n"},
      // What the folder holds is told once, by the download's own line.
      {"plan with part of it on this computer",
       [](cliProgress& p) {
         core::Plan plan = planOf(9, {fileNamed("a", false)}, std::int64_t{2} << 30);
         plan.Reused = plan.Bytes - 3250586;
         p.Plan(plan);
       },
       "1 of 9 files need updating (2.0 GB)\n"},
      {"first bar", [](cliProgress& p) { p.Bytes(0, 1000); }, "\r  [" + kEmpty34 + "]   0.0%  0 B / 1000 B"},
      {"last bar ends its line", [](cliProgress& p) { p.Bytes(1000, 1000); },
       "\r  [" + kFull34 + "] 100.0%  1000 B / 1000 B\n"},
      // 1/3 of 34 cells is 11.33: truncated, not rounded.
      {"partial bar", [](cliProgress& p) { p.Bytes(1024, 3072); },
       "\r  [" + std::string(11, '#') + std::string(23, '-') + "]  33.3%  1.0 KB / 3.0 KB"},
      {"no total, no bar", [](cliProgress& p) { p.Bytes(0, 0); }, ""},
      // 99.97 % would round to 100.0 beside 33 cells: short of the total it reads 99.9.
      {"just short of the total", [](cliProgress& p) { p.Bytes(9997, 10000); },
       "\r  [" + std::string(33, '#') + "-]  99.9%  9.8 KB / 9.8 KB"},
      {"bars redraw the same line",
       [](cliProgress& p) {
         p.Bytes(0, 2048);
         p.Bytes(2048, 2048);
       },
       "\r  [" + kEmpty34 + "]   0.0%  0 B / 2.0 KB\r  [" + kFull34 + "] 100.0%  2.0 KB / 2.0 KB\n"},
      // A line never continues an unfinished bar: the bar's line is ended first.
      {"a line after an unfinished bar",
       [](cliProgress& p) {
         p.Bytes(512, 1024);
         p.File(2, 2, fileNamed("b", false));
         p.Bytes(1024, 1024);
         p.Message("done");
       },
       "\r  [" + std::string(17, '#') + std::string(17, '-') + "]  50.0%  512 B / 1.0 KB\n  [2/2] b\n\r  [" + kFull34 +
           "] 100.0%  1.0 KB / 1.0 KB\n  done\n"},
      {"more than the total keeps the width", [](cliProgress& p) { p.Bytes(1500, 1000); },
       "\r  [" + kFull34 + "] 150.0%  1.5 KB / 1000 B\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured out, err;
    consoleOutput console(out.file(), err.file());
    cliProgress progress(console);
    c.calls(progress);
    EXPECT_EQ(out.text(), c.out);
    EXPECT_EQ(err.text(), "");
  }
}

// On a terminal, the bytes of the file whose turn it is redraw its bar, on top of the installed
// sum, once the turn has lasted a quarter of a second; a quicker file draws only its own bar.
// Every redraw there clears the rest of the line. The clock moves only when a step says so.
TEST(CliProgress, ASlowFileRedrawsItsBarOnATerminalAsItsBytesArrive) {
  struct Step {
    int ms;  // the clock at this call
    std::function<void(cliProgress&)> call;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string out;
  };
  const auto file = [](int i, int n) { return [=](cliProgress& p) { p.File(i, n, fileNamed("big.pak", false)); }; };
  const auto bytes = [](std::int64_t d, std::int64_t t) { return [=](cliProgress& p) { p.Bytes(d, t); }; };
  const auto received = [](std::int64_t d, std::int64_t t) { return [=](cliProgress& p) { p.TurnReceived(d, t); }; };
  const std::string fileLine = "  [1/1] big.pak\n";
  const std::string clear = "\x1b[K";
  const Case cases[] = {
      {"a quick file prints exactly its line and its bar",
       {{0, file(1, 1)}, {100, received(512, 1024)}, {240, received(900, 1024)}, {240, bytes(1024, 1024)}},
       fileLine + "\r  [" + kFull34 + "] 100.0%  1.0 KB / 1.0 KB" + clear + "\n"},
      {"a slow file redraws forward only, and its own bar ends the line",
       {{0, file(1, 1)},
        {100, received(100, 1000)},
        {300, received(300, 1000)},
        {400, received(200, 1000)},
        {450, received(500, 1000)},
        {500, bytes(1000, 1000)}},
       fileLine + "\r  [" + std::string(10, '#') + std::string(24, '-') + "]  30.0%  300 B / 1000 B" + clear + "\r  [" +
           std::string(17, '#') + std::string(17, '-') + "]  50.0%  500 B / 1000 B" + clear + "\r  [" + kFull34 +
           "] 100.0%  1000 B / 1000 B" + clear + "\n"},
      // What downloads ahead of it is not this file's: the line shows the installed sum and
      // this file's own bytes, and the installed sum is what the next bar says.
      {"the second file's bytes count on top of the first file's installed sum",
       {{0, file(1, 2)},
        {300, bytes(400, 1000)},
        {300, file(2, 2)},
        {600, received(100, 1000)},
        {700, bytes(1000, 1000)}},
       "  [1/2] big.pak\n\r  [" + std::string(13, '#') + std::string(21, '-') + "]  40.0%  400 B / 1000 B" + clear +
           "\n  [2/2] big.pak\n\r  [" + std::string(17, '#') + std::string(17, '-') + "]  50.0%  500 B / 1000 B" +
           clear + "\r  [" + kFull34 + "] 100.0%  1000 B / 1000 B" + clear + "\n"},
      {"nothing outside a file's turn",
       {{0, received(100, 1000)}, {0, file(1, 1)}, {300, bytes(1000, 1000)}, {900, received(1000, 1000)}},
       fileLine + "\r  [" + kFull34 + "] 100.0%  1000 B / 1000 B" + clear + "\n"},
      {"the full bar is only the installed file's, and nothing without a total",
       {{0, file(1, 1)}, {300, received(5000, 0)}, {300, received(1000, 1000)}, {300, received(5000, 1000)}},
       fileLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured out, err;
    consoleOutput console(out.file(), err.file(), [] { return std::optional<int>(80); });
    std::chrono::steady_clock::time_point now{};
    cliProgress progress(console, [&] { return now; });
    for (const Step& step : c.steps) {
      now = std::chrono::steady_clock::time_point(std::chrono::milliseconds(step.ms));
      step.call(progress);
    }
    EXPECT_EQ(out.text(), c.out);
    EXPECT_EQ(err.text(), "");
  }
}

// Into a file or a pipe only the lines of the calls themselves are written: no redraw while a
// file arrives, however long it takes, and no terminal control.
TEST(CliProgress, OutsideATerminalASlowFileWritesOnlyItsInstalledBar) {
  Captured out, err;
  consoleOutput console(out.file(), err.file(), [] { return std::optional<int>(); });
  std::chrono::steady_clock::time_point now{};
  cliProgress progress(console, [&] { return now; });
  progress.File(1, 1, fileNamed("big.pak", false));
  for (int ms = 300; ms < 3000; ms += 100) {
    now = std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
    progress.TurnReceived(ms / 3, 1000);
  }
  progress.Bytes(1000, 1000);
  EXPECT_EQ(out.text(), "  [1/1] big.pak\n\r  [" + kFull34 + "] 100.0%  1000 B / 1000 B\n");
}

// The line stays shorter than the terminal is wide, so that a redraw never wraps into a row
// of its own: fewer cells, then no bar, then a cut.
TEST(CliProgress, TheBarFitsTheTerminal) {
  struct Case {
    std::optional<int> columns;
    std::int64_t shown, total;
    std::string line;
  };
  const std::string wide = "  [" + std::string(17, '#') + std::string(17, '-') + "]  50.0%  48.0 MB / 96.0 MB";
  const Case cases[] = {
      {std::nullopt, 48 << 20, 96 << 20, wide},
      {200, 48 << 20, 96 << 20, wide},
      {static_cast<int>(wide.size()) + 1, 48 << 20, 96 << 20, wide},
      // One column less: one cell less.
      {static_cast<int>(wide.size()), 48 << 20, 96 << 20,
       "  [" + std::string(16, '#') + std::string(17, '-') + "]  50.0%  48.0 MB / 96.0 MB"},
      {50, 48 << 20, 96 << 20, "  [" + std::string(9, '#') + std::string(10, '-') + "]  50.0%  48.0 MB / 96.0 MB"},
      {50, 96 << 20, 96 << 20, "  [" + std::string(19, '#') + "] 100.0%  96.0 MB / 96.0 MB"},
      {40, 48 << 20, 96 << 20, "  [" + std::string(4, '#') + std::string(5, '-') + "]  50.0%  48.0 MB / 96.0 MB"},
      {39, 48 << 20, 96 << 20, "  [" + std::string(4, '#') + std::string(4, '-') + "]  50.0%  48.0 MB / 96.0 MB"},
      // Fewer than 8 cells: no bar.
      {38, 48 << 20, 96 << 20, "   50.0%  48.0 MB / 96.0 MB"},
      {20, 48 << 20, 96 << 20, "   50.0%  48.0 MB /"},
      {1, 48 << 20, 96 << 20, ""},
      {0, 48 << 20, 96 << 20, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns ? std::to_string(*c.columns) : "no terminal");
    const std::string line = renderBar(c.shown, c.total, 34, c.columns);
    EXPECT_EQ(line, c.line);
    if (c.columns) {
      EXPECT_LT(static_cast<int>(line.size()), std::max(*c.columns, 1));
    }
  }
}

// A redraw that gets shorter ("9.9 MB" after "10.0 MB", a narrower window) clears what the
// longer one left; the width is asked at every redraw.
TEST(CliProgress, EveryRedrawOnATerminalClearsTheRestAndFollowsItsWidth) {
  Captured out, err;
  int columns = 80;
  consoleOutput console(out.file(), err.file(), [&] { return std::optional<int>(columns); });
  cliProgress progress(console);
  progress.Bytes(10 << 20, 20 << 20);
  columns = 30;
  progress.Bytes(15 << 20, 20 << 20);
  EXPECT_EQ(out.text(), "\r  [" + std::string(17, '#') + std::string(17, '-') + "]  50.0%  10.0 MB / 20.0 MB\x1b[K" +
                            "\r   75.0%  15.0 MB / 20.0 MB\x1b[K");
}

TEST(CliProgress, RemembersTheLastStage) {
  Captured out, err;
  consoleOutput console(out.file(), err.file());
  cliProgress progress(console);
  EXPECT_EQ(progress.lastStage(), "");
  progress.Stage(core::Stage::Checking);
  progress.Stage(core::Stage::Downloading);
  EXPECT_EQ(progress.lastStage(), "downloading");
}

TEST(CliProgress, LinesFromManyThreadsStayWholeAndOutsideTheBar) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  constexpr int kBars = 2000;
  Captured out, err;
  consoleOutput console(out.file(), err.file());
  cliProgress progress(console);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&progress, t] {
        for (int i = 0; i < kLines; ++i) {
          progress.Message("worker " + std::to_string(t) + " line " + std::to_string(i) + " of a long message text");
        }
      });
    }
    for (int i = 0; i <= kBars; ++i) progress.Bytes(i, kBars);
  }

  const std::regex message("  worker ([0-9]) line ([0-9]+) of a long message text");
  const std::regex bar("  \\[[#-]{34}\\] [ 0-9.]{5}%  [0-9.]+ [KMGT]?B / [0-9.]+ [KMGT]?B");
  std::set<std::pair<int, int>> seen;
  const std::string text = out.text();
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    std::smatch m;
    if (std::regex_match(line, m, message)) {
      EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << "twice: " << line;
      continue;
    }
    // Otherwise the line holds only redraws of the bar, each one whole.
    ASSERT_TRUE(line.starts_with('\r')) << "neither a whole message nor bars: " << line.substr(0, 200);
    std::size_t from = 1;
    for (std::size_t cr; from <= line.size(); from = cr + 1) {
      cr = line.find('\r', from);
      if (cr == std::string::npos) cr = line.size();
      const std::string draw = line.substr(from, cr - from);
      EXPECT_TRUE(std::regex_match(draw, bar)) << "a broken bar: " << draw;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace vy::app
