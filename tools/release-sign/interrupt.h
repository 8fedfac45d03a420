// Stopping the tool cleanly on SIGINT and SIGTERM: the first signal sets a flag that transfers,
// copy loops and the steps of a publish look at, so every step fails with ErrInterrupted, cleans
// up after itself (temporaries removed, multipart uploads aborted) and nothing new goes live. A
// second signal ends the process at once. Thread-safe.
#pragma once

#include "launcher/core/errors/error.h"

namespace vy::sign {

inline const core::Error ErrInterrupted = core::newKind("interrupted");

// The exit status of a run that a signal stopped, as shells report one.
inline constexpr int kInterruptedStatus = 130;

// Installs the handlers; once per process, before any worker starts.
void catchInterruptions();
[[nodiscard]] bool interrupted();
// Failure with ErrInterrupted once a signal came, else success.
[[nodiscard]] core::Status stopIfInterrupted();

}  // namespace vy::sign
