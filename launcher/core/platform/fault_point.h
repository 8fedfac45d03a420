// Numbered crash points before every mutating file operation, for the crash-consistency test
// build (-DVY_FAULT_POINTS=ON, refused for a release build). There the process counts the
// points it passes, and a test that names point k in VY_FAULT_KILL_AT has it killed with
// SIGKILL right before operation k: no destructor, no flush, as a crash would stop it.
// VY_FAULT_LOG names a file that gets one line "<k> <operation> <path>" for every point
// passed. VY_FAULT_SIGNAL_AT=k raises the signal VY_FAULT_SIGNAL (default SIGINT) in the thread
// that passes point k and goes on, as an operator's Ctrl-C at that moment would. Each process
// counts its own points from 1. In every other build the calls are
// empty and compile to nothing. Thread-safe: the count is one atomic.
#pragma once

#include <string_view>

namespace vy::core {

enum class FileOp { Create, Write, Flush, Rename, Remove, Chmod, Mkdir };

// The point before op on path, or on name inside the folder path when name is given.
#ifdef VY_FAULT_POINTS
void faultPoint(FileOp op, std::string_view path, std::string_view name = {});
#else
inline void faultPoint(FileOp, std::string_view, std::string_view = {}) {}
#endif

}  // namespace vy::core
