#include "launcher/core/store/hash_cache.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "launcher/core/release/json_bounded.h"
#include "launcher/core/store/measure.h"
#include "launcher/core/store/paths.h"
#include "tests/support/json_shapes.h"
#include "tests/support/open_watch.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace vy::core {
namespace {

using vy::test::OpenWatch;
using vy::test::readFile;
using vy::test::TempDir;
using vy::test::writeFile;

const std::string kDigestA = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kDigestB = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class HashCacheTest : public ::testing::Test {
 protected:
  std::string cacheFile() const { return joinInstall(root_.str(), kHashCacheName); }
  TempDir root_;
};

TEST_F(HashCacheTest, KeysIgnoreCaseAndSlashDirection) {
  struct Case {
    const char* releasePath;
    const char* key;
  };
  const Case cases[] = {
      {"Data\\Player.BMD", "data/player.bmd"},
      {"data/./player.bmd", "data/player.bmd"},
      {"DATA//Maps\\..\\Player.bmd", "data/player.bmd"},
      {"Config.INI", "config.ini"},
      {"Ünïcode/Ä.TXT", "ünïcode/ä.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.releasePath);
    EXPECT_EQ(hashCache::keyOf(c.releasePath), c.key);
  }

  hashCache cache = openHashCache(root_.str());
  const FileInfo info{10, 1'700'000'000'000'000'001, false};
  cache.store("Data\\Player.BMD", info, kDigestA);
  EXPECT_EQ(cache.lookup("data/./player.bmd", info), kDigestA);
  cache.store("data/player.bmd", info, kDigestB);
  EXPECT_EQ(cache.lookup("Data\\Player.BMD", info), kDigestB);
}

TEST_F(HashCacheTest, LookupNeedsSizeAndTimeExactly) {
  hashCache cache = openHashCache(root_.str());
  const FileInfo info{10, 1'700'000'000'000'000'000, false};
  cache.store("a.bin", info, kDigestA);
  struct Case {
    const char* name;
    FileInfo info;
    bool found;
  };
  const Case cases[] = {
      {"same", info, true},
      {"one nanosecond later", {10, info.MTime + 1, false}, false},
      {"one nanosecond earlier", {10, info.MTime - 1, false}, false},
      {"one byte more", {11, info.MTime, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache.lookup("a.bin", c.info).has_value(), c.found);
  }
  EXPECT_FALSE(cache.lookup("b.bin", info));
}

TEST_F(HashCacheTest, SaveWritesCompactSortedJsonAndReloads) {
  {
    hashCache cache = openHashCache(root_.str());
    cache.store("b/x.bin", {5, 1'700'000'000'123'456'789, false}, kDigestA);
    cache.store("A.bin", {0, -3, false}, std::string(kDigestB.size(), 'E'));  // digests are kept lower-case
    cache.store("_z", {7, 1, false}, kDigestB);
    ASSERT_TRUE(cache.save());
  }
  EXPECT_EQ(readFile(cacheFile()), R"({"_z":{"s":7,"t":1,"h":")" + kDigestB +
                                       R"("},)"
                                       R"("a.bin":{"s":0,"t":-3,"h":")" +
                                       std::string(kDigestB.size(), 'e') +
                                       R"("},)"
                                       R"("b/x.bin":{"s":5,"t":1700000000123456789,"h":")" +
                                       kDigestA + R"("}})");
  EXPECT_EQ(vy::test::fileMode(cacheFile()), 0644u);

  hashCache again = openHashCache(root_.str());
  EXPECT_EQ(again.lookup("B\\X.bin", {5, 1'700'000'000'123'456'789, false}), kDigestA);
  EXPECT_EQ(again.lookup("_z", {7, 1, false}), kDigestB);
  // Entries are never dropped: an untouched one survives the next save.
  again.store("new.bin", {1, 1, false}, kDigestA);
  ASSERT_TRUE(again.save());
  hashCache third = openHashCache(root_.str());
  EXPECT_EQ(third.lookup("a.bin", {0, -3, false}), std::string(kDigestB.size(), 'e'));
  EXPECT_EQ(third.lookup("new.bin", {1, 1, false}), kDigestA);
}

TEST_F(HashCacheTest, SaveWritesNothingWithoutAStore) {
  {
    hashCache cache = openHashCache(root_.str());
    EXPECT_EQ(cache.lookup("a", {0, 0, false}), std::nullopt);
    ASSERT_TRUE(cache.save());
  }
  EXPECT_FALSE(std::filesystem::exists(cacheFile()));

  const std::string onDisk = R"({"a":{"s":1,"t":2,"h":"x"}, "keep": "as written"})";
  writeFile(cacheFile(), onDisk);
  hashCache cache = openHashCache(root_.str());
  ASSERT_TRUE(cache.save());
  EXPECT_EQ(readFile(cacheFile()), onDisk);
}

