// Runs the built vy-release-sign (VY_RELEASE_SIGN_EXE, set by the test target) as a separate
// process, the way operators use it, its standard streams captured in files of a temporary
// folder. Not thread-safe (the capture files are shared per folder).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace vy::sign {

using test::ToolRun;

// The built vy-release-sign with args; its streams pass through files in dir.
inline ToolRun runTool(const test::TempDir& dir, std::vector<std::string> args) {
  return test::runProgram(VY_RELEASE_SIGN_EXE, std::move(args), dir);
}

}  // namespace vy::sign
