#include <sys/stat.h>
#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/core/engine/engine.h"
#include "launcher/core/safety/verified_release.h"
#include "tests/support/engine_realm.h"

namespace vy::core {
namespace {

using enginetest::kChannel;
using enginetest::Realm;
using test::readFile;
namespace fs = std::filesystem;

class SaveReleaseTest : public ::testing::Test {
 protected:
  std::unique_ptr<Engine> fetched(std::uint64_t sequence) {
    realm.publish(realm.release(sequence, {{"game.exe", "game"}}));
    auto engine = realm.engine();
    EXPECT_TRUE(engine->Fetch());
    return engine;
  }
  std::string path() const { return realm.root / ".vylauncher/release.json"; }

  Realm realm;
};

TEST_F(SaveReleaseTest, WithoutAFetchedReleaseNothingIsWritten) {
  auto engine = realm.engine();
  ASSERT_TRUE(engine->saveRelease());
  EXPECT_TRUE(test::treeOf(realm.root.path()).empty());
}

// The envelope exactly as fetched, compact, without a final line feed, 0644 whatever the
// umask, and readable again by the game's own check.
TEST_F(SaveReleaseTest, WritesTheFetchedEnvelopeForTheGame) {
  auto engine = fetched(4);
  const mode_t oldMask = ::umask(077);
  Status s = engine->saveRelease();
  ::umask(oldMask);
  ASSERT_TRUE(s) << s.error().text();
  const Envelope& e = *engine->envelope();
  EXPECT_EQ(readFile(path()), fmt::format(R"({{"release":"{}","sig":"{}","key_id":"{}"}})", e.Release, e.Sig, e.KeyID));
  EXPECT_EQ(test::fileMode(path()), 0644u);
  const auto saved = verifiedReleaseAt(path(), engine->trust(), kChannel);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Sequence, 4u);
}

// A replacement whose rename fails leaves no temporary file and the old entry as it was.
TEST_F(SaveReleaseTest, AFailedReplacementLeavesNoTemporaryFileBehind) {
  auto engine = fetched(4);
  test::writeFile(path() + "/in-the-way", "a folder where the copy belongs");
  Status s = engine->saveRelease();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "rename " + path() + ".tmp " + path() + ": Is a directory");
  EXPECT_EQ(s.error().sysErrno(), EISDIR);
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
  EXPECT_EQ(readFile(path() + "/in-the-way"), "a folder where the copy belongs");
}

#ifdef __linux__
// The new copy is renamed over the old one: a reader (the game) or a crash never meets a
// folder without a saved release.
TEST_F(SaveReleaseTest, ReplacesTheCopyWithoutEverRemovingIt) {
  auto engine = fetched(4);
  ASSERT_TRUE(engine->saveRelease());
  realm.publish(realm.release(5, {{"game.exe", "game"}}));
  ASSERT_TRUE(engine->Fetch());

  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, (realm.root / ".vylauncher").c_str(), IN_DELETE | IN_MOVED_TO), 0);
  ASSERT_TRUE(engine->saveRelease());
  bool deleted = false, movedIn = false;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      const std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
      if (name == "release.json") {
        deleted = deleted || (ev->mask & IN_DELETE) != 0;
        movedIn = movedIn || (ev->mask & IN_MOVED_TO) != 0;
      }
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(fd);
  EXPECT_FALSE(deleted) << "the saved copy was removed before its replacement was in place";
  EXPECT_TRUE(movedIn);
  EXPECT_EQ(verifiedReleaseAt(path(), engine->trust(), kChannel)->Sequence, 5u);
}
#endif

}  // namespace
}  // namespace vy::core
