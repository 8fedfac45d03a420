// The operating-system effects that tests must be able to replace: the time, pausing, secure
// random bytes, the running executable's path, starting programs and the process's variables. Code that needs one takes
// an Environment&; the real one is a stateless singleton, safe to use from any thread. A replacement must be safe from
// every thread that its user calls it from.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/process.h"

namespace vy::core {

class Environment {
 public:
  virtual ~Environment() = default;

  // The current time in UTC.
  [[nodiscard]] virtual std::chrono::system_clock::time_point now() = 0;
  // Waits for d, or until stop is requested, whichever comes first; a stop requested before
  // the call makes it return at once.
  virtual void pause(std::chrono::milliseconds d, std::stop_token stop) = 0;
  // Fills out from the operating system's cryptographically secure source.
  [[nodiscard]] virtual Status secureRandom(std::span<std::uint8_t> out) = 0;
  // The running executable's path as reported at start (absolute, links resolved); empty
  // when the system reports none.
  [[nodiscard]] virtual std::string executable() = 0;
  // The same path with its links kept (osReportedExecutable): what a restart starts. An
  // environment that knows no other spelling gives executable().
  [[nodiscard]] virtual std::string reportedExecutable() { return executable(); }
  // Starts a program and waits for its exit status; see process.h.
  [[nodiscard]] virtual Result<int> runAndWait(const ProcessSpec& spec) = 0;
  // Starts a program that runs on by itself; see process.h.
  [[nodiscard]] virtual Status startDetached(const ProcessSpec& spec) = 0;
  // The value of the environment variable name, empty when set to nothing; nullopt when it is
  // not set. An environment that replaces nothing here reads the process's own.
  [[nodiscard]] virtual std::optional<std::string> variable(const std::string& name);
  // The bytes an unprivileged writer may still put on the file system that holds path.
  [[nodiscard]] virtual Result<std::int64_t> freeBytes(const std::string& path);
};

// The real operating system.
[[nodiscard]] Environment& realEnvironment();

}  // namespace vy::core
