#include "launcher/core/store/hash_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/core/release/json_bounded.h"
#include "launcher/core/store/measure.h"
#include "launcher/core/store/paths.h"
#include "tests/support/json_shapes.h"
#include "tests/support/open_watch.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace vy::core {
namespace {

using nlohmann::json;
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

// Keys that JSON must escape, or may write as they are, are written as the JSON library
// writes them and read back; a key that is not UTF-8 fails the save and leaves the file alone.
TEST_F(HashCacheTest, SavedKeysAreQuotedAsJsonQuotesThem) {
  const std::string keys[] = {"plain.bin", "quo\"te.bin", "tab\tkey", "del\x7f.bin", "\x01", "caf\xc3\xa9.bin", "~"};
  {
    hashCache cache = openHashCache(root_.str());
    for (const std::string& k : keys) cache.store(k, {1, 2, false}, kDigestA);
    ASSERT_TRUE(cache.save());
  }
  std::vector<std::string> sorted(std::begin(keys), std::end(keys));
  std::sort(sorted.begin(), sorted.end());
  std::string want = "{";
  for (const std::string& k : sorted) {
    if (want.size() > 1) want += ',';
    want += json(k).dump() + R"(:{"s":1,"t":2,"h":")" + kDigestA + R"("})";
  }
  want += '}';
  EXPECT_EQ(readFile(cacheFile()), want);
  hashCache again = openHashCache(root_.str());
  for (const std::string& k : keys) {
    SCOPED_TRACE(k);
    EXPECT_EQ(again.lookup(k, {1, 2, false}), kDigestA);
  }

  again.store("bad\xc3", {1, 2, false}, kDigestA);
  const Status saved = again.save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("encode hash cache: ")) << saved.error().text();
  EXPECT_EQ(readFile(cacheFile()), want);
}

