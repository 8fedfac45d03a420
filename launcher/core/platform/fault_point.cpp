#include "launcher/core/platform/fault_point.h"

#ifdef VY_FAULT_POINTS

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace vy::core {
namespace {

struct FaultSettings {
  std::uint64_t killAt = 0;  // 0: never
  std::uint64_t signalAt = 0;
  int signal = SIGINT;
  int log = -1;
};

// Read once, at the first point: the launcher never changes its own environment.
const FaultSettings& settings() {
  static const FaultSettings s = [] {
    FaultSettings out;
    if (const char* k = std::getenv("VY_FAULT_KILL_AT"); k != nullptr) {
      std::from_chars(k, k + std::strlen(k), out.killAt);
    }
    if (const char* k = std::getenv("VY_FAULT_SIGNAL_AT"); k != nullptr) {
      std::from_chars(k, k + std::strlen(k), out.signalAt);
    }
    if (const char* sig = std::getenv("VY_FAULT_SIGNAL"); sig != nullptr) {
      std::from_chars(sig, sig + std::strlen(sig), out.signal);
    }
    if (const char* log = std::getenv("VY_FAULT_LOG"); log != nullptr && *log != '\0') {
      out.log = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    return out;
  }();
  return s;
}

std::atomic<std::uint64_t> passed{0};

const char* nameOf(FileOp op) {
  switch (op) {
    case FileOp::Create:
      return "create";
    case FileOp::Write:
      return "write";
    case FileOp::Flush:
      return "flush";
    case FileOp::Rename:
      return "rename";
    case FileOp::Remove:
      return "remove";
    case FileOp::Chmod:
      return "chmod";
    case FileOp::Mkdir:
      return "mkdir";
  }
  return "?";
}

}  // namespace

void faultPoint(FileOp op, std::string_view path, std::string_view name) {
  const FaultSettings& s = settings();
  const std::uint64_t k = passed.fetch_add(1, std::memory_order_relaxed) + 1;
  if (s.log >= 0) {
    // One write per line: appends from several threads never interleave within a line.
    const std::string line = name.empty() ? fmt::format("{} {} {}\n", k, nameOf(op), path)
                                          : fmt::format("{} {} {}/{}\n", k, nameOf(op), path, name);
    (void)!::write(s.log, line.data(), line.size());
  }
  if (k == s.signalAt) ::raise(s.signal);
  if (k == s.killAt) {
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
  }
}

}  // namespace vy::core

#endif
