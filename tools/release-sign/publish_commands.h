// The manifest, publish and nginx-config subcommands of vy-release-sign: option parsing,
// messages and exit statuses (0 done, 1 failed, 2 bad usage). args[0] is the subcommand.
#pragma once

#include <string>
#include <vector>

namespace vy::sign {

[[nodiscard]] int manifestCommand(const std::vector<std::string>& args);
[[nodiscard]] int publishCommand(const std::vector<std::string>& args);
[[nodiscard]] int nginxConfigCommand(const std::vector<std::string>& args);

}  // namespace vy::sign
