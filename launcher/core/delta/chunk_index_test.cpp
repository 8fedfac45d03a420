/*
 * Tests the piece index format from both ends: real indexes must survive encoding and decoding,
 * and damaged documents must be refused with the exact reason. The damage is done by patching a
 * valid document at fixed offsets, so the cases depend on the header and record layout. The
 * program's allocation operators are replaced here as well, which lets the last test measure the
 * largest block that decoding asks for.
 */
#include "launcher/core/delta/chunk_index.h"

#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "launcher/core/delta/file_chunks.h"
#include "launcher/core/errors/kinds.h"

// The largest single allocation while watching, to show that a hostile count reserves nothing.
namespace {
// Per thread, so that allocations on other threads do not disturb the measurement.
thread_local bool gWatch = false;
thread_local std::size_t gLargest = 0;
}  // namespace

// Replaces the operator for the whole test program, so it must behave normally while not watching.
// malloc may return null for 0 bytes, which would look like a failure here; hence the 1.
void* operator new(std::size_t n) {
  if (gWatch && n > gLargest) gLargest = n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both forms must release with free, because the memory came from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vy::core::delta {
namespace {

std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Cuts real data with the chunker, so the result satisfies the size rules that decodeIndex
// enforces.
ChunkIndex indexOf(std::span<const std::uint8_t> data, const ChunkParams& p) {
  ChunkIndex index{p, static_cast<std::int64_t>(data.size()), {}};
  for (const FoundPiece& f : chunkBytes(data, p)) index.pieces.push_back(f.piece);
  return index;
}

// Overwrites in place and does not grow the document: at + 4 must lie within it.
void putU32(std::vector<std::uint8_t>& doc, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) doc[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void putU64(std::vector<std::uint8_t>& doc, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) doc[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(ChunkIndex, RoundTrips) {
  const auto data = randomBytes(1 << 20, 5);
  // The second set shows that the parameters travel in the document and are not assumed to be the
  // defaults.
  for (const ChunkParams& p : {kDefaultChunkParams, ChunkParams{4096, 8192, 16384}}) {
    const ChunkIndex index = indexOf(data, p);
    const auto doc = encodeIndex(index);
    EXPECT_EQ(doc.size(), kChunkIndexHeaderBytes + kChunkIndexPieceBytes * index.pieces.size());
    // The bound computed from file size and min alone must hold for any real index.
    EXPECT_LE(static_cast<std::int64_t>(doc.size()), maxIndexBytesFor(index.fileSize, p.min));
    auto back = decodeIndex(doc, index.fileSize);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->params, p);
    EXPECT_EQ(back->fileSize, index.fileSize);
    EXPECT_EQ(back->pieces, index.pieces);
  }
  // An empty file has no pieces; its index is the header alone.
  const auto empty = encodeIndex({kDefaultChunkParams, 0, {}});
  EXPECT_EQ(empty.size(), static_cast<std::size_t>(kChunkIndexHeaderBytes));
  auto back = decodeIndex(empty, 0);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_TRUE(back->pieces.empty());
}

TEST(ChunkIndex, HostileDocumentsAreRefused) {
  const ChunkParams p{4096, 8192, 16384};
  // Three pieces: full, minimum, short last.
  const ChunkIndex good{p, 16384 + 4096 + 10, {{16384, {1}}, {4096, {2}}, {10, {3}}}};
  // The records start at 32, 68 and 104 and the document ends at 32 + 3 * 36 = 140 bytes; the
  // offsets and messages below rely on this.
  const auto base = encodeIndex(good);
  // An empty want means that the document is accepted; otherwise it is the detail after the common
  // prefix. The counts probe both sides of a limit: 20490 bytes at min 4096 allow 6 pieces, so 7
  // fails on the count, while 6 passes it and fails on the length, 32 + 6 * 36 = 248.
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    std::int64_t fileSize;
    std::string want;
  } cases[] = {
      {"good", [](auto&) {}, good.fileSize, ""},
      {"empty", [](auto& d) { d.clear(); }, good.fileSize, "0 bytes are shorter than the header"},
      {"short header", [](auto& d) { d.resize(31); }, good.fileSize, "31 bytes are shorter than the header"},
      {"wrong magic", [](auto& d) { d[0] = 'X'; }, good.fileSize, "not a piece index"},
      {"version 2", [](auto& d) { putU32(d, 4, 2); }, good.fileSize, "version 2"},
      {"min below the floor", [](auto& d) { putU32(d, 8, 1024); }, good.fileSize,
       "piece sizes 1024/8192/16384 out of bounds"},
      {"avg not a power of two", [](auto& d) { putU32(d, 12, 8000); }, good.fileSize,
       "piece sizes 4096/8000/16384 out of bounds"},
      {"max above the ceiling", [](auto& d) { putU32(d, 16, 0xffffffffu); }, good.fileSize,
       "piece sizes 4096/8192/4294967295 out of bounds"},
      {"another file size", [](auto& d) { putU64(d, 20, 20491); }, good.fileSize,
       "for a file of 20491 bytes, not 20490"},
      {"the caller's size differs", [](auto&) {}, good.fileSize + 1, "for a file of 20490 bytes, not 20491"},
      {"huge count", [](auto& d) { putU32(d, 28, 0xffffffffu); }, good.fileSize, "4294967295 pieces for 20490 bytes"},
      {"one piece too many for the size", [](auto& d) { putU32(d, 28, 7); }, good.fileSize, "7 pieces for 20490 bytes"},
      {"as many as the size allows", [](auto& d) { putU32(d, 28, 6); }, good.fileSize, "truncated: 140 bytes of 248"},
      {"truncated", [](auto& d) { d.pop_back(); }, good.fileSize, "truncated: 139 bytes of 140"},
      {"count above the records", [](auto& d) { putU32(d, 28, 4); }, good.fileSize, "truncated: 140 bytes of 176"},
      {"trailing bytes", [](auto& d) { d.push_back(0); }, good.fileSize, "1 bytes after the last piece"},
      {"piece of 0", [](auto& d) { putU32(d, 32 + 36, 0); }, good.fileSize, "piece 1 is empty"},
      {"piece above max", [](auto& d) { putU32(d, 32, 16385); }, good.fileSize,
       "piece 0 of 16385 bytes is above the maximum"},
      {"non-last piece below min", [](auto& d) { putU32(d, 32 + 36, 4095); }, good.fileSize,
       "piece 1 of 4095 bytes is below the minimum"},
      {"sizes short of the file", [](auto& d) { putU32(d, 32 + 72, 9); }, good.fileSize,
       "pieces cover 20489 bytes of 20490"},
      {"sizes past the file", [](auto& d) { putU32(d, 32 + 72, 11); }, good.fileSize,
       "pieces pass the end of the file at piece 2"},
      {"file beyond what pieces may cover",
       [](auto& d) { putU64(d, 20, static_cast<std::uint64_t>(kMaxChunkedFileSize) + 1); }, kMaxChunkedFileSize + 1,
       "a file of 17179869185 bytes cannot have pieces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that no change carries over to the next.
    auto doc = base;
    c.change(doc);
    auto r = decodeIndex(doc, c.fileSize);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->pieces, good.pieces);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), ErrBadPieceIndex));
    // Comparing the whole text shows that the intended check refused the document, and not an
    // earlier one.
    EXPECT_EQ(r.error().text(), "piece index is invalid: " + c.want);
  }
}

// A count that the file size allows but the document does not hold is refused before the
// pieces are reserved: 4 Mi records would take 144 MiB.
TEST(ChunkIndex, AHostileCountReservesNothing) {
  // encodeIndex does not check that pieces cover the file, so this yields a bare 32-byte header
  // for the largest file size.
  std::vector<std::uint8_t> doc = encodeIndex({{4096, 8192, 16384}, kMaxChunkedFileSize, {}});
  // 17179869184 / 4096 = 4194304 is exactly the most that the size allows, so the count check
  // passes and only the length check can refuse the document.
  putU32(doc, 28, static_cast<std::uint32_t>(kMaxChunkedFileSize / 4096));
  // Watching spans the decode call alone; the allocations of encodeIndex and of the assertions do
  // not count.
  gWatch = true;
  gLargest = 0;
  auto r = decodeIndex(doc, kMaxChunkedFileSize);
  gWatch = false;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "piece index is invalid: truncated: 32 bytes of 150994976");
  // Leaves room for the error text, yet lies far below the 150994944 bytes that the records would
  // need.
  EXPECT_LT(gLargest, 4096u);
}

}  // namespace
}  // namespace vy::core::delta