TEST_F(HashCacheTest, DamagedFilesLoadWhatIsUsableAndAreReplacedByTheNextSave) {
  struct Case {
    const char* name;
    std::string content;
    bool keepsGood;  // the well-formed member "good" survives
  };
  const Case cases[] = {
      {"not json", "this is not json {", false},
      {"truncated", R"({"good":{"s":1,"t":2,"h":"abc"},"x":{"s)", false},
      {"an array", R"([{"good":{"s":1,"t":2,"h":"abc"}}])", false},
      {"empty file", "", false},
      {"members of the wrong shape",
       R"({"good":{"s":1,"t":2,"h":"abc"},"str":"x","num":{"s":"1","t":2,"h":"abc"},)"
       R"("frac":{"s":1.5,"t":2,"h":"abc"},"noh":{"s":1,"t":2},"hnum":{"s":1,"t":2,"h":5}})",
       true},
      {"deep member within the bound",
       R"({"good":{"s":1,"t":2,"h":"abc"},"x":)" + vy::test::nestedArrays(jsonf::kMaxJsonDepth - 1) + "}", true},
      {"nested beyond the bound",
       R"({"good":{"s":1,"t":2,"h":"abc"},"x":)" + vy::test::nestedArrays(jsonf::kMaxJsonDepth) + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(cacheFile(), c.content);
    {
      hashCache cache = openHashCache(root_.str());
      EXPECT_EQ(cache.lookup("good", {1, 2, false}).has_value(), c.keepsGood);
      for (const char* bad : {"str", "num", "frac", "noh", "hnum", "x"}) {
        EXPECT_FALSE(cache.lookup(bad, {1, 2, false})) << bad;
      }
      cache.store("fresh", {3, 4, false}, kDigestA);
      ASSERT_TRUE(cache.save());
    }
    hashCache reloaded = openHashCache(root_.str());
    EXPECT_EQ(reloaded.lookup("fresh", {3, 4, false}), kDigestA);
    EXPECT_EQ(reloaded.lookup("good", {1, 2, false}).has_value(), c.keepsGood);
  }
}

TEST_F(HashCacheTest, AFileThatIsNotASmallRegularOneLoadsEmptyAndIsReplaced) {
  const std::string good = R"({"good":{"s":1,"t":2,"h":"abc"}})";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
  } cases[] = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
      {"link to a good cache",
       [&](const std::string& path) {
         writeFile(root_ / "elsewhere.json", good);
         std::filesystem::create_symlink(root_ / "elsewhere.json", path);
       }},
      {"link to /dev/zero", [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }},
      // Valid JSON, but past the limit of 64 MiB.
      {"oversize", [&](const std::string& path) { writeFile(path, good + std::string(64 << 20, ' ')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ / std::string(kLauncherDir));
    std::filesystem::create_directories(root_ / std::string(kLauncherDir));
    c.plant(cacheFile());
    auto cache = test::returnsWithin(c.name, [&] { return std::make_unique<hashCache>(cacheFile()); });
    EXPECT_FALSE(cache->lookup("good", {1, 2, false}));
    cache->store("fresh", {3, 4, false}, kDigestA);
    ASSERT_TRUE(cache->save());
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(cacheFile())));
    EXPECT_EQ(hashCache(cacheFile()).lookup("fresh", {3, 4, false}), kDigestA);
  }
  EXPECT_EQ(readFile(root_ / "elsewhere.json"), good);
}

TEST_F(HashCacheTest, FailedSaveReportsAndClearsDirty) {
  // A plain file where the launcher's folder belongs makes every write fail.
  writeFile(root_ / std::string(kLauncherDir), "not a folder");
  hashCache cache = openHashCache(root_.str());
  cache.store("a", {1, 1, false}, kDigestA);
  Status s = cache.save();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sysErrno(), ENOTDIR);
  // The entries are no longer dirty: the next save has nothing to write.
  EXPECT_TRUE(cache.save());
}

TEST_F(HashCacheTest, StoreInstalledTrustsTheReleaseDigestWithoutReading) {
  const std::string local = filePath(root_.str(), "data/new.bin");
  writeFile(local, "0123456789");
  OpenWatch watch(local);
  // The digest is the release's, whatever the bytes: the installer has checked them already.
  const File installed{"data\\new.bin", 10, std::string(64, 'A'), false, false};
  const File missing{"data/missing.bin", 10, kDigestA, false, false};
  {
    hashCache cache = openHashCache(root_.str());
    cache.storeInstalled(root_.str(), missing);
    ASSERT_TRUE(cache.save());
    EXPECT_FALSE(std::filesystem::exists(cacheFile())) << "a missing file must not be recorded";
    cache.storeInstalled(root_.str(), installed);
    ASSERT_TRUE(cache.save());
  }
  if (watch.available()) {
    EXPECT_EQ(watch.opens(), 0);
  }

  hashCache cache = openHashCache(root_.str());
  const File asPlanned{"data/./new.bin", 10, std::string(64, 'a'), false, false};
  EXPECT_EQ(stateOf(measureCached(root_.str(), asPlanned, &cache)), FileOK);
  if (watch.available()) {
    EXPECT_EQ(watch.opens(), 0);
  }
  File critical = asPlanned;
  critical.Critical = true;
  EXPECT_EQ(stateOf(measureCached(root_.str(), critical, &cache)), FileChanged);
}

TEST_F(HashCacheTest, SettingsDefaultsEntryIsKeyedByItsReleasePath) {
  const std::string stored = joinInstall(root_.str(), kSettingsDefaultsName);
  writeFile(stored, "[a]\n");
  hashCache cache = openHashCache(root_.str());
  cache.storeInstalled(root_.str(), File{"Config.INI", 4, kDigestA, false, false});
  ASSERT_TRUE(cache.save());
  const std::string json = readFile(cacheFile());
  EXPECT_EQ(json.rfind(R"({"config.ini":{"s":4,)", 0), 0u) << json;
}

}  // namespace
}  // namespace vy::core
