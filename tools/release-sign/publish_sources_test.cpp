#include "tools/release-sign/publish_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vy::sign {
namespace {

using Clock = std::chrono::system_clock;

constexpr const char* kSha = "0f343b0931126a20f133d67c2b018a3b5e1a9c1a1c2b3d4e5f60718293a4b5c6";

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Puts the modification time of path back to what st says.
void restoreModified(const std::string& path, const struct stat& st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Files written a moment ago count as settled when their reading is said to begin later.
Clock::time_point settledReadTime() { return Clock::now() + SourceCache::kSettled + std::chrono::seconds(1); }

class SourceCacheTest : public ::testing::Test {
 protected:
  SourceCacheTest() { test::writeFile(dir_ / "game/data.bin", std::string(4096, 'a')); }
  std::string file() const { return dir_ / "game/data.bin"; }
  std::string cacheFolder() const { return dir_ / "cache"; }
  std::string game() const { return dir_ / "game"; }

  test::TempDir dir_;
};

TEST_F(SourceCacheTest, AnEntryOutlivesTheProcessButNotAChangeOfTheBytes) {
  {
    SourceCache cache(cacheFolder(), game());
    cache.record("data.bin", statOf(file()), kSha, settledReadTime());
    ASSERT_TRUE(cache.save());
  }
  SourceCache again(cacheFolder(), game());
  EXPECT_TRUE(again.holds("data.bin", statOf(file()), kSha));
  EXPECT_FALSE(again.holds("data.bin", statOf(file()), std::string(64, 'e'))) << "another digest";
  EXPECT_FALSE(again.holds("other.bin", statOf(file()), kSha)) << "another path";
  EXPECT_FALSE(SourceCache(cacheFolder(), dir_ / "cache").holds("data.bin", statOf(file()), kSha))
      << "another game folder";

  // Every way of changing the bytes that keeps the size and puts the modification time back.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"rewritten in place",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "b", 1, 100), 1);
         ::close(fd);
       }},
      {"replaced by a renamed file",
       [](const std::string& p) {
         test::writeFile(p + ".new", std::string(4096, 'c'));
         ASSERT_EQ(std::rename((p + ".new").c_str(), p.c_str()), 0);
       }},
      {"truncated and written again", [](const std::string& p) { test::writeFile(p, std::string(4096, 'd')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(file(), std::string(4096, 'a'));
    SourceCache cache(cacheFolder(), game());
    const struct stat before = statOf(file());
    cache.record("data.bin", before, kSha, settledReadTime());
    ASSERT_TRUE(cache.holds("data.bin", before, kSha));
    // The file system's clock ticks in milliseconds: a change within the same tick is the case
    // the settling rule is for (below), not this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.change(file());
    restoreModified(file(), before);
    const struct stat after = statOf(file());
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(cache.holds("data.bin", after, kSha));
  }
}

TEST_F(SourceCacheTest, AFileChangedJustBeforeItWasReadIsNotVouchedFor) {
  SourceCache cache(cacheFolder(), game());
  const struct stat st = statOf(file());
  cache.record("data.bin", st, kSha, Clock::now());
  EXPECT_FALSE(cache.holds("data.bin", st, kSha));
  // Nor does an older entry of the path survive it.
  cache.record("data.bin", st, kSha, settledReadTime());
  ASSERT_TRUE(cache.holds("data.bin", st, kSha));
  cache.record("data.bin", st, kSha, Clock::now());
  EXPECT_FALSE(cache.holds("data.bin", st, kSha));
}

TEST_F(SourceCacheTest, ADamagedCacheIsAnEmptyOne) {
  {
    SourceCache cache(cacheFolder(), game());
    cache.record("data.bin", statOf(file()), kSha, settledReadTime());
    ASSERT_TRUE(cache.save());
  }
  const auto dir = std::filesystem::directory_iterator(cacheFolder());
  const std::string path = dir->path().string();
  EXPECT_EQ(test::fileMode(path) & 077, 0u);
  for (const std::string& damaged : {std::string("{\"version\":1,\"dir\":"), std::string("[]"),
                                     test::readFile(path).substr(0, 40), std::string("\xff\xfe")}) {
    SCOPED_TRACE(damaged);
    test::writeFile(path, damaged);
    EXPECT_FALSE(SourceCache(cacheFolder(), game()).holds("data.bin", statOf(file()), kSha));
  }
}

}  // namespace
}  // namespace vy::sign
