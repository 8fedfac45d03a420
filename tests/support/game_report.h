// Test-only: what the stand-in game program (tests/support/fake_game) reported about its
// start, read back once it has appeared. Not thread-safe (tests run one at a time).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vy::test {

struct GameReport {
  std::string program;  // argv[0]
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::string> tokens;  // every VY_LAUNCH_TOKEN entry of its environment
  std::string stdinKind;            // "null", "other" or "closed"
  std::vector<std::string> fds;     // "<number> <target>" beyond 0 to 2
};

inline GameReport parseGameReport(const std::string& bytes) {
  GameReport r;
  std::size_t start = 0;
  for (std::size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1) {
    const std::string entry = bytes.substr(start, nul - start);
    const std::size_t eq = entry.find('=');
    const std::string key = entry.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
    if (key == "program") r.program = value;
    if (key == "arg") r.args.push_back(value);
    if (key == "cwd") r.cwd = value;
    if (key == "token") r.tokens.push_back(value);
    if (key == "stdin") r.stdinKind = value;
    if (key == "fd") r.fds.push_back(value);
  }
  return r;
}

// The report at path once it exists; none after a generous wait (the program never got there).
inline std::optional<GameReport> awaitGameReport(const std::filesystem::path& path,
                                                 std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return parseGameReport(readFile(path));
}

}  // namespace vy::test
