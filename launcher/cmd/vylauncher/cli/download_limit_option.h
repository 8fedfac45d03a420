// The console's one option after the command word: "--download-limit=RATE" or
// "--download-limit RATE" (RATE as parseRate reads it: 2M, 500K, 2000000, off) limits this
// run's downloads, over the launcher's saved setting. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vy::app {

struct downloadLimitOption {
  std::optional<std::int64_t> rate;  // bytes a second, 0: none; nothing when not given
  std::optional<std::string> error;  // the option was given with no rate it could read
};

// args as the console gets them: the command word first.
[[nodiscard]] downloadLimitOption downloadLimitOf(const std::vector<std::string>& args);

}  // namespace vy::app
