// A second launcher process in miniature, for tests of what two processes on one folder do.
//   lock-tool hold LOCK UNTIL: takes the lock on the file LOCK (waiting for it), prints "held",
//     and keeps it until the file UNTIL exists (at most a minute).
//   lock-tool accept STATE GO KEY SEQUENCE...: opens the state file STATE, prints "opened",
//     waits until the file GO exists (at most a minute), accepts each sequence for KEY in
//     turn and prints "highest <n>" with what the state then reports for KEY.
// Every line is flushed at once, so that a test can read it while the program runs. A
// failure prints its text to standard error and exits with status 1.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "launcher/core/platform/file_lock.h"
#include "launcher/core/release/state.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int failWith(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  return 1;
}

void awaitFile(const char* path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (::access(path, F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 4) {
    auto lock = vy::core::lockFile(argv[2]);
    if (!lock) return failWith(lock.error().text());
    say("held");
    awaitFile(argv[3]);
    return 0;
  }
  if (mode == "accept" && argc >= 6) {
    auto state = vy::core::OpenState(argv[2]);
    say("opened");
    awaitFile(argv[3]);
    const std::string key = argv[4];
    for (int i = 5; i < argc; ++i) {
      if (auto s = state->Accept(key, std::strtoull(argv[i], nullptr, 10)); !s) return failWith(s.error().text());
    }
    say("highest " + std::to_string(state->HighestAccepted(key)));
    return 0;
  }
  return failWith("usage: lock-tool hold LOCK UNTIL | lock-tool accept STATE GO KEY SEQUENCE...");
}
