#include "launcher/core/delta/file_chunks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/platform/stat_time.h"
#include "launcher/core/release/crypto.h"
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

// Cut in spans on several threads, the pieces found are those of the file's own chunking
// (where its bytes let a span line up again, as random bytes do within a few pieces), and every
// piece returned is the bytes at its offset, whatever the bytes.
TEST_F(FileChunks, FindPiecesOnSeveralThreadsFindsTheFilesOwnPieces) {
  const ChunkParams p{4096, 8192, 32768};
  std::string periodic;
  const std::string block = randomText(3001, 6);
  while (periodic.size() < (23u << 20)) periodic += block;
  struct Case {
    const char* name;
    std::string content;
    bool linesUp;  // every piece of the file's own chunking is found
  };
  const Case cases[] = {
      {"random bytes", randomText((21 << 20) + 5, 5), true},
      {"one block repeated", periodic, false},
      {"zeros", std::string(19 << 20, '\0'), false},
  };
  for (const Case& c : cases) {
    const int fd = open(c.content);
    const std::vector<FoundPiece> own = chunkBytes(bytesOf(c.content), p);
    for (int workers : {1, 2, 3, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers) + " workers");
      auto got = findPieces(fd, p, workers, [](const FoundPiece&) { return true; });
      ASSERT_TRUE(got.has_value()) << got.error().text();
      for (std::size_t i = 0; i < got->size(); ++i) {
        const FoundPiece& f = (*got)[i];
        ASSERT_LE(f.offset + f.piece.size, c.content.size());
        ASSERT_EQ(f.piece.sha256, sha256(bytesOf(c.content).subspan(f.offset, f.piece.size))) << f.offset;
        if (i > 0) {
          const FoundPiece& e = (*got)[i - 1];
          ASSERT_TRUE(e.offset < f.offset || (e.offset == f.offset && e.piece.size < f.piece.size));
        }
      }
      if (workers == 1 || c.linesUp) {
        for (const FoundPiece& f : own) {
          ASSERT_TRUE(std::binary_search(got->begin(), got->end(), f,
                                         [](const FoundPiece& a, const FoundPiece& b) {
                                           return std::pair(a.offset, a.piece.size) < std::pair(b.offset, b.piece.size);
                                         }))
              << "the piece at " << f.offset;
        }
      }
      if (workers == 1) {
        EXPECT_EQ(*got, own);
      }
    }
  }

  // Only the pieces keep wants, and all of those the file's own chunking has.
  const Case& random = cases[0];
  const int fd = open(random.content);
  const auto odd = [](const FoundPiece& f) { return f.piece.sha256[0] % 2 == 1; };
  std::vector<FoundPiece> want;
  for (const FoundPiece& f : chunkBytes(bytesOf(random.content), p)) {
    if (odd(f)) want.push_back(f);
  }
  auto got = findPieces(fd, p, 4, odd);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(std::all_of(got->begin(), got->end(), odd));
  for (const FoundPiece& f : want) EXPECT_NE(std::find(got->begin(), got->end(), f), got->end()) << f.offset;
}

TEST_F(FileChunks, FindPiecesStopsAndFails) {
  const int fd = open(randomText(9 << 20, 7));
  std::stop_source stop;
  stop.request_stop();
  const auto all = [](const FoundPiece&) { return true; };
  auto r = findPieces(fd, {4096, 8192, 32768}, 4, all, stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrCancelled));

  r = findPieces(fd, {1, 2, 3}, 4, all);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrBadPieceIndex));

  const int folder = ::open(dir_.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  fds_.push_back(folder);
  r = findPieces(folder, kDefaultChunkParams, 4, all);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().sysErrno(), EISDIR) << r.error().text();
}

}  // namespace
}  // namespace vy::core::delta
