/*
 * Plants files in a temporary install root and checks how each is sorted against its release
 * record: missing, OK, changed or an error. The same question is put by path, through the hash
 * cache, on an open descriptor and over a whole release's critical files. To tell a cached answer
 * from a fresh hash, tests rewrite content at equal length, set the modification time back and
 * count opens of the file. Such a watch has to start after the setup writes, or those would be
 * counted too.
 */
#include "launcher/core/store/measure.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "launcher/core/release/bytes.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/store/hash_cache.h"
#include "launcher/core/store/paths.h"
#include "tests/support/file_record.h"
#include "tests/support/open_watch.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace vy::core {
namespace {

using vy::test::OpenWatch;
using vy::test::TempDir;
using vy::test::writeFile;

// The record describes the content given here, not what is on disk, so a test gets a mismatch by
// putting other bytes at the path.
File recordOf(std::string path, std::string_view content, bool critical = false) {
  return test::fileRecord(std::move(path), content, critical);
}

// UTIME_OMIT leaves the access time alone. The value is split into seconds and a remainder:
// 1'700'000'000'123'456'789 becomes 1'700'000'000 s and 123'456'789 ns. A failed assertion leaves
// only this helper, and the calling test goes on.
void setMTime(const std::string& path, std::int64_t nanos) {
  const timespec times[2] = {{0, UTIME_OMIT}, {nanos / 1'000'000'000, nanos % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// EXPECT is used because ASSERT returns without a value and cannot stand in a function that
// returns one. On failure the test is marked failed and 0 comes back.
std::int64_t mtimeOf(const std::string& path) {
  Result<FileInfo> info = statFile(path);
  EXPECT_TRUE(info);
  return info ? info->MTime : 0;
}

// The install folder of one test with a release file written into it.
class MeasureTest : public ::testing::Test {
 protected:
  // The place comes from filePath, which can differ from the plain joined path, as it does for
  // config.ini. Tests that need the literal place write through root_ instead.
  std::string put(const std::string& rel, std::string_view content) {
    const std::string local = filePath(root_.str(), rel);
    writeFile(local, content);
    return local;
  }
  std::string root() const { return root_.str(); }

  // GoogleTest constructs the fixture anew for each test, so files and cache entries do not carry
  // over between tests.
  TempDir root_;
};

TEST_F(MeasureTest, PlainMeasurementStates) {
  const std::string good = "the game file";
  const File record = recordOf("data/a.bin", good);
  File upper = record;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  std::filesystem::create_directories(root_ / "dir.bin");
  // The link names itself, so following it fails with ELOOP: an error, in contrast to a path that
  // simply is not there.
  std::filesystem::create_symlink("loop", root_ / "loop");
  std::filesystem::create_symlink("ok.bin", root_ / "link.bin");
  put("ok.bin", good);
  // Both texts are 13 bytes long, so only the digest can tell them apart. short.bin has 12 bytes
  // and already differs by size.
  put("wrong.bin", "the game fil!");
  put("short.bin", good.substr(1));

  struct Case {
    const char* rel;
    File file;
    FileState want;
    std::string errText;  // for FileError
  };
  const Case cases[] = {
      {"missing.bin", record, FileMissing, ""},
      {"ok.bin", record, FileOK, ""},
      {"link.bin", record, FileOK, ""},  // links are followed
      {"wrong.bin", record, FileChanged, ""},
      {"short.bin", record, FileChanged, ""},
      {"ok.bin", upper, FileChanged, ""},  // upper-case release digests never match
      {"dir.bin", record, FileError, "expected a file, found a directory: " + (root_ / "dir.bin")},
      {"loop", record, FileError, "stat " + (root_ / "loop") + ": Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    Measurement m = measure(joinInstall(root(), c.rel), c.file);
    EXPECT_EQ(stateOf(m), c.want);
    // stateOf turns a failed measurement into FileError, so the result itself is checked too, to
    // see that it carries the error and its text.
    if (c.want == FileError) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), c.errText);
    }
  }
}

TEST_F(MeasureTest, SizeDifferenceDecidesWithoutReading) {
  const std::string content = "0123456789";
  // The file gets 9 of the 10 bytes the record expects.
  const std::string local = put("data/f.bin", content.substr(0, 9));
  OpenWatch watch(local);
  if (!watch.available()) GTEST_SKIP() << "needs inotify";
  hashCache cache = openHashCache(root());
  EXPECT_EQ(stateOf(measure(local, recordOf("data/f.bin", content))), FileChanged);
  EXPECT_EQ(stateOf(measureCached(root(), recordOf("data/f.bin", content), &cache)), FileChanged);
  EXPECT_EQ(watch.opens(), 0);
  // No entry was created: nothing to save.
  ASSERT_TRUE(cache.save());
  EXPECT_FALSE(std::filesystem::exists(root_ / std::string(kHashCacheName)));
}

TEST_F(MeasureTest, CacheHitSkipsReadingButCriticalFilesAreAlwaysHashed) {
  const std::string content = "original content";
  const File record = recordOf("Data/Player.bmd", content);
  const std::string local = put(record.Path, content);
  {
    // This cache is saved and destroyed before the next one is opened, so the later hit has to
    // come from the saved cache file and not from memory.
    hashCache cache = openHashCache(root());
    ASSERT_EQ(stateOf(measureCached(root(), record, &cache)), FileOK);
    ASSERT_TRUE(cache.save());
  }
  // Altered in place with the same size and the same time: the cache still vouches for it.
  const std::int64_t mtime = mtimeOf(local);
  // Both contents are 16 bytes. With the time put back as well, the size and time seen by the
  // cache are those of the original.
  writeFile(local, "altered content!");
  setMTime(local, mtime);

  OpenWatch watch(local);
  hashCache cache = openHashCache(root());
  EXPECT_EQ(stateOf(measureCached(root(), record, &cache)), FileOK);
  // Without a working watch only the open counts are skipped; the state checks still hold by
  // themselves.
  if (watch.available()) {
    EXPECT_EQ(watch.opens(), 0);
  }

  File critical = record;
  critical.Critical = true;
  EXPECT_EQ(stateOf(measureCached(root(), critical, &cache)), FileChanged);
  if (watch.available()) {
    EXPECT_EQ(watch.opens(), 1);
  }
  // Without a cache every file is hashed.
  EXPECT_EQ(stateOf(measureCached(root(), record, nullptr)), FileChanged);
}

TEST_F(MeasureTest, OneNanosecondTimeChangeHashesAgainAndReplacesTheEntry) {
  const std::string content = "original content";
  const File record = recordOf("a.bin", content);
  const std::string local = put(record.Path, content);
  // The two times used here differ only in the last digits, 789 and 790, so a comparison in
  // microseconds would take them for equal. The file system under the temporary folder must keep
  // nanoseconds for this to work.
  setMTime(local, 1'700'000'000'123'456'789);
  hashCache cache = openHashCache(root());
  ASSERT_EQ(stateOf(measureCached(root(), record, &cache)), FileOK);

  writeFile(local, "altered content!");
  setMTime(local, 1'700'000'000'123'456'790);
  EXPECT_EQ(stateOf(measureCached(root(), record, &cache)), FileChanged);

  Result<FileInfo> info = statFile(local);
  ASSERT_TRUE(info);
  // The lookup uses the file's present size and time, so a match shows that the entry was
  // replaced, not merely passed over.
  EXPECT_EQ(cache.lookup(record.Path, *info), hexEncode(sha256(asBytes("altered content!"))));
}

TEST_F(MeasureTest, RemeasureHashesWhatTheCacheVouchesForAndRecordsWhatItFound) {
  const std::string content = "original content";
  const File record = recordOf("Data/Player.bmd", content);
  const std::string local = put(record.Path, content);
  hashCache cache = openHashCache(root());
  ASSERT_EQ(stateOf(measureCached(root(), record, &cache)), FileOK);
  // Damaged in place with its size and time kept: only measuring anew finds it.
  const std::int64_t mtime = mtimeOf(local);
  writeFile(local, "altered content!");
  setMTime(local, mtime);
  ASSERT_EQ(stateOf(measureCached(root(), record, &cache)), FileOK) << "the cache vouches for the file";

  OpenWatch watch(local);
  EXPECT_EQ(stateOf(measureCached(root(), record, &cache, CacheUse::Remeasure)), FileChanged);
  if (watch.available()) {
    EXPECT_EQ(watch.opens(), 1);
  }
  Result<FileInfo> info = statFile(local);
  ASSERT_TRUE(info);
  EXPECT_EQ(cache.lookup(record.Path, *info), hexEncode(sha256(asBytes("altered content!"))))
      << "the entry now holds the measured digest";
  // So an ordinary measurement after it no longer trusts the damaged file either.
  EXPECT_EQ(stateOf(measureCached(root(), record, &cache)), FileChanged);

  // An intact file measured anew is OK; a size difference still decides without reading.
  writeFile(local, content);
  // Remeasure keeps this independent of the time the rewrite got: the stored entry holds the
  // digest of the altered content, which has the same length.
  EXPECT_EQ(stateOf(measureCached(root(), record, &cache, CacheUse::Remeasure)), FileOK);
  writeFile(local, "short");
  EXPECT_EQ(stateOf(measureCached(root(), record, &cache, CacheUse::Remeasure)), FileChanged);
}

TEST_F(MeasureTest, CachedMeasurementOfMissingAndDirectory) {
  hashCache cache = openHashCache(root());
  std::filesystem::create_directories(root_ / "maps/d.map");
  // A missing file is a successful measurement with its own state, whereas the directory below is
  // an error.
  Measurement missing = measureCached(root(), recordOf("maps/x.map", "x"), &cache);
  EXPECT_TRUE(missing);
  EXPECT_EQ(stateOf(missing), FileMissing);
  // The record's backslash is taken as a folder separator, and the error names the local path with
  // a slash.
  Measurement dir = measureCached(root(), recordOf("maps\\d.map", "x"), &cache);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "expected a file, found a directory: " + (root_ / "maps/d.map"));
}

TEST_F(MeasureTest, SettingsDefaultsAreMeasuredAtTheirStoredPlace) {
  const std::string defaults = "[video]\nwidth=800\n";
  put("config.ini", "player's own settings");  // lands at .vylauncher/defaults/config.ini
  writeFile(root_ / "config.ini", defaults);   // the player's file, never measured
  // The different letter case still has to lead to the stored defaults. Taken literally on a
  // case-sensitive file system, the name would be missing rather than changed.
  const File record = recordOf("Config.INI", defaults);
  hashCache cache = openHashCache(root());
  EXPECT_EQ(stateOf(measureCached(root(), record, &cache)), FileChanged);
  writeFile(root_ / std::string(kSettingsDefaultsName), defaults);
  EXPECT_EQ(stateOf(measureCached(root(), record, nullptr)), FileOK);
}

TEST_F(MeasureTest, OpenHandleFromItsPosition) {
  const std::string content = "launch program bytes";
  const std::string local = put("game.exe", content);
  const int fd = ::open(local.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(stateOf(measureOpen(fd, recordOf("game.exe", content))), FileOK);
  // measureOpen borrows the descriptor: the caller still owns it, and its position has moved to
  // the end.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "handle was closed";
  // The handle is at its end now: what remains is empty, which is not the release's content.
  EXPECT_EQ(stateOf(measureOpen(fd, recordOf("game.exe", content))), FileChanged);
  // Rewinding makes the extra byte in the record the reason for the mismatch, not the exhausted
  // handle.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(stateOf(measureOpen(fd, recordOf("game.exe", content + "x"))), FileChanged);
  ::close(fd);
}

TEST_F(MeasureTest, VerifyCriticalListsBrokenCriticalFilesInReleaseOrder) {
  Release r;
  r.Files = {
      recordOf("game.exe", "exe", true),  recordOf("data/broken.bin", "good", false), recordOf("core.dll", "dll", true),
      recordOf("gone.dll", "gone", true), recordOf("fine.dat", "fine", true),
  };
  put("game.exe", "exe");
  // Broken at equal length but not critical, so it must stay out of the list.
  put("data/broken.bin", "bad!");
  put("core.dll", "DLL");
  put("fine.dat", "fine");
  Result<std::vector<File>> bad = VerifyCritical(root(), r);
  ASSERT_TRUE(bad) << bad.error().text();
  ASSERT_EQ(bad->size(), 2u);
  EXPECT_EQ((*bad)[0].Path, "core.dll");
  // The list hands back the release's own record with the digest that is wanted, not the one found
  // on disk.
  EXPECT_EQ((*bad)[0].SHA256, r.Files[2].SHA256);
  EXPECT_EQ((*bad)[1].Path, "gone.dll");

  put("core.dll", "dll");
  put("gone.dll", "gone");
  bad = VerifyCritical(root(), r);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->empty());

  Release noCritical;
  // The file is not on disk either, so an empty list shows that it was passed over for not being
  // critical.
  noCritical.Files = {recordOf("x", "x")};
  bad = VerifyCritical(root(), noCritical);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->empty());
}

