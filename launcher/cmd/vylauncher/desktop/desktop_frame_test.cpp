#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "launcher/cmd/vylauncher/desktop/desktop_progress.h"
#include "launcher/cmd/vylauncher/desktop/desktop_text.h"
#include "launcher/cmd/vylauncher/desktop/download_detail.h"
#include "launcher/cmd/vylauncher/desktop/failure_detail.h"
#include "launcher/cmd/vylauncher/desktop/frame_for.h"
#include "launcher/cmd/vylauncher/desktop/update_detail.h"
#include "launcher/core/errors/kinds.h"

namespace vy::app {
namespace {

TEST(DesktopFrame, MarqueeBlockGrowsInSlidesAndShrinksOut) {
  struct Case {
    int offset, x, width;
  };
  const Case cases[] = {{0, 42, 0},     {11, 42, 11},    {75, 42, 75},    {150, 42, 150},
                        {154, 46, 150}, {700, 592, 150}, {704, 596, 146}, {849, 741, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    desktopSnapshot s;
    s.marquee = true;
    s.percent = 60;  // ignored while the marquee runs
    const desktopFrame f = frameFor(c.offset, s);
    EXPECT_EQ(f.FillX, c.x);
    EXPECT_EQ(f.FillWidth, c.width);
    EXPECT_EQ(f.FillY, 581);
    EXPECT_EQ(f.FillHeight, 6);
  }
}

TEST(DesktopFrame, PercentIsClampedAndScaledBySeven) {
  struct Case {
    int percent, width;
  };
  const Case cases[] = {{-5, 0}, {0, 0}, {1, 7}, {57, 399}, {100, 700}, {101, 700}, {250, 700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    desktopSnapshot s;
    s.percent = c.percent;
    const desktopFrame f = frameFor(300, s);  // the offset matters only to the marquee
    EXPECT_EQ(f.FillX, 42);
    EXPECT_EQ(f.FillWidth, c.width);
  }
}

TEST(DesktopFrame, ButtonAndStatusColourFollowTheFirstFlagThatHolds) {
  struct Case {
    const char* name;
    bool ready, failed, busy;
    std::string text;
    bool enabled;
    rgba colour;
    bool launching = false;
    bool offline = false;
  };
  const Case cases[] = {
      {"idle", false, false, false, "PLAY", false, kNearWhite},
      {"updating", false, false, true, "UPDATING", false, kNearWhite},
      {"failed", false, true, false, "TRY AGAIN", true, kFailedRed},
      {"failed while busy", false, true, true, "TRY AGAIN", true, kFailedRed},
      {"ready", true, false, false, "ENTER THE REALM", true, kReadyGreen},
      {"ready over everything", true, true, true, "ENTER THE REALM", true, kReadyGreen},
      {"ready, the launch under way", true, false, false, "ENTER THE REALM", false, kReadyGreen, true},
      // The realm out of reach, the installed release offered.
      {"ready offline", true, false, false, "PLAY OFFLINE", true, kFailedRed, false, true},
      {"offline, the launch under way", true, false, false, "PLAY OFFLINE", false, kFailedRed, true, true},
      {"offline launch failed", false, true, false, "TRY AGAIN", true, kFailedRed, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktopSnapshot s;
    s.ready = c.ready;
    s.failed = c.failed;
    s.busy = c.busy;
    s.launching = c.launching;
    s.offline = c.offline;
    const desktopFrame f = frameFor(0, s);
    EXPECT_EQ(f.PrimaryText, c.text);
    EXPECT_EQ(f.PrimaryEnabled, c.enabled);
    EXPECT_EQ(f.StatusColour, c.colour);
  }
  EXPECT_EQ(kReadyGreen, (rgba{117, 220, 164, 255}));
  EXPECT_EQ(kFailedRed, (rgba{239, 120, 112, 255}));
  EXPECT_EQ(kNearWhite, (rgba{239, 242, 247, 255}));
}

TEST(DesktopFrame, StatusAndCardTextsInCapitalsDetailAndBodyAsTheyAre) {
  desktopSnapshot s;
  s.status = "Forging your update";
  s.detail = "Updating 1 of 3  \u2022  data/a.pak";
  s.newsLabel = "Realm news";
  s.newsTitle = "Fête d'hiver";
  s.newsBody = "Snow falls on the realm.";
  s.newsFooter = "latest realm news";
  const desktopFrame f = frameFor(0, s);
  EXPECT_EQ(f.Status, "FORGING YOUR UPDATE");
  EXPECT_EQ(f.Detail, "Updating 1 of 3  \u2022  data/a.pak");
  EXPECT_EQ(f.NewsLabel, "REALM NEWS");
  EXPECT_EQ(f.NewsTitle, "FÊTE D'HIVER");
  EXPECT_EQ(f.NewsBody, "Snow falls on the realm.");
  EXPECT_EQ(f.NewsFooter, "LATEST REALM NEWS");
}

TEST(DesktopText, UpperCaseMapsEachCharacterAndKeepsBrokenBytes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"macos-arm64", "MACOS-ARM64"},
      {"", ""},
      {"\u00e9t\u00e9 \u03b1\u03b2", "\u00c9T\u00c9 \u0391\u0392"},  // été αβ
      {"stra\u00dfe", "STRA\u00dfE"},                                // one code point for one
      {"a\xff"
       "b\xc3",
       "A\xff"
       "B\xc3"},  // not UTF-8: kept
      {"  \u2022  ", "  \u2022  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(upperCase(c.in), c.out);
  }
}

TEST(DesktopText, ReleaseNotesFooterCutsTheVersionAtAWholeCharacter) {
  struct Case {
    const char* name;
    std::string version, footer;
  };
  const Case cases[] = {
      {"long ascii", "1.2.3-release-candidate-7", "CLIENT BUILD  1.2.3-RELEASE-CA"},
      {"exactly 16", "1234567890abcdef", "CLIENT BUILD  1234567890ABCDEF"},
      {"short", "1.0", "CLIENT BUILD  1.0"},
      {"empty", "", "CLIENT BUILD  "},
      // "é" takes bytes 16 and 17: a cut at 16 bytes would keep half of it.
      {"two-byte across 16", "1.2.3-release-c\u00e9", "CLIENT BUILD  1.2.3-RELEASE-C"},
      {"two-byte ending at 16", "1.2.3-release-\u00e9x", "CLIENT BUILD  1.2.3-RELEASE-\u00c9"},
      // "•" takes bytes 15 to 17, the dragon bytes 14 to 17.
      {"three-byte across 16", "1.2.3-release-\u2022", "CLIENT BUILD  1.2.3-RELEASE-"},
      {"four-byte across 16", "1.2.3-release\U0001F409", "CLIENT BUILD  1.2.3-RELEASE"},
      {"broken byte counts alone",
       "1.2.3-release-c\xff"
       "de",
       "CLIENT BUILD  1.2.3-RELEASE-C\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(releaseNotesFooter(c.version), c.footer);
  }
}

TEST(DesktopText, StageLabels) {
  struct Case {
    core::Stage stage;
    std::string label;
  };
  const Case cases[] = {{core::Stage::Checking, "Checking the realm files"},
                        {core::Stage::Downloading, "Forging your update"},
                        {core::Stage::Verifying, "Preparing the final files"},
                        {core::Stage::Ready, "The realm is ready"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(core::stageName(c.stage));
    EXPECT_EQ(desktopStageLabel(c.stage), c.label);
  }
}

TEST(DesktopText, UpdateDetailJoinsItsPiecesInOrder) {
  struct Case {
    const char* name;
    bool upToDate;
    int updated;
    std::int64_t bytes, fetched;
    int quarantined;
    bool expired;
    std::string detail;
    updateKind kind = updateKind::Update;
    std::vector<std::string> paths = {};  // the plan's downloads
  };
  const std::int64_t big = 96 * 1024 * 1024, piecesOfIt = 6815744;  // 96.0 MB, 6.5 MB
  const Case cases[] = {
      {"up to date", true, 0, 0, 0, 0, false,
       "Your realm client is already up to date.  \u2022  game folder: /games/brimwal"},
      {"updated", false, 3, 1536, 1536, 0, false,
       "Updated 3 file(s)  \u2022  1.5 KB  \u2022  game folder: /games/brimwal"},
      {"everything", false, 1, 10, 10, 2, true,
       "Updated 1 file(s)  \u2022  10 B  \u2022  moved 2 file(s) that are not part of the game to "
       ".vylauncher\\quarantine  \u2022  this release is past its renewal date; the realm may be out of date"
       "  \u2022  game folder: /games/brimwal"},
      // What came over the network, where the folder held most of it or a file came twice.
      {"pieces of a changed file", false, 2, big, piecesOfIt, 0, false,
       "Updated 2 file(s)  \u2022  6.5 MB downloaded  \u2022  game folder: /games/brimwal"},
      {"renamed files, nothing fetched", false, 2, 4096, 0, 0, false,
       "Updated 2 file(s)  \u2022  nothing downloaded  \u2022  game folder: /games/brimwal"},
      {"a file that failed once and came again", false, 1, 1024, 1536, 0, false,
       "Updated 1 file(s)  \u2022  1.5 KB downloaded  \u2022  game folder: /games/brimwal"},
      // The repair says it ran and names what it replaced.
      {"repair found nothing", true, 0, 0, 0, 0, false,
       "Repair finished: every file matches the signed release.  \u2022  game folder: /games/brimwal",
       updateKind::Repair},
      {"repair of one piece",
       false,
       1,
       big,
       90112,
       0,
       false,
       "Repaired 1 file(s): data/big.pak  \u2022  88.0 KB downloaded  \u2022  game folder: /games/brimwal",
       updateKind::Repair,
       {"data/big.pak"}},
      {"repair of three",
       false,
       3,
       30,
       30,
       0,
       false,
       "Repaired 3 file(s): bin/game, a.pak, b.pak  \u2022  30 B  \u2022  game folder: /games/brimwal",
       updateKind::Repair,
       {"bin/game", "a.pak", "b.pak"}},
      {"repair of five",
       false,
       5,
       50,
       50,
       1,
       false,
       "Repaired 5 file(s): bin/game, a.pak, b.pak and 2 more  \u2022  50 B  \u2022  moved 1 file(s) that are not "
       "part of the game to .vylauncher\\quarantine  \u2022  game folder: /games/brimwal",
       updateKind::Repair,
       {"bin/game", "a.pak", "b.pak", "c.pak", "d.pak"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::EngineResult r;
    r.UpToDate = c.upToDate;
    r.Updated = c.updated;
    r.BytesMoved = c.bytes;
    r.BytesFetched = c.fetched;
    r.Quarantined.assign(static_cast<std::size_t>(c.quarantined), "x.exe");
    r.Expired = c.expired;
    r.Plan.emplace();
    for (const std::string& p : c.paths) r.Plan->Download.push_back(core::File{p, 10, ""});
    EXPECT_EQ(updateDetail(r, "/games/brimwal", c.kind), c.detail);
  }
}

// While files download, the line keeps what the plan saved in view.
TEST(DesktopText, FileDetailKeepsTheSaving) {
  struct Case {
    const char* name;
    fetchSaving saving;
    std::string detail;
  };
  const Case cases[] = {
      {"nothing saved", {}, "Updating 1 of 2  \u2022  data/big.pak"},
      {"pieces of a changed file",
       {6815744, 96 * 1024 * 1024},
       "Updating 1 of 2  \u2022  data/big.pak  \u2022  6.5 MB of 96.0 MB to fetch"},
      {"renamed, nothing to fetch", {0, 4096}, "Updating 1 of 2  \u2022  data/big.pak  \u2022  0 B of 4.0 KB to fetch"},
      {"all of it to fetch after all", {4096, 4096}, "Updating 1 of 2  \u2022  data/big.pak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fileDetail(1, 2, "data/big.pak", c.saving), c.detail);
  }
  EXPECT_EQ(fileDetail(1, 1, "data/a.pak", {}, updateKind::Repair), "Repairing 1 of 1  \u2022  data/a.pak");
  core::Plan plan;
  plan.Download = {core::File{"data/big.pak", 4096, ""}};
  plan.Bytes = 4096;
  EXPECT_FALSE(savingOf(plan).saves());
  plan.Reused = 1024;
  EXPECT_EQ(savingOf(plan).toFetch, 3072);
  EXPECT_EQ(savingOf(plan).total, 4096);
}

// A failed update's line leads with words for the player; the whole technical text stays
// behind it for the tooltip and the clipboard.
TEST(DesktopText, FailureDetailLeadsWithASentenceAndKeepsTheWholeText) {
  const std::string refused =
      "fetch release: Get \"http://127.0.0.1:18904/v1/linux/release\": Failed to connect to 127.0.0.1 port 18904 "
      "after 0 ms: Couldn't connect to server";
  struct Case {
    const char* name;
    core::Error err;
    std::string line, more;
  };
  const Case cases[] = {
      {"nothing answers", core::wrapAs(core::ErrUnreachable, refused),
       "The Brimwal realm could not be reached; check your internet connection, then press TRY AGAIN  \u2022  "
       "Error: " +
           refused,
       "The Brimwal realm could not be reached; check your internet connection, then press TRY AGAIN.\nError: " +
           refused},
      {"an error without words of its own", core::Error("fetch release: HTTP 500"),
       "The update stopped on an error; press TRY AGAIN  \u2022  Error: fetch release: HTTP 500",
       "The update stopped on an error; press TRY AGAIN.\nError: fetch release: HTTP 500"},
      {"a full disk", core::prefixed("install data/a.pak", core::sysError(ENOSPC, "write", "/games/data/.vydl-1")),
       "The disk that holds the game folder is full; free some space, then press TRY AGAIN  \u2022  Error: install "
       "data/a.pak: write /games/data/.vydl-1: No space left on device",
       "The disk that holds the game folder is full; free some space, then press TRY AGAIN.\nError: install "
       "data/a.pak: write /games/data/.vydl-1: No space left on device"},
      {"a folder it may not write", core::sysError(EACCES, "create", "/games/data/.vydl-2"),
       "The launcher may not change a file in the game folder; check the folder's permissions, then press TRY AGAIN"
       "  \u2022  Error: create /games/data/.vydl-2: Permission denied",
       "The launcher may not change a file in the game folder; check the folder's permissions, then press TRY AGAIN."
       "\nError: create /games/data/.vydl-2: Permission denied"},
      // Its user text is for the player already: the line is that text, the error behind it.
      {"a folder not marked", core::wrap(core::ErrNotInstall, "/games/brimwal"),
       "This folder was not prepared as the game's folder, so nothing was changed in it. Start the launcher again; "
       "it installs the game into a folder of its own.",
       "This folder was not prepared as the game's folder, so nothing was changed in it.\nStart the launcher again; "
       "it installs the game into a folder of its own.\nError: this folder is not marked as the game's install: "
       "/games/brimwal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const detailText d = updateFailureDetail(c.err);
    EXPECT_EQ(d.line, c.line);
    EXPECT_EQ(d.more, c.more);
    EXPECT_EQ(d.line.find('\n'), std::string::npos);
  }
}

TEST(DesktopText, StageLabelsOfTheRepair) {
  struct Case {
    core::Stage stage;
    std::string label;
  };
  const Case cases[] = {{core::Stage::Checking, "Repairing: measuring every file"},
                        {core::Stage::Downloading, "Repairing: replacing damaged files"},
                        {core::Stage::Verifying, "Preparing the final files"},
                        {core::Stage::Ready, "The realm is ready"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(core::stageName(c.stage));
    EXPECT_EQ(desktopRepairStageLabel(c.stage), c.label);
  }
}

TEST(DesktopFrame, TheRealmLineSaysWhenTheRealmCouldNotBeReached) {
  desktopSnapshot s;
  desktopFrame f = frameFor(0, s);
  EXPECT_EQ(f.RealmText, "BRIMWAL REALM  \u2022  ONLINE");
  EXPECT_EQ(f.RealmDot, kOnlineDot);
  s.unreachable = true;
  f = frameFor(0, s);
  EXPECT_EQ(f.RealmText, "BRIMWAL REALM  \u2022  UNREACHABLE");
  EXPECT_EQ(f.RealmDot, kFailedRed);
  // Defaults of a frame made by hand are the realm's first look.
  EXPECT_EQ(desktopFrame{}.RealmText, frameFor(0, desktopSnapshot{}).RealmText);
  EXPECT_EQ(desktopFrame{}.RealmDot, kOnlineDot);
}

}  // namespace
}  // namespace vy::app
