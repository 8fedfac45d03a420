// Starting programs: run one and wait for its exit status, or start one that runs on by itself.
// Thread-safe: both calls may run on any thread, also at the same time; each waits only for its
// own child. The environment is read at the call, so setenv on another thread must not race it.
#pragma once

#include <string>
#include <vector>

#include "launcher/core/errors/error.h"

namespace vy::core {

// What to start. The child gets:
// - Program as the file to run and as argv[0], then Args. Program is a path, not looked up in
//   PATH; a relative one is taken from the caller's working directory, whatever Dir says.
// - Dir as its working directory; empty keeps the caller's.
// - The caller's environment plus ExtraEnv ("NAME=value"); an entry replaces a variable of the
//   same name, and a later entry an earlier one.
// - Standard input from the null device (the caller's own when InheritStdin is set), standard
//   output and error the caller's, and no other descriptor; signal dispositions at their
//   defaults and no signal blocked.
struct ProcessSpec {
  std::string Program;
  std::vector<std::string> Args;
  std::string Dir;
  std::vector<std::string> ExtraEnv;
  // For a child that stands in for the caller and may talk to its user.
  bool InheritStdin = false;
};

// Starts the program and waits for it. The exit status (0 to 255), or -1 when a signal ended
// it; a caller that exits with -1 is reported by the system as 255.
// Errors name what failed without a verb, which the caller adds ("start <exe>: ..."):
// "<program>: <strerror>" when the program cannot be run, "working folder <dir>: <strerror>"
// when the working directory cannot be entered (both keep errno, so isNotExist holds for a
// missing one), "wait for <program>: <strerror>" when waiting fails.
[[nodiscard]] Result<int> runAndWait(const ProcessSpec& spec);

// Starts the program and lets it run on: the call returns once the program runs, and the
// program keeps running after the caller exits. It stays the caller's child until then, and a
// background thread reaps it when it ends, so it never stays a zombie of a caller that runs on.
// Errors as for runAndWait; on error nothing was started.
[[nodiscard]] Status startDetached(const ProcessSpec& spec);

}  // namespace vy::core
