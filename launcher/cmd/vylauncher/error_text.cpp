#include "launcher/cmd/vylauncher/error_text.h"

#include <array>

#include "launcher/core/errors/kinds.h"

namespace vy::app {

namespace {

constexpr const char* kUnverified =
    "The update could not be verified as genuine and was refused.\nThis can mean your connection is being "
    "intercepted \u2014 do not continue on an untrusted network.";

struct KindText {
  const core::Error* kind;
  const char* text;
  ExitStatus status;
};

// First match wins: an error that carries several kinds is reported by the earliest row.
const std::array<KindText, 12>& kindTexts() {
  static const std::array<KindText, 12> rows{{
      {&core::ErrTampered, "Your client has been modified and cannot be launched.\nRun an update to repair it.",
       kExitUnusableFolder},
      {&core::ErrTooManyForeign,
       "The game folder holds many programs or files that are not part of the game, so nothing was moved or "
       "deleted.\nThe game needs a folder of its own: put the launcher in an empty folder and start it there.",
       kExitUnusableFolder},
      {&core::ErrNotInstall,
       "This folder was not prepared as the game's folder, so nothing was changed in it.\nStart the launcher "
       "again; it installs the game into a folder of its own.",
       kExitUnusableFolder},
      {&core::ErrForeignFiles,
       "Files that are not part of the game were added to its folder, so it was not started.\nRun an update: it "
       "moves them to the .vylauncher\\quarantine folder.",
       kExitUnusableFolder},
      {&core::ErrBadSignature, kUnverified, kExitRefusedRelease},
      {&core::ErrUntrustedKey, kUnverified, kExitRefusedRelease},
      {&core::ErrNoSignature, kUnverified, kExitRefusedRelease},
      {&core::ErrRevokedKey,
       "The update was signed by a key that the realm's operators have revoked, and was refused.\nThis can mean "
       "your connection is being intercepted \u2014 do not continue on an untrusted network.",
       kExitRefusedRelease},
      {&core::ErrDowngrade, "The server offered an older release than you already have; it was refused as a downgrade.",
       kExitRefusedRelease},
      {&core::ErrLauncherTooOld, "This launcher is out of date. Please download the current launcher to continue.",
       kExitLauncherTooOld},
      {&core::ErrWrongChannel, "The server's release is for a different client than this launcher expects.",
       kExitFailure},
      {&core::ErrFolderBusy,
       "Another launcher is updating or starting the game in this folder, and it did not finish in time.\nWait "
       "for it to finish or close it, then try again.",
       kExitFailure},
  }};
  return rows;
}

const KindText* rowFor(const core::Error& err) {
  for (const auto& row : kindTexts()) {
    if (core::is(err, *row.kind)) return &row;
  }
  return nullptr;
}

}  // namespace

std::string reportErrText(const core::Error& err) {
  const KindText* row = rowFor(err);
  return row != nullptr ? row->text : "Error: " + err.text();
}

ExitStatus exitCodeFor(const core::Error& err) {
  const KindText* row = rowFor(err);
  return row != nullptr ? row->status : kExitFailure;
}

}  // namespace vy::app
