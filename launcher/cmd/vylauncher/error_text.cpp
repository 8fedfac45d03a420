#include "launcher/cmd/vylauncher/error_text.h"

#include "launcher/core/errors/kinds.h"

namespace vy::app {

using core::is;

std::string reportErrText(const core::Error& err) {
  if (is(err, core::ErrTampered)) {
    return "Your client has been modified and cannot be launched.\nRun an update to repair it.";
  }
  if (is(err, core::ErrTooManyForeign)) {
    return "The game folder holds many programs or files that are not part of the game, so nothing was moved or "
           "deleted.\nThe game needs a folder of its own: put the launcher in an empty folder and start it there.";
  }
  if (is(err, core::ErrNotInstall)) {
    return "This folder was not prepared as the game's folder, so nothing was changed in it.\nStart the launcher "
           "again; it installs the game into a folder of its own.";
  }
  if (is(err, core::ErrForeignFiles)) {
    return "Files that are not part of the game were added to its folder, so it was not started.\nRun an update: it "
           "moves them to the .vylauncher\\quarantine folder.";
  }
  if (is(err, core::ErrBadSignature) || is(err, core::ErrUntrustedKey) || is(err, core::ErrNoSignature)) {
    return "The update could not be verified as genuine and was refused.\nThis can mean your connection is being "
           "intercepted \u2014 do not continue on an untrusted network.";
  }
  if (is(err, core::ErrDowngrade)) {
    return "The server offered an older release than you already have; it was refused as a downgrade.";
  }
  if (is(err, core::ErrLauncherTooOld)) {
    return "This launcher is out of date. Please download the current launcher to continue.";
  }
  if (is(err, core::ErrWrongChannel)) {
    return "The server's release is for a different client than this launcher expects.";
  }
  return "Error: " + err.text();
}

int exitCodeFor(const core::Error& err) {
  if (is(err, core::ErrTampered) || is(err, core::ErrForeignFiles) || is(err, core::ErrTooManyForeign) ||
      is(err, core::ErrNotInstall)) {
    return 4;
  }
  if (is(err, core::ErrBadSignature) || is(err, core::ErrUntrustedKey) || is(err, core::ErrNoSignature) ||
      is(err, core::ErrDowngrade)) {
    return 6;
  }
  if (is(err, core::ErrLauncherTooOld)) return 7;
  return 1;
}

}  // namespace vy::app