// Many entries, with keys of every length up to one longer than the blocks the loaded keys are
// kept in, so that keys meet the ends of blocks everywhere: each is found, and survives a save.
TEST_F(HashCacheTest, EveryLoadedEntryOfALargeCacheIsFoundAndSaved) {
  std::vector<std::string> keys;
  for (int i = 0; i < 4000; ++i) {
    keys.push_back(fmt::format("k{:05d}-", i) + std::string(static_cast<std::size_t>(i * 37 % 200), 'x'));
  }
  keys.push_back("long/" + std::string(70 * 1024, 'y'));
  std::sort(keys.begin(), keys.end());
  std::string text = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += ',';
    text += fmt::format(R"("{}":{{"s":{},"t":{},"h":"{}"}})", keys[i], i, i * 3, i % 2 == 0 ? kDigestA : kDigestB);
  }
  text += '}';
  std::filesystem::create_directories(root_ / std::string(kLauncherDir));
  writeFile(cacheFile(), text);
  {
    hashCache cache(cacheFile(), root_.str());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE(i);
      const FileInfo info{static_cast<std::int64_t>(i), static_cast<std::int64_t>(i * 3), false};
      ASSERT_EQ(cache.lookup(keys[i], info), i % 2 == 0 ? kDigestA : kDigestB);
    }
    cache.store("new", {1, 1, false}, kDigestA);
    ASSERT_TRUE(cache.save());
  }
  std::string want = text;
  want.insert(want.size() - 1, std::string(R"(,"new":{"s":1,"t":1,"h":")") + kDigestA + R"("})");
  EXPECT_EQ(readFile(cacheFile()), want);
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

// Texts close to the form save writes: each loads as JSON says, whether it is that form or
// only nearly, and whatever is not JSON loads empty.
TEST_F(HashCacheTest, NearlyTheSavedFormReadsAsJsonSaysItShould) {
  const std::string h = R"("h":")" + kDigestA + R"("})";
  struct Case {
    const char* name;
    std::string content;
    const char* key;  // looked up with size 1 and time 2
    bool found;
  };
  const Case cases[] = {
      {"the saved form", R"({"a":{"s":1,"t":2,)" + h + "}", "a", true},
      {"the empty object", "{}", "a", false},
      {"an escaped slash in the key", R"({"d\/a":{"s":1,"t":2,)" + h + "}", "d/a", true},
      {"a unicode escape in the key", R"({"\u0061":{"s":1,"t":2,)" + h + "}", "a", true},
      {"a non-ASCII key", R"({"ä":{"s":1,"t":2,)" + h + "}", "Ä", true},
      {"blanks between the tokens", R"( { "a" : { "s" : 1 , "t" : 2 , )" + h + " } \n", "a", true},
      {"members in another order", R"({"a":{"h":")" + kDigestA + R"(","t":2,"s":1}})", "a", true},
      {"a member more", R"({"a":{"s":1,"t":2,"x":[1],)" + h + "}", "a", true},
      {"a repeated key keeps the last", R"({"a":{"s":9,"t":9,)" + h + R"(,"a":{"s":1,"t":2,)" + h + "}", "a", true},
      {"the last of a repeated key is stale", R"({"a":{"s":1,"t":2,)" + h + R"(,"a":{"s":9,"t":9,)" + h + "}", "a",
       false},
      {"minus zero", R"({"a":{"s":1,"t":-0,)" + h + R"(,"b":{"s":1,"t":2,)" + h + "}", "b", true},
      {"a leading zero is no JSON", R"({"a":{"s":01,"t":2,)" + h + "}", "a", false},
      {"a fraction is no integer", R"({"a":{"s":1.0,"t":2,)" + h + "}", "a", false},
      {"text after the object", R"({"a":{"s":1,"t":2,)" + h + "}x", "a", false},
      {"a raw control character", "{\"a\t\":{\"s\":1,\"t\":2," + h + "}", "a\t", false},
      {"no closing brace", R"({"a":{"s":1,"t":2,)" + h, "a", false},
      {"a second object", R"({"a":{"s":1,"t":2,)" + h + "}{}", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(cacheFile(), c.content);
    hashCache cache = openHashCache(root_.str());
    EXPECT_EQ(cache.lookup(c.key, {1, 2, false}).has_value(), c.found);
  }
}

// The integers at the edges of 64 bits are read exactly; one past them is not taken for
// another number.
// Loaded digests are held as bytes, which only 64 lower-case hexadecimal digits spell; any
// other text is kept as it was read, answered as it was and written back unchanged.
TEST_F(HashCacheTest, LoadedDigestsOfAnyTextSurviveLookupAndSave) {
  const std::string upper(64, 'A');
  const std::string text = R"({"a":{"s":1,"t":1,"h":")" + kDigestA + R"("},"b":{"s":2,"t":2,"h":"short"},)" +
                           R"("c":{"s":3,"t":3,"h":")" + upper + R"("},"e":{"s":5,"t":5,"h":")" + kDigestB + R"("}})";
  std::filesystem::create_directories(root_ / std::string(kLauncherDir));
  for (const bool compact : {true, false}) {
    SCOPED_TRACE(compact ? "compact" : "with blanks");
    writeFile(cacheFile(), compact ? text : json::parse(text).dump(1));
    hashCache cache(cacheFile(), root_.str());
    EXPECT_EQ(cache.lookup("a", {1, 1, false}), kDigestA);
    EXPECT_EQ(cache.lookup("b", {2, 2, false}), "short");
    EXPECT_EQ(cache.lookup("C", {3, 3, false}), upper);
    EXPECT_EQ(cache.lookup("e", {5, 5, false}), kDigestB);
    EXPECT_FALSE(cache.lookup("e", {5, 6, false}));
    EXPECT_FALSE(cache.lookup("d", {4, 4, false}));
    cache.store("d", {4, 4, false}, kDigestB);
    cache.store("b", {7, 7, false}, kDigestA);
    ASSERT_TRUE(cache.save());
    EXPECT_EQ(readFile(cacheFile()), R"({"a":{"s":1,"t":1,"h":")" + kDigestA + R"("},"b":{"s":7,"t":7,"h":")" +
                                         kDigestA + R"("},"c":{"s":3,"t":3,"h":")" + upper +
                                         R"("},"d":{"s":4,"t":4,"h":")" + kDigestB + R"("},"e":{"s":5,"t":5,"h":")" +
                                         kDigestB + R"("}})");
  }
}

