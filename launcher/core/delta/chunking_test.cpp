/*
 * Tests where files are cut into pieces, from the single cut to whole files through chunkBytes.
 * Fixed inputs are compared with recorded boundaries, other inputs with the size bounds, and
 * edited copies of a file with the pieces of the original. All data comes from seeded generators,
 * so a failure repeats on the next run. The recorded boundaries hold only as long as the generator
 * and its seeds stay as they are.
 */
#include "launcher/core/delta/chunking.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/delta/file_chunks.h"
#include "launcher/core/release/chunk_ref.h"

namespace vy::core::delta {
namespace {

// Each draw supplies eight bytes, taken by shifts from the lowest up, so the data is the same on
// any byte order. The recorded boundaries rest on this sequence. The inner condition drops the
// surplus bytes of the last draw when n is no multiple of 8.
std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return out;
}

// Gives the end of each piece, so the last value is the file size.
std::vector<std::uint64_t> boundaries(const std::vector<FoundPiece>& pieces) {
  std::vector<std::uint64_t> out;
  for (const FoundPiece& f : pieces) out.push_back(f.offset + f.piece.size);
  return out;
}

// Requires the pieces to follow each other from offset 0 without gap or overlap and to end at
// size.
void expectWellFormed(const std::vector<FoundPiece>& pieces, std::size_t size, const ChunkParams& p) {
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pieces[i].offset, at);
    EXPECT_GE(pieces[i].piece.size, 1u);
    EXPECT_LE(pieces[i].piece.size, p.max);
    // Only the last piece may be shorter than min.
    if (i + 1 < pieces.size()) {
      EXPECT_GE(pieces[i].piece.size, p.min);
    }
    at += pieces[i].piece.size;
  }
  EXPECT_EQ(at, size);
}

// Recorded once from this implementation: a change to the gear table, the masks or the
// normalisation moves them, and every published index would stop matching.
TEST(Chunking, FixedInputGivesFixedBoundaries) {
  const auto data = randomBytes(1 << 20, 1);
  const auto got = boundaries(chunkBytes(data, kDefaultChunkParams));
  const std::vector<std::uint64_t> want = {49745,  129886, 198629, 275643, 348637, 417860, 485092, 521783,  590438,
                                           661290, 679067, 764312, 786582, 853349, 898412, 982885, 1008546, 1048576};
  EXPECT_EQ(got, want);
  const ChunkParams small{4096, 8192, 32768};
  // 49745 is in both lists. Here the piece is past avg and tests the top 11 bits of the hash;
  // above it was before avg and tested the top 18, which include those 11. The hash is the same in
  // both runs, since bytes more than 64 steps back are shifted out.
  const auto gotSmall = boundaries(chunkBytes(std::span(data).first(100000), small));
  const std::vector<std::uint64_t> wantSmall = {9795,  18638, 28359, 39540, 49745, 58604,
                                                69454, 74585, 85962, 95704, 100000};
  EXPECT_EQ(gotSmall, wantSmall);
}

TEST(Chunking, PiecesRespectTheBoundsForAnyData) {
  const ChunkParams params[] = {
      kDefaultChunkParams, {4096, 8192, 32768}, {8192, 32768, 131072}, {32768, 131072, 524288}};
  // Equal bytes settle the hash to one value after 64 steps, and the pattern below repeats every
  // 251 bytes, so the bounds are also tried on data without varied cuts.
  std::vector<std::uint8_t> zeros(3 << 20, 0);
  std::vector<std::uint8_t> pattern(3 << 20);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i % 251);
  // The extra 12345 bytes give a size that is no multiple of 8 or of any piece size used here.
  auto random = randomBytes((3 << 20) + 12345, 7);
  for (const ChunkParams& p : params) {
    for (const std::vector<std::uint8_t>* data : {&zeros, &pattern, &random}) {
      SCOPED_TRACE(std::to_string(p.avg) + " " + std::to_string(data->size()));
      const auto pieces = chunkBytes(*data, p);
      expectWellFormed(pieces, data->size(), p);
      if (data == &random) {
        // Content-defined cuts on random data land between the bounds, near the average.
        const double mean = static_cast<double>(data->size()) / static_cast<double>(pieces.size());
        // For the default parameters the mean must lie between 16384 + 24576 = 40960 and 131072
        // bytes.
        EXPECT_GT(mean, p.min + (p.avg - p.min) / 2.0);
        EXPECT_LT(mean, 2.0 * p.avg);
      }
    }
  }
}

TEST(Chunking, CutPointEdges) {
  const ChunkParams p = kDefaultChunkParams;
  const auto data = randomBytes(p.max * 2, 3);
  const std::span<const std::uint8_t> all(data);
  // Empty data is the one input that gives 0; a loop advancing by the result would not move on.
  EXPECT_EQ(cutPoint(all.first(0), p, true), 0u);
  EXPECT_EQ(cutPoint(all.first(1), p, true), 1u);
  // At min or below, the data is one piece and no byte is hashed.
  EXPECT_EQ(cutPoint(all.first(p.min), p, true), p.min);
  const std::size_t cut = cutPoint(all, p, false);
  EXPECT_GT(cut, p.min);
  EXPECT_LE(cut, p.max);
  // Only the bytes up to the cut decide it.
  EXPECT_EQ(cutPoint(all.first(cut), p, true), cut);
  EXPECT_EQ(cutPoint(all.first(p.max), p, false), cut);
  // Without a cut the piece is the largest allowed.
  const std::vector<std::uint8_t> zeros(p.max * 2, 0);
  const std::size_t z = cutPoint(zeros, p, false);
  // Only the bounds are checked, because whether zeros ever cut depends on the gear table's first
  // entry.
  EXPECT_GE(z, p.min);
  EXPECT_LE(z, p.max);
}

