#include "launcher/core/store/plan.h"
#include "launcher/core/platform/stat_time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/release/bytes.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/store/hash_cache.h"
#include "launcher/core/store/paths.h"
#include "launcher/core/store/progress.h"
#include "tests/support/file_record.h"
#include "tests/support/open_watch.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

using vy::test::OpenWatch;
using vy::test::TempDir;
using vy::test::writeFile;

File recordOf(std::string path, std::string_view content, bool critical = false) {
  return test::fileRecord(std::move(path), content, critical);
}

File sized(std::string path, std::int64_t size, bool critical = false) {
  return File{std::move(path), size, std::string(64, '0'), critical, false};
}

// Records messages and the threads they came from.
class RecordingProgress final : public Progress {
 public:
  void Bytes(std::int64_t, std::int64_t) override { other(); }
  void File(int, int, const ::vy::core::File&) override { other(); }
  void Message(std::string_view text) override {
    std::lock_guard lock(mu_);
    messages_.emplace_back(text);
    threads_.insert(std::this_thread::get_id());
  }
  void Plan(const ::vy::core::Plan&) override { other(); }
  void Stage(::vy::core::Stage) override { other(); }

  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  int otherCalls() {
    std::lock_guard lock(mu_);
    return other_;
  }

 private:
  void other() {
    std::lock_guard lock(mu_);
    ++other_;
  }
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::set<std::thread::id> threads_;
  int other_ = 0;
};

std::vector<std::string> paths(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const File& f : files) out.push_back(f.Path);
  return out;
}

TEST(PlanWorkers, AlwaysFourToSixteen) {
  const int n = planWorkers();
  EXPECT_GE(n, 4);
  EXPECT_LE(n, 16);
  const unsigned cpus = std::thread::hardware_concurrency();
  if (cpus >= 4 && cpus <= 16) {
    EXPECT_EQ(n, static_cast<int>(cpus));
  }
}

TEST(BuildPlan, EmptyRelease) {
  TempDir root;
  RecordingProgress progress;
  const Plan plan = BuildPlan(root.str(), Release{}, &progress);
  EXPECT_EQ(progress.messages(), std::vector<std::string>{"Checking your files  \u2022  0 of 0"});
  EXPECT_EQ(plan.Total, 0);
  EXPECT_EQ(plan.OK, 0);
  EXPECT_EQ(plan.Bytes, 0);
  EXPECT_TRUE(plan.Errors.empty());
  EXPECT_FALSE(plan.NeedsUpdate());
  EXPECT_EQ(progress.otherCalls(), 0);
}

TEST(BuildPlan, ProgressCountsEveryThousandAfterZero) {
  struct Case {
    int files;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {2500,
       {"Checking your files  \u2022  0 of 2500", "Checking your files  \u2022  1000 of 2500",
        "Checking your files  \u2022  2000 of 2500"}},
      {2000,
       {"Checking your files  \u2022  0 of 2000", "Checking your files  \u2022  1000 of 2000",
        "Checking your files  \u2022  2000 of 2000"}},
      {999, {"Checking your files  \u2022  0 of 999"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    TempDir root;
    Release r;
    for (int i = 0; i < c.files; ++i) r.Files.push_back(sized("f/" + std::to_string(i), 1));
    RecordingProgress progress;
    const Plan plan = BuildPlan(root.str(), r, &progress);
    // Workers send the counts, so two of them may arrive out of order; "0 of" is always first.
    std::vector<std::string> got = progress.messages();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), c.want.front());
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(plan.Total, c.files);
    EXPECT_EQ(static_cast<int>(plan.Download.size()), c.files);
    EXPECT_EQ(plan.Bytes, c.files);
  }
}

TEST(BuildPlan, WithoutASinkStillPlans) {
  TempDir root;
  Release r;
  r.Files = {sized("a", 3)};
  const Plan plan = BuildPlan(root.str(), r);
  EXPECT_EQ(plan.Total, 1);
  EXPECT_EQ(paths(plan.Download), std::vector<std::string>{"a"});
}

TEST(BuildPlan, MixedFolderIsCountedListedAndOrdered) {
  TempDir root;
  Release r;
  r.Files = {
      recordOf("ok.bin", "fine"),          recordOf("Data\\Changed.bin", "want this"),
      recordOf("missing.bin", "12345678"), recordOf("Maps\\Dir.map", "map data"),
      recordOf("game.exe", "exe", true),   recordOf("critical-ok.dll", "dll", true),
      recordOf("loop.bin", "ab"),
  };
  writeFile(root / "ok.bin", "fine");
  writeFile(root / "Data/Changed.bin", "want that");
  std::filesystem::create_directories(root / "Maps/Dir.map");
  writeFile(root / "critical-ok.dll", "dll");
  std::filesystem::create_symlink("loop.bin", root / "loop.bin");

  const Plan plan = BuildPlan(root.str(), r, nullptr);
  EXPECT_EQ(plan.Total, 7);
  EXPECT_EQ(plan.OK, 2);
  EXPECT_EQ(plan.Total, plan.OK + static_cast<int>(plan.Download.size()));
  // Critical first, then larger first; ties keep release order.
  EXPECT_EQ(paths(plan.Download),
            (std::vector<std::string>{"game.exe", "Data\\Changed.bin", "missing.bin", "Maps\\Dir.map", "loop.bin"}));
  EXPECT_EQ(plan.Bytes, 3 + 9 + 8 + 8 + 2);
  ASSERT_EQ(plan.Errors.size(), 2u);
  EXPECT_EQ(plan.Errors[0].Path, "Maps\\Dir.map");
  EXPECT_EQ(plan.Errors[0].Err, "expected a file, found a directory: " + (root / "Maps/Dir.map"));
  EXPECT_EQ(plan.Errors[1].Path, "loop.bin");
  EXPECT_EQ(plan.Errors[1].Err, "stat " + (root / "loop.bin") + ": Too many levels of symbolic links");
}