TEST_F(HashCacheTest, SizesAndTimesAtTheEdgesOf64BitsAreExact) {
  const std::string h = R"("h":")" + kDigestA + R"("})";
  struct Case {
    const char* time;
    std::optional<std::int64_t> want;  // the time that finds the entry, none when nothing does
  } cases[] = {
      {"9223372036854775807", INT64_MAX},     {"-9223372036854775808", INT64_MIN},    {"0", 0},
      {"99999999999999999999", std::nullopt}, {"-9223372036854775809", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    writeFile(cacheFile(), std::string(R"({"a":{"s":1,"t":)") + c.time + "," + h + "}");
    hashCache cache = openHashCache(root_.str());
    if (c.want) {
      EXPECT_EQ(cache.lookup("a", {1, *c.want, false}), kDigestA);
      EXPECT_FALSE(cache.lookup("a", {1, *c.want ^ 1, false}));
    } else {
      for (std::int64_t t : {INT64_MAX, INT64_MIN, std::int64_t{0}, std::int64_t{-1}}) {
        EXPECT_FALSE(cache.lookup("a", {1, t, false})) << t;
      }
    }
  }
}

// A write cut short at any byte: the entries read back are the saved ones or none, never
// others, and the next save leaves a whole file again.
TEST_F(HashCacheTest, ACacheFileCutAtAnyByteGivesOnlyTrueEntries) {
  {
    hashCache cache = openHashCache(root_.str());
    cache.store("a.bin", {1, 2, false}, kDigestA);
    cache.store("b.bin", {-3, 1'700'000'000'123'456'789, false}, kDigestB);
    ASSERT_TRUE(cache.save());
  }
  const std::string whole = readFile(cacheFile());
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    writeFile(cacheFile(), whole.substr(0, n));
    hashCache cache = openHashCache(root_.str());
    const auto a = cache.lookup("a.bin", {1, 2, false});
    const auto b = cache.lookup("b.bin", {-3, 1'700'000'000'123'456'789, false});
    EXPECT_TRUE(!a || *a == kDigestA);
    EXPECT_TRUE(!b || *b == kDigestB);
    EXPECT_FALSE(cache.lookup("a.bin", {1, 1'700'000'000'123'456'789, false}));
    cache.store("c.bin", {5, 5, false}, kDigestA);
    ASSERT_TRUE(cache.save());
    EXPECT_TRUE(json::accept(readFile(cacheFile()))) << readFile(cacheFile());
    EXPECT_EQ(hashCache(cacheFile()).lookup("c.bin", {5, 5, false}), kDigestA);
  }
}

// Entries stored after loading replace the loaded ones for lookups and in the saved file,
// and the loaded ones that were not replaced are saved as they were.
TEST_F(HashCacheTest, StoredEntriesTakePrecedenceOverLoadedOnes) {
  {
    hashCache cache = openHashCache(root_.str());
    cache.store("kept", {1, 1, false}, kDigestA);
    cache.store("replaced", {2, 2, false}, kDigestA);
    ASSERT_TRUE(cache.save());
  }
  hashCache cache = openHashCache(root_.str());
  EXPECT_EQ(cache.lookup("replaced", {2, 2, false}), kDigestA);
  cache.store("Replaced", {3, 3, false}, kDigestB);
  EXPECT_FALSE(cache.lookup("replaced", {2, 2, false})) << "the loaded entry shows through the stored one";
  EXPECT_EQ(cache.lookup("replaced", {3, 3, false}), kDigestB);
  EXPECT_EQ(cache.lookup("kept", {1, 1, false}), kDigestA);
  ASSERT_TRUE(cache.save());
  EXPECT_EQ(readFile(cacheFile()),
            R"({"kept":{"s":1,"t":1,"h":")" + kDigestA + R"("},"replaced":{"s":3,"t":3,"h":")" + kDigestB + R"("}})");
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
