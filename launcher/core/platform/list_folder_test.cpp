#include "launcher/core/platform/list_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/platform/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

// One of each kind that a folder can hold, names chosen so that an order by anything but
// unsigned bytes (signed chars, a locale, case folding) differs.
class ListFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "folder/inner");
    fs::create_directories(dir_ / "elsewhere");
    writeFile(dir_ / "folder/b.txt", "four");
    writeFile(dir_ / "folder/Zed", "");
    writeFile(dir_ / "folder/.hidden", "");
    writeFile(dir_ / "folder/\xc3\xa9t\xc3\xa9", "");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "folder/to-folder");
    fs::create_symlink(dir_ / "nowhere", dir_ / "folder/dangling");
    ASSERT_EQ(::mkfifo((dir_ / "folder/pipe").c_str(), 0600), 0);
    folder_.reset(::open((dir_ / "folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_.valid());
  }

  TempDir dir_;
  UniqueFd folder_;
};

const std::vector<std::pair<std::string, mode_t>> kWant = {
    {".hidden", S_IFREG}, {"Zed", S_IFREG},  {"b.txt", S_IFREG},     {"dangling", S_IFLNK},
    {"inner", S_IFDIR},   {"pipe", S_IFIFO}, {"to-folder", S_IFLNK}, {"\xc3\xa9t\xc3\xa9", S_IFREG},
};

std::vector<std::pair<std::string, mode_t>> namesAndTypes(const std::vector<FolderEntry>& entries) {
  std::vector<std::pair<std::string, mode_t>> out;
  for (const FolderEntry& e : entries) out.emplace_back(e.name, e.info.st_mode & S_IFMT);
  return out;
}

TEST_F(ListFolderTest, ListsEveryEntryByBytesWithoutFollowingAny) {
  for (const EntryDetail detail : {EntryDetail::Type, EntryDetail::Stat}) {
    SCOPED_TRACE(detail == EntryDetail::Type ? "type" : "stat");
    const auto entries = listFolder(folder_.get(), dir_ / "folder", detail);
    ASSERT_TRUE(entries) << entries.error().text();
    EXPECT_EQ(namesAndTypes(*entries), kWant);
  }
}

TEST_F(ListFolderTest, StatDescribesTheEntryItself) {
  const auto entries = listFolder(folder_.get(), dir_ / "folder", EntryDetail::Stat);
  ASSERT_TRUE(entries) << entries.error().text();
  for (const FolderEntry& e : *entries) {
    SCOPED_TRACE(e.name);
    struct stat own {};
    ASSERT_EQ(::lstat((dir_.path() / "folder" / e.name).c_str(), &own), 0);
    EXPECT_EQ(e.info.st_ino, own.st_ino);
    EXPECT_EQ(e.info.st_size, own.st_size);
    EXPECT_EQ(e.info.st_mode, own.st_mode);
  }
  struct stat followed {};
  ASSERT_EQ(::stat((dir_ / "elsewhere").c_str(), &followed), 0);
  for (const FolderEntry& e : *entries) EXPECT_NE(e.info.st_ino, followed.st_ino) << e.name;
}

TEST_F(ListFolderTest, AsReadHoldsTheSameEntries) {
  auto entries = listFolder(folder_.get(), dir_ / "folder", EntryDetail::Type, EntryOrder::AsRead);
  ASSERT_TRUE(entries) << entries.error().text();
  auto got = namesAndTypes(*entries);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, kWant);
}

// The caller's descriptor is neither taken over nor moved along: listing it again gives all of
// it again, and it still works afterwards.
TEST_F(ListFolderTest, LeavesTheCallersDescriptorAsItWas) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto entries = listFolder(folder_.get(), dir_ / "folder");
    ASSERT_TRUE(entries) << entries.error().text();
    EXPECT_EQ(entries->size(), kWant.size());
  }
  struct stat st {};
  EXPECT_EQ(::fstatat(folder_.get(), "b.txt", &st, 0), 0);
}

TEST_F(ListFolderTest, AnEmptyFolderHasNoEntries) {
  const UniqueFd inner(::openat(folder_.get(), "inner", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(inner.valid());
  const auto entries = listFolder(inner.get(), dir_ / "folder/inner");
  ASSERT_TRUE(entries) << entries.error().text();
  EXPECT_TRUE(entries->empty());
}

TEST_F(ListFolderTest, ADescriptorOfAFileFailsNamingThePath) {
  const UniqueFd file(::openat(folder_.get(), "b.txt", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  const auto entries = listFolder(file.get(), "shown/b.txt");
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().sysErrno(), ENOTDIR);
  EXPECT_EQ(entries.error().text().rfind("open shown/b.txt: ", 0), 0u) << entries.error().text();
}

}  // namespace
}  // namespace vy::core
