// The exit statuses of the console and of start-up, in one place. A plain enumeration, so
// that a status reads as the number a script tests; after a hand-off the process ends with
// the copy's own status instead, whatever it is.
#pragma once

namespace vy::app {

enum ExitStatus : int {
  kExitSuccess = 0,  // also "check" with an update available, and "play" after a restart
  kExitFailure = 1,  // a failed command without a status of its own, or a failed restart
  kExitUnknownCommand = 2,
  kExitCannotStart = 3,     // no trust store, no engine, or a failed start-up
  kExitUnusableFolder = 4,  // differing critical files, or a folder that may not be used
  kExitLaunchFailed = 5,
  kExitRefusedRelease = 6,  // a release that fails its signature, or a downgrade
  kExitLauncherTooOld = 7,
};

}  // namespace vy::app
