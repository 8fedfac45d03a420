// Test-only: runs a built command-line tool as its own process with standard input from
// /dev/null and both output streams captured. Thread-compatible (uses files in a folder).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace vy::test {

struct ToolRun {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out, err;
  // The program's own peak resident memory; only runMeasured knows it (-1 otherwise). The
  // rusage of a child spawned straight from a test is no measure: it shares the test's address
  // space until its exec, and the kernel then counts the test's peak as the child's.
  long maxRssKiB = -1;
};

// exe with args and exactly the environment env; the streams pass through files in scratch.
inline ToolRun runProgram(const std::string& exe, std::vector<std::string> args, const TempDir& scratch,
                          std::vector<std::string> env) {
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outPath = scratch / "tool-stdout.txt", errPath = scratch / "tool-stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  ToolRun r;
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    r.err = "spawn failed";
    return r;
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

// As runProgram, through the peak-memory wrapper (tests/support/peak_memory), which measures
// the program's own peak; maxRssKiB stays -1 and err says so when the wrapper reported nothing.
inline ToolRun runMeasured(const std::string& wrapper, const std::string& exe, std::vector<std::string> args,
                           const TempDir& scratch, std::vector<std::string> env) {
  const std::string report = scratch / "tool-peak.txt";
  std::error_code ec;
  std::filesystem::remove(report, ec);
  args.insert(args.begin(), {report, exe});
  ToolRun r = runProgram(wrapper, std::move(args), scratch, std::move(env));
  long kib = -1;
  int status = -1;
  if (std::FILE* f = std::fopen(report.c_str(), "r")) {
    if (std::fscanf(f, "%ld %d", &kib, &status) != 2) kib = -1;
    std::fclose(f);
  }
  if (kib < 0) {
    r.err += "peak-memory reported nothing\n";
    return r;
  }
  r.maxRssKiB = kib;
  r.status = status;
  return r;
}

// exe with args and this process's environment, but with its cache folder in scratch, so that
// runs leave nothing in the user's home and no test sees another test's cache.
inline ToolRun runProgram(const std::string& exe, std::vector<std::string> args, const TempDir& scratch) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("XDG_CACHE_HOME=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("XDG_CACHE_HOME=" + (scratch / "cache"));
  return runProgram(exe, std::move(args), scratch, std::move(env));
}

}  // namespace vy::test
