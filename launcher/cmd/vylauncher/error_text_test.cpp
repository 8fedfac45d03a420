#include "launcher/cmd/vylauncher/error_text.h"

#include <gtest/gtest.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/envelope.h"

namespace vy::app {
namespace {

using namespace vy::core;

constexpr const char* kRefused =
    "The update could not be verified as genuine and was refused.\nThis can mean your connection is being "
    "intercepted \xe2\x80\x94 do not continue on an untrusted network.";

// What a release body of JSON null comes to: decoded as the empty envelope, refused unsigned.
Error nullEnvelopeError() {
  auto envelope = decodeEnvelope("null");
  if (!envelope) return envelope.error();
  return envelope->Verify(KeyMap{}).error();  // an empty key map trusts nothing
}

TEST(ErrorText, KindsDecideTextAndStatusThroughWrapping) {
  struct Case {
    const char* name;
    Error err;
    std::string text;
    int status;
  } cases[] = {
      {"tampered two layers deep", prefixed("launch", wrap(wrap(ErrTampered, "Game.exe"), "after update")),
       "Your client has been modified and cannot be launched.\nRun an update to repair it.", 4},
      {"too many foreign", wrap(ErrTooManyForeign, "21 files"),
       "The game folder holds many programs or files that are not part of the game, so nothing was moved or "
       "deleted.\nThe game needs a folder of its own: put the launcher in an empty folder and start it there.",
       4},
      {"not install", prefixed("quarantine", ErrNotInstall),
       "This folder was not prepared as the game's folder, so nothing was changed in it.\nStart the launcher "
       "again; it installs the game into a folder of its own.",
       4},
      {"foreign", ErrForeignFiles,
       "Files that are not part of the game were added to its folder, so it was not started.\nRun an update: it "
       "moves them to the .vylauncher\\quarantine folder.",
       4},
      {"bad signature", ErrBadSignature, kRefused, 6},
      {"untrusted key", wrapAs(ErrUntrustedKey, ErrUntrustedKey.text() + " (key_id \"abc\")"), kRefused, 6},
      {"no signature", ErrNoSignature, kRefused, 6},
      {"envelope body null", nullEnvelopeError(), kRefused, 6},
      {"revoked key", wrapAs(ErrRevokedKey, ErrRevokedKey.text() + " (key_id \"abc\")"),
       "The update was signed by a key that the realm's operators have revoked, and was refused.\nThis can mean "
       "your connection is being intercepted \xe2\x80\x94 do not continue on an untrusted network.",
       6},
      {"downgrade with numbers", wrap(ErrDowngrade, "sequence 4 < accepted 5"),
       "The server offered an older release than you already have; it was refused as a downgrade.", 6},
      {"content downgrade", prefixed("launcher content", wrap(ErrDowngrade, "content")),
       "The server offered an older release than you already have; it was refused as a downgrade.", 6},
      {"too old", wrap(ErrLauncherTooOld, "needs 3"),
       "This launcher is out of date. Please download the current launcher to continue.", 7},
      {"wrong channel has text but status 1", wrap(ErrWrongChannel, "x"),
       "The server's release is for a different client than this launcher expects.", 1},
      {"malformed falls through", wrap(ErrMalformedRelease, "no channel"),
       "Error: release document is malformed: no channel", 1},
      {"plain network failure", Error("fetch release: connection refused"), "Error: fetch release: connection refused",
       1},
      {"unreachable realm keeps the failure's own text",
       prefixed("fetch release", wrapAs(ErrUnreachable, "Get \"http://x/v1/c/release\": Connection refused")),
       "Error: fetch release: Get \"http://x/v1/c/release\": Connection refused", 1},
      {"no trusted keys falls through", ErrNoTrustedKeys,
       "Error: this launcher ships no trusted signing keys; it was not built for release", 1},
      {"a cancelled update falls through", ErrCancelled, "Error: the update was cancelled", 1},
      {"folder held by another launcher", prefixed("launch", wrap(ErrFolderBusy, "gave up after waiting 60 s")),
       "Another launcher is updating or starting the game in this folder, and it did not finish in time.\nWait for "
       "it to finish or close it, then try again.",
       1},
      // The first matching test decides, whatever else the chain holds.
      {"tampered wins over downgrade", *join({wrap(ErrDowngrade, "a"), wrap(ErrTampered, "b")}),
       "Your client has been modified and cannot be launched.\nRun an update to repair it.", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reportErrText(c.err), c.text);
    EXPECT_EQ(exitCodeFor(c.err), c.status);
  }
}

}  // namespace
}  // namespace vy::app
