/*
 * Tests file, descriptor and piecewise hashing as well as the digest comparison. Expected digests
 * are either literals or come from the one-shot sha256 helper, so the streaming path is checked
 * against a separate computation. File tests work in a temporary folder of their own, and those on
 * special files run under a watchdog because a regression there could hang instead of failing.
 */
#include "launcher/core/store/hash_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "launcher/core/release/bytes.h"
#include "launcher/core/release/crypto.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace vy::core {
namespace {

using vy::test::TempDir;
using vy::test::writeFile;

// Repeatable test content. The product alone repeats every 256 bytes, which would make all 128 KiB
// blocks identical; adding i / 977 shifts the pattern, so a block hashed twice or out of order
// changes the digest.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

TEST(HashFile, KnownDigestsAndSizesAcrossTheReadBuffer) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // empty: the one-shot digest of content
  };
  // The sizes sit around the 128 KiB read buffer. An exact fit needs one more read to see the end,
  // one byte more leaves a nearly stale buffer behind a single new byte, and 3 MiB + 17 is 24 full
  // buffers and 17 bytes.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"exactly one buffer", patterned(128 * 1024), ""},
      {"one byte past a buffer", patterned(128 * 1024 + 1), ""},
      {"several buffers", patterned(3 * 1024 * 1024 + 17), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    writeFile(path, c.content);
    const std::string want = c.want.empty() ? hexEncode(sha256(asBytes(c.content))) : c.want;
    Result<std::string> got = HashFile(path);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want);
  }
}

// The open error has to come through hashRegularFile and HashFile with its text unchanged.
TEST(HashFile, MissingFileIsNotExistWithThePath) {
  TempDir dir;
  const std::string path = dir / "nope.bin";
  Result<std::string> got = HashFile(path);
  ASSERT_FALSE(got);
  EXPECT_TRUE(isNotExist(got.error()));
  EXPECT_EQ(got.error().text(), "open " + path + ": No such file or directory");
}

// Opening a FIFO that has no writer can block, and /dev/zero never reaches an end, hence the time
// limit around each call. The zero entry is a link, so the refusal has to depend on the target,
// not on the link itself.
TEST(HashFile, WhatIsNotARegularFileIsRefusedUnread) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  writeFile(dir / "real", "abc");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  for (const char* name : {"fifo", "zero"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    Result<std::string> got = test::returnsWithin(path, [&] { return HashFile(path); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().sysErrno(), EINVAL);
    EXPECT_EQ(got.error().text(), "read " + path + ": not a regular file");
    Result<std::optional<std::string>> regular = test::returnsWithin(path, [&] { return hashRegularFile(path); });
    ASSERT_TRUE(regular) << regular.error().text();
    // The outer Result succeeded; it is the optional inside that is empty.
    EXPECT_FALSE(*regular);
  }
  // A link to a regular file is followed.
  Result<std::string> linked = HashFile(dir / "link");
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(*linked, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashFile, DescriptorIsHashedFromItsPositionAndStaysOpen) {
  TempDir dir;
  const std::string content = patterned(300'000);
  const std::string path = dir / "f.bin";
  writeFile(path, content);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Skipping 1000 of the 300,000 bytes leaves 299,000, still more than two read buffers, so the
  // loop has to continue from the moved position.
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  Result<std::string> got = hashDescriptor(fd, path);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, hexEncode(sha256(asBytes(std::string_view(content).substr(1000)))));
  // F_GETFD returns -1 for a closed descriptor.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor was closed";
  ::close(fd);
}

TEST(Sha256Stream, PiecesGiveTheOneShotDigest) {
  const std::string content = patterned(1'000'003);
  Sha256Stream sha;
  const ByteView all = asBytes(content);
  // Gives 244 pieces of 4093 bytes and a last one of 1311, so piece borders do not line up with
  // SHA-256's 64-byte blocks.
  for (std::size_t off = 0; off < all.size(); off += 4093)
    sha.update(all.subspan(off, std::min<std::size_t>(4093, all.size() - off)));
  // An empty piece before finishing must not alter the digest.
  sha.update({});
  EXPECT_EQ(sha.finishHex(), hexEncode(sha256(all)));
}

TEST(HashesEqual, ByteExact) {
  const std::string a = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string lastDiffers = a;
  // The digest ends in 'd' and starts with 'b', so 'c' makes a real difference at either end.
  lastDiffers.back() = 'c';
  std::string firstDiffers = a;
  firstDiffers.front() = 'c';
  std::string upper = a;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string x, y;
    bool equal;
  };
  const Case cases[] = {
      {"same", a, a, true},
      {"both empty", "", "", true},
      {"last byte", a, lastDiffers, false},
      {"first byte", a, firstDiffers, false},
      {"upper-case digits differ", a, upper, false},
      {"prefix", a, a.substr(0, 63), false},
      {"empty against digest", "", a, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hashesEqual(c.x, c.y), c.equal);
    // Swapped as well, because the loop runs over the first argument's length: the shorter text
    // must be refused on either side.
    EXPECT_EQ(hashesEqual(c.y, c.x), c.equal);
  }
}

}  // namespace
}  // namespace vy::core
