// Times MergeIni on a synthetic player's file (sections of settings) against defaults that
// hold further settings for the first few of those sections, all of which must be added.
// Prints the sizes, the median time and a digest of the output, so that two builds can be
// compared on the same input; asserts nothing. Single-threaded.
// Usage: ini_merge_bench [sections=200] [settings per section=250] [added=40000]
//                        [sections that get the added settings=all] [rounds=3]
// The defaults (200 sections of 250 settings, 40,000 added over all of them) make a player's
// file of 1.8 MiB.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launcher/core/safety/ini.h"

namespace {

using Clock = std::chrono::steady_clock;

int argOr(int argc, char** argv, int i, int fallback) { return i < argc ? std::atoi(argv[i]) : fallback; }

std::uint64_t fnv1a(const std::string& s) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const int sections = argOr(argc, argv, 1, 200);
  const int settings = argOr(argc, argv, 2, 250);
  const int added = argOr(argc, argv, 3, 40000);
  const int target = std::clamp(argOr(argc, argv, 4, sections), 1, std::max(1, sections));
  const int rounds = std::max(1, argOr(argc, argv, 5, 3));

  std::string player;
  std::string defaults;
  for (int s = 0; s < sections; ++s) {
    player += fmt::format("[Section{:04}]\n", s);
    for (int k = 0; k < settings; ++k) player += fmt::format("Setting{:05} = value of setting {:05}\n", k, k);
    player += "\n";
  }
  // Added settings in the defaults' own section order, a comment above each.
  for (int s = 0; s < target; ++s) {
    defaults += fmt::format("[section{:04}]\n", s);
    const int here = added / target + (s < added % target ? 1 : 0);
    for (int k = 0; k < here; ++k) defaults += fmt::format("; added {:05}\nadded{:05}=default {:05}\n", k, k, k);
  }

  std::vector<double> times;
  vy::core::IniMerge merged;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    merged = vy::core::MergeIni(player, defaults);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  fmt::print("player {} bytes, defaults {} bytes, {} settings added, output {} bytes, digest {:016x}\n", player.size(),
             defaults.size(), merged.Labels.size(), merged.Bytes.size(), fnv1a(merged.Bytes));
  fmt::print("MergeIni: median {:.3f} s of {} (min {:.3f} s, max {:.3f} s)\n", times[times.size() / 2], rounds,
             times.front(), times.back());
  return 0;
}
