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
  int status;
};

// First match wins: an error that carries several kinds is reported by the earliest row.
const std::array<KindText, 11>& kindTexts() {
  static const std::array<KindText, 11> rows{{
      {&core::ErrTampered, "Your client has been modified and cannot be launched.\nRun an update to repair it.", 4},
      {&core::ErrTooManyForeign,
       "The game folder holds many programs or files that are not part of the game, so nothing was moved or "
       "deleted.\nThe game needs a folder of its own: put the launcher in an empty folder and start it there.",
       4},
      {&core::ErrNotInstall,
       "This folder was not prepared as the game's folder, so nothing was changed in it.\nStart the launcher "
       "again; it installs the game into a folder of its own.",
       4},
      {&core::ErrForeignFiles,
       "Files that are not part of the game were added to its folder, so it was not started.\nRun an update: it "
       "moves them to the .vylauncher\\quarantine folder.",
       4},
      {&core::ErrBadSignature, kUnverified, 6},
      {&core::ErrUntrustedKey, kUnverified, 6},
      {&core::ErrNoSignature, kUnverified, 6},
      {&core::ErrDowngrade, "The server offered an older release than you already have; it was refused as a downgrade.",
       6},
      {&core::ErrLauncherTooOld, "This launcher is out of date. Please download the current launcher to continue.", 7},
      {&core::ErrWrongChannel, "The server's release is for a different client than this launcher expects.", 1},
      {&core::ErrFolderBusy,
       "Another launcher is updating or starting the game in this folder, and it did not finish in time.\nWait "
       "for it to finish or close it, then try again.",
       1},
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

int exitCodeFor(const core::Error& err) {
  const KindText* row = rowFor(err);
  return row != nullptr ? row->status : 1;
}

}  // namespace vy::app
