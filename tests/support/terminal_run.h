// Test-only: runs a built program on a pseudo-terminal of a given size, as a player's terminal
// window would, and gives back everything it wrote there (standard output and error share the
// terminal) and its exit status. Use from one thread.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <poll.h>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vy::test {

struct TerminalRun {
  int status = -1;        // the exit status, or 128 + the signal that ended it
  bool signaled = false;  // a signal ended it
  std::string text;       // what the terminal received, control sequences and all
};

// Told what the terminal has received so far, after each piece; gives what the player types
// now (nothing: "").
using TerminalKeys = std::function<std::string(const std::string& received)>;

// exe with args and exactly env, on a terminal of columns × rows; killed after limit. Keys
// typed reach the program as from a keyboard: "\x03" is Ctrl-C for the foreground processes.
inline TerminalRun runInTerminal(const std::string& exe, std::vector<std::string> args, std::vector<std::string> env,
                                 int columns, TerminalKeys keys = {}, int rows = 20,
                                 std::chrono::seconds limit = std::chrono::seconds(60)) {
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  int master = -1;
  TerminalRun r;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return r;
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    struct pollfd p {
      master, POLLIN, 0
    };
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once every holder of the terminal's other side is gone
    r.text.append(buf, static_cast<std::size_t>(n));
    if (keys) {
      const std::string typed = keys(r.text);
      if (!typed.empty()) (void)!::write(master, typed.data(), typed.size());
    }
  }
  ::close(master);
  int ws2 = 0;
  while (::waitpid(pid, &ws2, 0) < 0 && errno == EINTR) {
  }
  r.signaled = WIFSIGNALED(ws2);
  r.status = WIFEXITED(ws2) ? WEXITSTATUS(ws2) : 128 + WTERMSIG(ws2);
  return r;
}

}  // namespace vy::test