TEST(Chunking, ValidParams) {
  // Most refused cases break a single rule: 8192/8192/8192 fails only because min must be below
  // max, and 12288 lies between its neighbours but has two bits set. An avg equal to min or to max
  // is allowed.
  struct Case {
    ChunkParams p;
    bool ok;
  } cases[] = {
      {kDefaultChunkParams, true},
      {{kMinPieceFloor, kMinPieceFloor, 2 * kMinPieceFloor}, true},
      {{kMinPieceFloor, kMaxPieceCeiling, kMaxPieceCeiling}, true},
      {{kMinPieceFloor - 1, 8192, 32768}, false},
      {{0, 8192, 32768}, false},
      {{8192, 8192, 8192}, false},
      {{16384, 8192, 32768}, false},
      {{4096, 65536, 32768}, false},
      {{4096, 12288, 32768}, false},
      {{4096, 8192, kMaxPieceCeiling + 1}, false},
      {{4096, 8192, 0xffffffffu}, false},
      {{0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.p.min) + "/" + std::to_string(c.p.avg) + "/" + std::to_string(c.p.max));
    EXPECT_EQ(validParams(c.p), c.ok);
  }
  EXPECT_TRUE(validParams(kDefaultChunkParams));
}

// The point of content-defined pieces: after an edit, every piece away from it is found again
// by its hash, so only the pieces at the edit are fetched.
TEST(Chunking, PiecesAwayFromAnEditSurviveIt) {
  constexpr std::size_t kSize = 6 << 20, kMiB = 1 << 20, kMid = 3 << 20;
  const auto old = randomBytes(kSize, 11);
  const auto fresh = randomBytes(kMiB, 12);
  struct Case {
    const char* name;
    // The old bytes from start up to, not including, oldEnd are replaced. Equal values mean a pure
    // insertion, and oldEnd at the file size with nothing inserted means a truncation.
    std::size_t start, oldEnd;  // the edited region, in the old file
    std::vector<std::uint8_t> data;
  };
  std::vector<Case> cases;
  // Joins the old bytes before start, the inserted bytes and the old bytes from oldEnd on.
  auto edit = [&](const char* name, std::size_t start, std::size_t oldEnd, std::span<const std::uint8_t> insert) {
    std::vector<std::uint8_t> d(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(start));
    d.insert(d.end(), insert.begin(), insert.end());
    d.insert(d.end(), old.begin() + static_cast<std::ptrdiff_t>(oldEnd), old.end());
    cases.push_back({name, start, oldEnd, std::move(d)});
  };
  edit("overwrite 1 MiB in the middle", kMid, kMid + kMiB, fresh);
  edit("insert 1 MiB in the middle", kMid, kMid, fresh);
  edit("delete 1 MiB in the middle", kMid, kMid + kMiB, {});
  edit("overwrite one byte", kMid + 5, kMid + 6, std::span(fresh).first(1));
  edit("insert one byte near the start", 100, 100, std::span(fresh).first(1));
  edit("append 1 MiB", kSize, kSize, fresh);
  edit("truncate 1 MiB", kSize - kMiB, kSize, {});

  for (const ChunkParams& p : {kDefaultChunkParams, ChunkParams{8192, 32768, 131072}}) {
    const auto before = chunkBytes(old, p);
    // Looked up by hash without the offset, so a piece that an insertion merely shifted still
    // counts as present.
    std::set<Digest> oldHashes;
    for (const FoundPiece& f : before) oldHashes.insert(f.piece.sha256);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " avg " + std::to_string(p.avg));
      const auto after = chunkBytes(c.data, p);
      expectWellFormed(after, c.data.size(), p);
      std::set<Digest> newHashes;
      std::uint64_t fetched = 0;
      for (const FoundPiece& f : after) {
        newHashes.insert(f.piece.sha256);
        // A new piece that occurs twice is counted twice, so this is an upper estimate of the
        // bytes to fetch.
        if (!oldHashes.contains(f.piece.sha256)) fetched += f.piece.size;
      }
      // Old pieces outside the edit that the new file lost: only the few right after it, until the
      // cuts fall in step again.
      int lost = 0;
      for (const FoundPiece& f : before) {
        // A piece that reaches across start or oldEnd is touched by the edit and may change; the
        // others should be found again.
        const bool outside = f.offset + f.piece.size <= c.start || f.offset >= c.oldEnd;
        if (outside && !newHashes.contains(f.piece.sha256)) ++lost;
      }
      EXPECT_LE(lost, 3);
      // Solves new size = old size - (oldEnd - start) + inserted. Overwriting 1 MiB gives 6 + 4 -
      // 3 - 6 = 1 MiB. The additions come first so that the unsigned sum does not pass below zero.
      const std::uint64_t inserted = c.data.size() + c.oldEnd - c.start - old.size();
      // The allowance of four largest pieces covers those cut anew around the edit: 4 * 262144
      // bytes, or 1 MiB, for the defaults.
      EXPECT_LE(fetched, inserted + 4ull * p.max);
    }
  }
}

}  // namespace
}  // namespace vy::core::delta