TEST(BuildPlan, DownloadOrder) {
  struct Case {
    const char* name;
    std::vector<File> files;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"critical 1 KB before non-critical 2 GB",
       {sized("big.pak", 2'000'000'000), sized("small.dll", 1000, true)},
       {"small.dll", "big.pak"}},
      {"same size keeps release order",
       {sized("b", 5), sized("a", 5), sized("c", 5), sized("d", 6)},
       {"d", "b", "a", "c"}},
      {"critical ordered by size too",
       {sized("c1", 1, true), sized("n1", 100), sized("c2", 2, true), sized("c3", 2, true)},
       {"c2", "c3", "c1", "n1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    Release r;
    r.Files = c.files;
    EXPECT_EQ(paths(BuildPlan(root.str(), r).Download), c.want);
  }
}

TEST(BuildPlan, IntactFolderNeedsNothingAndTheSavedCacheSparesTheNextPlan) {
  TempDir root;
  Release r;
  for (int i = 0; i < 40; ++i) {
    const std::string content = "file number " + std::to_string(i);
    r.Files.push_back(recordOf("data/" + std::to_string(i) + ".bin", content, i % 10 == 0));
    writeFile(filePath(root.str(), r.Files.back().Path), content);
  }
  r.Files.push_back(recordOf("config.ini", "[defaults]\n"));
  writeFile(joinInstall(root.str(), kSettingsDefaultsName), "[defaults]\n");

  Plan plan = BuildPlan(root.str(), r);
  EXPECT_EQ(plan.OK, plan.Total);
  EXPECT_FALSE(plan.NeedsUpdate());
  EXPECT_TRUE(plan.Errors.empty());
  EXPECT_EQ(plan.Bytes, 0);

  // The cache was saved once planning ended: non-critical files are not opened again.
  ASSERT_TRUE(std::filesystem::exists(joinInstall(root.str(), kHashCacheName)));
  OpenWatch plain(filePath(root.str(), "data/1.bin"));
  OpenWatch critical(filePath(root.str(), "data/0.bin"));
  plan = BuildPlan(root.str(), r);
  EXPECT_EQ(plan.OK, plan.Total);
  if (plain.available()) {
    EXPECT_EQ(plain.opens(), 0);
    EXPECT_EQ(critical.opens(), 1);
  }
}

TEST(BuildPlan, RemeasureFindsFilesDamagedBehindTheCacheAndRewritesIt) {
  TempDir root;
  Release r;
  for (int i = 0; i < 20; ++i) {
    const std::string content = "file number " + std::to_string(i + 10);
    r.Files.push_back(recordOf("data/" + std::to_string(i) + ".bin", content));
    writeFile(filePath(root.str(), r.Files.back().Path), content);
  }
  ASSERT_FALSE(BuildPlan(root.str(), r).NeedsUpdate());
  // Two files damaged with their size and time kept.
  for (const char* rel : {"data/3.bin", "data/17.bin"}) {
    const std::string local = filePath(root.str(), rel);
    struct stat st {};
    ASSERT_EQ(::stat(local.c_str(), &st), 0);
    writeFile(local, std::string(static_cast<std::size_t>(st.st_size), 'X'));
    const timespec times[2] = {{0, UTIME_OMIT}, modifiedAt(st)};
    ASSERT_EQ(::utimensat(AT_FDCWD, local.c_str(), times, 0), 0);
  }
  EXPECT_FALSE(BuildPlan(root.str(), r).NeedsUpdate()) << "the cache vouches for both";

  const Plan repair = BuildPlan(root.str(), r, nullptr, CacheUse::Remeasure);
  ASSERT_EQ(repair.Download.size(), 2u);
  std::set<std::string> paths;
  for (const File& f : repair.Download) paths.insert(f.Path);
  EXPECT_EQ(paths, (std::set<std::string>{"data/3.bin", "data/17.bin"}));
  EXPECT_EQ(repair.OK, 18);
  // The saved cache now holds what was measured: an ordinary plan sees the damage too.
  EXPECT_EQ(BuildPlan(root.str(), r).Download.size(), 2u);
}

TEST(BuildPlan, CacheKeepsEntriesOfFilesNoLongerReleased) {
  TempDir root;
  Release r;
  r.Files = {recordOf("old.bin", "old"), recordOf("new.bin", "new")};
  writeFile(root / "old.bin", "old");
  writeFile(root / "new.bin", "new");
  (void)BuildPlan(root.str(), r);
  r.Files.erase(r.Files.begin());
  writeFile(root / "new.bin", "NEW");
  // A new time makes the next plan hash the file again, and so write the cache again.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "new.bin").c_str(), times, 0), 0);
  const Plan second = BuildPlan(root.str(), r);
  EXPECT_EQ(paths(second.Download), std::vector<std::string>{"new.bin"});
  hashCache cache = openHashCache(root.str());
  Result<FileInfo> info = statFile(root / "old.bin");
  ASSERT_TRUE(info);
  EXPECT_TRUE(cache.lookup("old.bin", *info));
}

}  // namespace
}  // namespace vy::core
