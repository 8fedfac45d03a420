// Recognises the launcher's own running executable among the game folder's files, by the
// path that the environment reports. Thread-safe when the environment is.
#pragma once

#include <string>
#include <string_view>

#include "launcher/core/platform/environment.h"

namespace vy::core {

// The running executable's path, asked of the environment once, for testing many paths:
// an update tests every release file, and resolving each one's links costs a dozen system
// calls. Immutable after construction; safe to share between threads.
class runningExecutable {
 public:
  explicit runningExecutable(Environment& env);

  // Whether path names the running executable (after cleaning and resolving links), without
  // regard to letter case. A path whose final element is no link and differs from the
  // executable's name in more than letter case is answered without resolving anything.
  [[nodiscard]] bool matches(std::string_view path) const;
  // Whether a path whose final element is name, and no link, may name the running executable:
  // false rules it out without looking at the path at all.
  [[nodiscard]] bool mayBeNamed(std::string_view name) const;

 private:
  std::string folded_;  // the executable's path, case-folded; empty when there is none
  std::string name_;    // its final element, case-folded
};

// runningExecutable(env).matches(path).
[[nodiscard]] bool isRunningExecutable(std::string_view path, Environment& env);

}  // namespace vy::core
