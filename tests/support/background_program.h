// Test-only: a program that runs beside the test, for tests of two processes at once. Its
// standard output and error go to files that the test reads while it runs; standard input is
// the null device. The destructor kills and reaps a program still running. Use from one thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/tool_run.h"

extern char** environ;

namespace vy::test {

class BackgroundProgram {
 public:
  // exe with args and env (this process's environment when empty); the streams go to
  // outPath and errPath.
  BackgroundProgram(const std::string& exe, std::vector<std::string> args, std::string outPath, std::string errPath,
                    std::vector<std::string> env = {})
      : outPath_(std::move(outPath)), errPath_(std::move(errPath)) {
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
  }
  ~BackgroundProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)reap();
    }
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string out() const { return slurp(outPath_); }
  [[nodiscard]] std::string err() const { return slurp(errPath_); }

  // Waits until standard output holds text; false when the program ended first or limit passed.
  [[nodiscard]] bool awaitOut(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(text) != std::string::npos) return true;
      if (pid_ <= 0 || ::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return out().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // After wait(): whether a signal ended the program (rather than an exit with that status).
  [[nodiscard]] bool endedBySignal() const { return WIFSIGNALED(status_); }

  // Waits for the end; the status is 128 + the signal for a program that a signal ended.
  [[nodiscard]] ToolRun wait() {
    ToolRun r;
    r.status = reap();
    r.out = out();
    r.err = err();
    return r;
  }

 private:
  int reap() {
    if (pid_ > 0) {
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace vy::test
