// The `status` command of vy-release-sign: what is live on a target (a folder, a bucket or a
// public base URL) for each channel, the launcher content, the kept history, and with --check
// whether everything the live release needs is there. Stateless; thread-safe.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace vy::sign {

// The command line: args are those after the command word. Returns the exit status.
int statusCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace vy::sign
