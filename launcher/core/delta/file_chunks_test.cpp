#include "launcher/core/delta/file_chunks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/platform/stat_time.h"
#include "tests/support/temp_dir.h"

namespace vy::core::delta {
namespace {

std::string randomText(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class FileChunks : public ::testing::Test {
 protected:
  // Opens a file read-only holding content; closed with the fixture.
  int open(const std::string& content) {
    const std::string path = dir_ / ("f" + std::to_string(fds_.size()));
    test::writeFile(path, content);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }
  test::TempDir dir_;
  std::vector<int> fds_;
};

TEST_F(FileChunks, EqualsChunkBytesAndLeavesTheFileAlone) {
  const std::string sizes[] = {randomText((5 << 20) + 777, 1), randomText(100, 2), std::string(3 << 20, 'z'),
                               randomText(kDefaultChunkParams.max, 3), ""};
  for (const ChunkParams& p : {kDefaultChunkParams, ChunkParams{4096, 8192, 32768}}) {
    for (const std::string& content : sizes) {
      SCOPED_TRACE(std::to_string(content.size()) + " bytes, avg " + std::to_string(p.avg));
      const int fd = open(content);
      ASSERT_EQ(::lseek(fd, 17, SEEK_SET), 17);
      struct stat before {};
      ASSERT_EQ(::fstat(fd, &before), 0);
      auto got = chunkFile(fd, p);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, chunkBytes(bytesOf(content), p));
      EXPECT_EQ(got->empty(), content.empty());
      struct stat after {};
      ASSERT_EQ(::fstat(fd, &after), 0);
      EXPECT_EQ(modifiedAt(after).tv_sec, modifiedAt(before).tv_sec);
      EXPECT_EQ(modifiedAt(after).tv_nsec, modifiedAt(before).tv_nsec);
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 17);
      EXPECT_EQ(test::readFile(dir_ / ("f" + std::to_string(fds_.size() - 1))), content);
    }
  }
}

TEST_F(FileChunks, StopsReadErrorsAndBadParams) {
  const int fd = open(randomText(1 << 20, 4));
  std::stop_source stop;
  stop.request_stop();
  auto r = chunkFile(fd, kDefaultChunkParams, stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrCancelled));

  r = chunkFile(fd, {1, 2, 3});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrBadPieceIndex));

  const int folder = ::open(dir_.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  fds_.push_back(folder);
  r = chunkFile(folder, kDefaultChunkParams);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().sysErrno(), EISDIR) << r.error().text();
}

}  // namespace
}  // namespace vy::core::delta
