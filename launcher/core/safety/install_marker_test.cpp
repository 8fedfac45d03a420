/*
 * Checks the marker from both sides: the exact bytes and modes that MarkInstall writes, and which
 * files IsInstall accepts. Most reading tests plant a marker by hand in a fresh temporary folder,
 * so they do not depend on the writer. Markers that could block or never end are read under a time
 * limit, through IsInstall and requireInstall alike.
 */
#include "launcher/core/safety/install_marker.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/json_bounded.h"
#include "tests/support/json_shapes.h"
#include "tests/support/release_fixture.h"
#include "tests/support/watchdog.h"

namespace vy::core {
namespace {

using test::kChannel;
using test::kProduct;

TEST(MarkInstall, WritesTheIndentedIdentityWithoutFinalNewline) {
  test::TempDir dir;
  const std::string folder = dir / "new/game";  // neither exists yet
  ASSERT_TRUE(MarkInstall(folder, kProduct, kChannel));
  const std::string marker = folder + "/.vylauncher/install.json";
  // A byte comparison, so it also fixes the member order, the two-space indent and the missing
  // final newline.
  EXPECT_EQ(test::readFile(marker), "{\n  \"product\": \"BrimwalVy\",\n  \"channel\": \"linux-x86_64\"\n}");
  EXPECT_EQ(test::fileMode(marker), 0644u);
  EXPECT_EQ(test::fileMode(folder), 0755u);
  EXPECT_EQ(test::fileMode(folder + "/.vylauncher"), 0755u);
  EXPECT_TRUE(IsInstall(folder, kProduct, kChannel));
}

TEST(MarkInstall, ReturnsTheWriteError) {
  test::TempDir dir;
  test::writeFile(dir / "file", "x");  // a file where the folder should be
  const Status s = MarkInstall(dir / "file", kProduct, kChannel);
  ASSERT_FALSE(s);
  // A path that continues below a regular file fails with ENOTDIR, and the caller must still be
  // able to read that code from the error.
  EXPECT_EQ(s.error().sysErrno(), ENOTDIR);
}

TEST(IsInstall, ChannelComparesLooselyProductExactly) {
  // The product is compared byte for byte, while the channel goes through slashEqual; that is why
  // LINUX-X86_64 passes and brimwalvy does not.
  struct Case {
    std::string name;
    const char* marker;  // nullptr: no marker file
    bool want;
  } cases[] = {
      {"exact", R"({"product":"BrimwalVy","channel":"linux-x86_64"})", true},
      {"channel other case", R"({"product":"BrimwalVy","channel":"LINUX-X86_64"})", true},
      {"channel backslash", R"({"channel":"a\\b","product":"BrimwalVy"})", false},  // differs from kChannel
      {"product other case", R"({"product":"brimwalvy","channel":"linux-x86_64"})", false},
      {"other product", R"({"product":"Other","channel":"linux-x86_64"})", false},
      {"other channel", R"({"product":"BrimwalVy","channel":"macos-arm64"})", false},
      {"extra members", R"({"product":"BrimwalVy","channel":"linux-x86_64","x":1})", true},
      {"wrong type", R"({"product":"BrimwalVy","channel":7})", false},
      {"array", R"(["BrimwalVy","linux-x86_64"])", false},
      {"not json", "product=BrimwalVy", false},
      {"empty file", "", false},
      {"missing", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // A null pointer leaves the file out altogether, whereas the empty string creates a file with
    // nothing to parse; both have to give no.
    if (c.marker != nullptr) test::writeFile(dir / ".vylauncher/install.json", c.marker);
    EXPECT_EQ(IsInstall(dir.str(), kProduct, kChannel), c.want);
  }
}

TEST(IsInstall, SlashDirectionOfTheChannelDoesNotMatter) {
  test::TempDir dir;
  // In the raw string the two backslashes are one JSON escape, so the channel read is Beta\Mac.
  // Folding case and slashes makes it beta/mac, and the longer beta/mac/x shows that a shared
  // beginning is not enough.
  test::writeFile(dir / ".vylauncher/install.json", R"({"product":"BrimwalVy","channel":"Beta\\Mac"})");
  EXPECT_TRUE(IsInstall(dir.str(), kProduct, "beta/mac"));
  EXPECT_FALSE(IsInstall(dir.str(), kProduct, "beta/mac/x"));
}

// Nesting beyond the readers' bound spoils the marker like a syntax error does.
TEST(IsInstall, NestingBeyondTheBoundIsNoMarker) {
  test::TempDir dir;
  // The marker object is itself one level, so kMaxJsonDepth - 1 nested objects just fit and
  // kMaxJsonDepth are one too many.
  auto withExtra = [](std::size_t depth) {
    return R"({"product":"BrimwalVy","channel":"linux-x86_64","x":)" + test::nestedObjects(depth) + "}";
  };
  test::writeFile(dir / ".vylauncher/install.json", withExtra(jsonf::kMaxJsonDepth - 1));
  EXPECT_TRUE(IsInstall(dir.str(), kProduct, kChannel));
  test::writeFile(dir / ".vylauncher/install.json", withExtra(jsonf::kMaxJsonDepth));
  EXPECT_FALSE(IsInstall(dir.str(), kProduct, kChannel));
}

TEST(IsInstall, AMarkerThatIsAFolderIsNoMarker) {
  test::TempDir dir;
  // The path exists but holds no bytes to read, which must end as a plain no.
  std::filesystem::create_directories(dir / ".vylauncher/install.json");
  EXPECT_FALSE(IsInstall(dir.str(), kProduct, kChannel));
}

TEST(IsInstall, AMarkerThatIsNotASmallRegularFileIsNoMarker) {
  // The second link and the oversize file carry this valid text, so they can be refused only for
  // the kind or the size of the file, not for what it says.
  const std::string good = R"({"product":"BrimwalVy","channel":"linux-x86_64"})";
  struct Case {
    const char* name;
    std::function<void(const std::string& marker)> plant;
  } cases[] = {
      {"FIFO", [](const std::string& m) { ASSERT_EQ(::mkfifo(m.c_str(), 0644), 0); }},
      {"link to /dev/zero", [](const std::string& m) { std::filesystem::create_symlink("/dev/zero", m); }},
      {"link to a good marker",
       [&](const std::string& m) {
         // The target lies beside the link as install.json.elsewhere, a regular file that would
         // pass if it stood at the marker's own path.
         test::writeFile(m + ".elsewhere", good);
         std::filesystem::create_symlink(m + ".elsewhere", m);
       }},
      // Valid JSON, but past the limit of 1 MiB.
      {"oversize", [&](const std::string& m) { test::writeFile(m, good + std::string(1 << 20, ' ')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Neither mkfifo nor create_symlink makes parent folders, so this one has to exist before the
    // case is planted.
    std::filesystem::create_directories(dir / ".vylauncher");
    c.plant(dir / ".vylauncher/install.json");
    // A plain open could wait for a writer on the FIFO, and reading /dev/zero has no end.
    // requireInstall reads the marker again, so it gets a time limit of its own.
    EXPECT_FALSE(test::returnsWithin(c.name, [&] { return IsInstall(dir.str(), kProduct, kChannel); }));
    const Status s = test::returnsWithin(c.name, [&] { return requireInstall(dir.str(), kProduct, kChannel); });
    ASSERT_FALSE(s);
    EXPECT_TRUE(is(s.error(), ErrNotInstall));
  }
}

TEST(RequireInstall, NamesTheFolderAsPassed) {
  test::TempDir dir;
  // The dot and the final slash would vanish if the path were tidied, so the message below proves
  // that it is passed on untouched.
  const std::string folder = dir.str() + "/./x/";
  const Status s = requireInstall(folder, kProduct, kChannel);
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), ErrNotInstall));
  EXPECT_EQ(s.error().text(), "this folder is not marked as the game's install: " + folder);

  // The same unusual spelling must work for writing and for reading; x does not exist until this
  // call.
  ASSERT_TRUE(MarkInstall(folder, kProduct, kChannel));
  EXPECT_TRUE(requireInstall(folder, kProduct, kChannel));
}

}  // namespace
}  // namespace vy::core
