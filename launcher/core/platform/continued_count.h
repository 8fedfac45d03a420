// How often the process has been continued after a stop (Ctrl-Z or SIGSTOP, then SIGCONT).
// A stop holds every thread, so a transfer that spanned one may have been given up as
// stalled or dropped by its server through no fault of the link; callers compare the count
// before and after such work to tell. Thread-safe; the counting starts with the first call.
#pragma once

#include <cstdint>

namespace vy::core {

// The SIGCONTs received since the first call (which installs the counting handler unless
// SIGCONT has a handler or is ignored already; then the count stays 0).
[[nodiscard]] std::uint64_t continuedCount();

}  // namespace vy::core