// Something other than a regular file at a game path, reached directly or through a link.
// An empty release file is the case that reads: its size, 0, is what stat reports for them.
TEST_F(MeasureTest, SpecialFilesCountAsChangedWithoutBeingRead) {
  // Opening a FIFO for reading blocks until a writer comes, and /dev/zero never ends, so a
  // measurement that read either would hang.
  ASSERT_EQ(::mkfifo((root_ / "fifo.bin").c_str(), 0600), 0);
  std::filesystem::create_symlink(root_ / "fifo.bin", root_ / "link-to-fifo.bin");
  std::filesystem::create_symlink("/dev/zero", root_ / "zero.bin");
  std::filesystem::create_symlink("/dev/null", root_ / "null.bin");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = root_ / "socket.bin";
  // sun_path is a fixed array; the strict comparison leaves room for the terminating zero copied
  // below.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  for (const char* rel : {"fifo.bin", "link-to-fifo.bin", "zero.bin", "null.bin", "socket.bin"}) {
    SCOPED_TRACE(rel);
    const File empty = recordOf(rel, "");
    File critical = empty;
    critical.Critical = true;
    hashCache cache = openHashCache(root());
    const std::string local = joinInstall(root(), rel);
    struct Way {
      const char* name;
      std::function<Measurement()> run;
    } ways[] = {
        {"measure", [&] { return measure(local, empty); }},
        {"cached", [&] { return measureCached(root(), empty, &cache); }},
        {"critical", [&] { return measureCached(root(), critical, &cache); }},
        {"no cache", [&] { return measureCached(root(), empty, nullptr); }},
    };
    for (const Way& w : ways) {
      SCOPED_TRACE(w.name);
      // The time limit turns a blocked read into a failure of this case.
      Measurement m = test::returnsWithin(std::string(w.name) + " of " + rel, w.run);
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(*m, FileChanged);
    }
    ASSERT_TRUE(cache.save());
    EXPECT_FALSE(std::filesystem::exists(root_ / std::string(kHashCacheName))) << "nothing hashed, nothing stored";

    Release r;
    r.Files = {critical};
    Result<std::vector<File>> bad = test::returnsWithin("VerifyCritical", [&] { return VerifyCritical(root(), r); });
    ASSERT_TRUE(bad) << bad.error().text();
    ASSERT_EQ(bad->size(), 1u);
    EXPECT_EQ((*bad)[0].Path, rel);
  }
  ::close(sock);
}

TEST_F(MeasureTest, OpenHandleOfADeviceOrFifoIsChanged) {
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), root_ / "fifo"}) {
    SCOPED_TRACE(path);
    // O_NONBLOCK lets the open of a FIFO succeed with no writer at the other end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    Measurement m = test::returnsWithin("measureOpen " + path, [&] { return measureOpen(fd, recordOf("game", "")); });
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(*m, FileChanged);
    ::close(fd);
  }
}

TEST_F(MeasureTest, VerifyCriticalStopsAtTheFirstError) {
  Release r;
  // The missing file comes first and does not end the check; the directory does, and the caller
  // then gets the error in place of a partial list.
  r.Files = {recordOf("missing.dll", "m", true), recordOf("dir.dll", "d", true), recordOf("a.dll", "a", true)};
  std::filesystem::create_directories(root_ / "dir.dll");
  Result<std::vector<File>> bad = VerifyCritical(root(), r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "expected a file, found a directory: " + (root_ / "dir.dll"));
}

}  // namespace
}  // namespace vy::core
