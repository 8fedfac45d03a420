// Runs the built vy-release-sign (VY_RELEASE_SIGN_EXE, set by the test target) as a separate
// process, the way operators use it, its standard streams captured in files of a temporary
// folder. Not thread-safe (the capture files are shared per folder).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace vy::sign {

struct ToolRun {
  int status = -1;
  std::string out, err;
};

inline ToolRun runTool(const test::TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), VY_RELEASE_SIGN_EXE);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outPath = dir / "stdout.txt", errPath = dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  ToolRun r;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    r.err = "spawn failed";
    return r;
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = test::readFile(outPath);
  r.err = test::readFile(errPath);
  return r;
}

}  // namespace vy::sign
