#include "launcher/cmd/vylauncher/cli/cli_progress.h"

#include <gtest/gtest.h>

#include <functional>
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
      {"stage", [](cliProgress& p) { p.Stage("checking"); }, "\n== checking ==\n"},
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
      {"first bar", [](cliProgress& p) { p.Bytes(0, 1000); }, "\r  [" + kEmpty34 + "]   0.0%  0 B / 1000 B"},
      {"last bar ends its line", [](cliProgress& p) { p.Bytes(1000, 1000); },
       "\r  [" + kFull34 + "] 100.0%  1000 B / 1000 B\n"},
      // 1/3 of 34 cells is 11.33: truncated, not rounded.
      {"partial bar", [](cliProgress& p) { p.Bytes(1024, 3072); },
       "\r  [" + std::string(11, '#') + std::string(23, '-') + "]  33.3%  1.0 KB / 3.0 KB"},
      {"no total, no bar", [](cliProgress& p) { p.Bytes(0, 0); }, ""},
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

TEST(CliProgress, RemembersTheLastStage) {
  Captured out, err;
  consoleOutput console(out.file(), err.file());
  cliProgress progress(console);
  EXPECT_EQ(progress.lastStage(), "");
  progress.Stage("checking");
  progress.Stage("downloading");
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
