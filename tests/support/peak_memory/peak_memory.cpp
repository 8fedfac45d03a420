// peak-memory REPORT PROGRAM ARGS...: runs PROGRAM with ARGS, this process's environment and
// streams, waits for it and writes "<peak resident KiB> <status>" to the file REPORT, the
// status being the exit status or 128 + the signal that ended it; then exits with that status.
// This process is small and forks (never vfork): the child's address space before its exec is
// a copy of this one, so the peak the kernel reports for the child is the program's own.
// Failures of its own: a message on standard error and status 125.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: peak-memory REPORT PROGRAM [ARGS...]\n", stderr);
    return 125;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "peak-memory: fork: %s\n", std::strerror(errno));
    return 125;
  }
  if (pid == 0) {
    ::execv(argv[2], argv + 2);
    std::fprintf(stderr, "peak-memory: exec %s: %s\n", argv[2], std::strerror(errno));
    ::_exit(125);
  }
  int ws = 0;
  struct rusage usage {};
  while (::wait4(pid, &ws, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "peak-memory: wait: %s\n", std::strerror(errno));
      return 125;
    }
  }
  const int status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
#ifdef __APPLE__
  const long kib = usage.ru_maxrss / 1024;  // bytes on macOS, KiB on Linux
#else
  const long kib = usage.ru_maxrss;
#endif
  std::FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr || std::fprintf(report, "%ld %d\n", kib, status) < 0 || std::fclose(report) != 0) {
    std::fprintf(stderr, "peak-memory: write %s: %s\n", argv[1], std::strerror(errno));
    return 125;
  }
  return status;
}
