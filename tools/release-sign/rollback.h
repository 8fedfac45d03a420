// The `rollback` command of vy-release-sign: makes an earlier release of a channel live again,
// from the history and objects already in the target (no old game folder needed). The old
// release is verified with the release key, given the next sequence (launchers refuse a lower
// one), signed again and published as a new release: files/ entries, history copy, live
// envelope. It refuses, writing nothing, when the release is not in the history or anything it
// needs was pruned. Stateless; thread-safe.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace vy::sign {

// The command line: args are those after the command word. Returns the exit status.
int rollbackCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace vy::sign
