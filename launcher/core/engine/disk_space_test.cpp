// The free-space check: what an update needs on disk counted from the files it replaces and
// the partials it takes up, and an update refused with both figures before any file request.
#include "launcher/core/engine/disk_space.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/store/partial_file.h"
#include "tests/support/engine_realm.h"
#include "tests/support/file_record.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kMiB = 1024 * 1024;

File sized(std::string path, std::int64_t size) {
  return File{std::move(path), size, std::string(64, 'a'), false, false};
}

TEST(DiskSpace, TheNeedCountsGrowthThePartialsHeldAndTheLargestFilesReplacedWhileStaged) {
  struct Existing {
    std::string path;
    std::int64_t size;
  };
  struct Case {
    const char* name;
    std::vector<File> download;
    std::vector<Existing> onDisk;
    std::int64_t partialOfFirst;  // bytes a partial of the first file holds, with its record
    std::int64_t need;
  };
  std::vector<File> tenReplaced;
  std::vector<Existing> tenOld;
  for (int i = 0; i < 10; ++i) {
    tenReplaced.push_back(sized(fmt::format("f{}.bin", i), kMiB + i));
    tenOld.push_back({fmt::format("f{}.bin", i), kMiB});
  }
  const Case cases[] = {
      {"a new file", {sized("a.bin", 10 * kMiB)}, {}, 0, 10 * kMiB},
      {"a file growing: the old one stays until the rename",
       {sized("a.bin", 12 * kMiB)},
       {{"a.bin", 10 * kMiB}},
       0,
       12 * kMiB},
      {"a file shrinking", {sized("a.bin", 10 * kMiB)}, {{"a.bin", 12 * kMiB}}, 0, 10 * kMiB},
      {"a new file partly downloaded", {sized("a.bin", 10 * kMiB)}, {}, 4 * kMiB, 6 * kMiB},
      {"a folder in the way counts nothing", {sized("d", 3 * kMiB)}, {{"d/x", 5}}, 0, 3 * kMiB},
      // Ten files replaced by slightly larger ones: their growth, and the old bytes of the
      // eight largest, which may wait beside their replacements at once.
      {"ten replaced", tenReplaced, tenOld, 0, 45 + 8 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir root;
    for (const Existing& e : c.onDisk) {
      test::writeFile(root / e.path, std::string(static_cast<std::size_t>(e.size), 'o'));
    }
    if (c.partialOfFirst > 0) {
      const File& f = c.download.front();
      fs::create_directories(root / ".vylauncher/partial");
      test::writeFile(root / (".vylauncher/partial/" + wholePartialName(f)),
                      std::string(static_cast<std::size_t>(c.partialOfFirst), 'p'));
      test::writeFile(root / (".vylauncher/partial/" + flushedRecordName(f)), fmt::format("{}\n", c.partialOfFirst));
    }
    Plan plan;
    plan.Download = c.download;
    EXPECT_EQ(diskSpaceNeeded(root.str(), plan), c.need);
  }
}

TEST(DiskSpace, TooLittleFreeIsRefusedWithBothFiguresAndEnoughPasses) {
  const test::TempDir root;
  test::FakeEnvironment env;
  Plan plan;
  plan.Download = {sized("big.pak", 13'207'024'435)};  // 12.3 GiB
  env.setFreeBytes(4'402'341'478);                     // 4.1 GiB
  Status s = checkDiskSpace(root.str(), plan, env);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "needs 12.3 GB free on " + root.str() + ", 4.1 GB available");
  env.setFreeBytes(13'207'024'435);
  EXPECT_TRUE(checkDiskSpace(root.str(), plan, env));
}

TEST(DiskSpace, AnUpdateTooLargeForTheDiskAsksForNoFile) {
  enginetest::Realm realm;
  realm.mark();
  realm.offer(1, {{"game.exe", "game"}, {"data/big.pak", std::string(300000, 'b')}});
  realm.env.setFreeBytes(100000);
  auto engine = realm.engine();
  enginetest::RecordingProgress progress;
  Result<EngineResult> r = engine->Update(std::stop_token{}, &progress);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "needs 293.0 KB free on " + realm.root.str() + ", 97.7 KB available");
  EXPECT_EQ(realm.fileRequests(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(realm.root / "data/big.pak"));
}

}  // namespace
}  // namespace vy::core
