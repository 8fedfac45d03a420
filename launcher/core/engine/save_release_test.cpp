#include <sys/stat.h>
#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/core/engine/engine.h"
#include "launcher/core/platform/stat_time.h"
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

struct FileStamp {
  ino_t ino = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stampOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_ino, modifiedNanos(st)};
}

// A copy that already holds the fetched bytes is the fetched release: it is neither read back
// as another release nor written again. Anything else about it (bytes, permission, a link in
// its place, none at all) makes it a copy to replace.
TEST_F(SaveReleaseTest, OnlyACopyOfExactlyTheFetchedBytesIsKeptAsItIs) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& bytes)> alter;
    bool current;
  } cases[] = {
      {"as saved", [](const std::string&, const std::string&) {}, true},
      {"one byte more", [](const std::string& p, const std::string& b) { test::writeFile(p, b + " "); }, false},
      {"one byte other",
       [](const std::string& p, std::string b) {
         b[b.size() / 2] ^= 1;
         test::writeFile(p, b);
       },
       false},
      {"another permission", [](const std::string& p, const std::string&) { fs::permissions(p, fs::perms(0600)); },
       false},
      {"a link to the same bytes",
       [](const std::string& p, const std::string& b) {
         test::writeFile(p + ".elsewhere", b);
         fs::remove(p);
         fs::create_symlink(p + ".elsewhere", p);
       },
       false},
      {"missing", [](const std::string& p, const std::string&) { fs::remove(p); }, false},
  };
  auto engine = fetched(4);
  const std::string bytes = encodeEnvelope(*engine->envelope());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(realm.root / ".vylauncher");
    ASSERT_TRUE(engine->saveRelease());
    c.alter(path(), bytes);
    const FileStamp before = stampOf(fs::exists(path()) ? path() : realm.root / ".vylauncher");
    EXPECT_EQ(engine->savedReleaseIsCurrent(), c.current);
    ASSERT_TRUE(engine->saveRelease());
    EXPECT_EQ(readFile(path()), bytes);
    EXPECT_EQ(test::fileMode(path()), 0644u);
    EXPECT_FALSE(fs::is_symlink(path()));
    EXPECT_EQ(stampOf(path()) == before, c.current) << "kept in place exactly when it was current";
    EXPECT_TRUE(engine->savedReleaseIsCurrent());
  }
}

// Another fetched release replaces a copy that was current for the one before.
TEST_F(SaveReleaseTest, TheNextReleaseStillReplacesTheCopy) {
  auto engine = fetched(4);
  ASSERT_TRUE(engine->saveRelease());
  const FileStamp first = stampOf(path());
  realm.publish(realm.release(5, {{"game.exe", "game"}}));
  ASSERT_TRUE(engine->Fetch());
  EXPECT_FALSE(engine->savedReleaseIsCurrent());
  ASSERT_TRUE(engine->saveRelease());
  EXPECT_NE(stampOf(path()), first);
  EXPECT_EQ(verifiedReleaseAt(path(), engine->trust(), kChannel)->Sequence, 5u);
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
