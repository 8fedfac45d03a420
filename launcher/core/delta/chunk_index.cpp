/*
 * Converts a piece index to its binary document and back. Encoding appends the header and then one
 * record per piece and checks nothing; decoding takes no number in the document at its word and
 * returns an index only when all of them agree with each other and with the caller's file size.
 * The two sides share a layout of hand-written byte offsets, so a field moved or widened in one
 * must change in the other and in the size constants. No state is kept between calls.
 */
#include "launcher/core/delta/chunk_index.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "launcher/core/errors/kinds.h"

namespace vy::core::delta {
namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'Y', 'P', 'I'};

// Shifts put the lowest byte first whatever the host's byte order: 8192 becomes 00 20 00 00.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Starts at the highest byte and needs no alignment; the caller must know that four bytes are
// there.
std::uint32_t getU32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t getU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::unexpected<Error> bad(std::string_view detail) { return fail(wrap(ErrBadPieceIndex, detail)); }

}  // namespace

std::vector<std::uint8_t> encodeIndex(const ChunkIndex& index) {
  std::vector<std::uint8_t> out;
  out.reserve(kChunkIndexHeaderBytes + kChunkIndexPieceBytes * index.pieces.size());
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  putU32(out, kChunkIndexVersion);
  putU32(out, index.params.min);
  putU32(out, index.params.avg);
  putU32(out, index.params.max);
  putU64(out, static_cast<std::uint64_t>(index.fileSize));
  putU32(out, static_cast<std::uint32_t>(index.pieces.size()));
  for (const Piece& piece : index.pieces) {
    putU32(out, piece.size);
    out.insert(out.end(), piece.sha256.begin(), piece.sha256.end());
  }
  return out;
}

Result<ChunkIndex> decodeIndex(std::span<const std::uint8_t> doc, std::int64_t fileSize) {
  // The header reads below use fixed offsets inside these bytes, so this one check covers them.
  if (doc.size() < static_cast<std::size_t>(kChunkIndexHeaderBytes)) {
    return bad(fmt::format("{} bytes are shorter than the header", doc.size()));
  }
  const std::uint8_t* p = doc.data();
  if (!std::equal(std::begin(kMagic), std::end(kMagic), p)) return bad("not a piece index");
  if (const std::uint32_t v = getU32(p + 4); v != kChunkIndexVersion) return bad(fmt::format("version {}", v));
  ChunkIndex index;
  index.params = {getU32(p + 8), getU32(p + 12), getU32(p + 16)};
  // This must precede the division by min below: valid parameters have a min above zero.
  if (!validParams(index.params)) {
    return bad(fmt::format("piece sizes {}/{}/{} out of bounds", index.params.min, index.params.avg, index.params.max));
  }
  const std::uint64_t declared = getU64(p + 20);
  // Keeps the unsigned cast and the rounding sum below within range.
  if (fileSize < 0 || fileSize > kMaxChunkedFileSize) {
    return bad(fmt::format("a file of {} bytes cannot have pieces", fileSize));
  }
  if (declared != static_cast<std::uint64_t>(fileSize)) {
    return bad(fmt::format("for a file of {} bytes, not {}", declared, fileSize));
  }
  index.fileSize = fileSize;
  // The count is checked against what the file allows before anything is reserved for it.
  const std::uint64_t count = getU32(p + 28);
  // Rounded up, as only the last piece may be below min: 20490 bytes at min 4096 give (20490 +
  // 4095) / 4096 = 6. An empty file allows 0.
  const std::uint64_t most = static_cast<std::uint64_t>((fileSize + index.params.min - 1) / index.params.min);
  if (count > most) return bad(fmt::format("{} pieces for {} bytes", count, fileSize));
  const std::uint64_t want = static_cast<std::uint64_t>(kChunkIndexHeaderBytes) + kChunkIndexPieceBytes * count;
  // With the length exactly as wanted, the loop below can read count records without further
  // bounds checks.
  if (doc.size() < want) return bad(fmt::format("truncated: {} bytes of {}", doc.size(), want));
  if (doc.size() > want) return bad(fmt::format("{} bytes after the last piece", doc.size() - want));

  index.pieces.resize(count);
  std::int64_t sum = 0;
  const std::uint8_t* at = p + kChunkIndexHeaderBytes;
  for (std::uint64_t i = 0; i < count; ++i, at += kChunkIndexPieceBytes) {
    Piece& piece = index.pieces[i];
    piece.size = getU32(at);
    std::memcpy(piece.sha256.data(), at + 4, piece.sha256.size());
    if (piece.size == 0) return bad(fmt::format("piece {} is empty", i));
    if (piece.size > index.params.max)
      return bad(fmt::format("piece {} of {} bytes is above the maximum", i, piece.size));
    // The last piece is exempt, since it holds whatever is left of the file.
    if (i + 1 < count && piece.size < index.params.min) {
      return bad(fmt::format("piece {} of {} bytes is below the minimum", i, piece.size));
    }
    // The sum is compared after each piece, so it never runs more than one piece past fileSize and
    // cannot overflow.
    sum += piece.size;
    if (sum > fileSize) return bad(fmt::format("pieces pass the end of the file at piece {}", i));
  }
  if (sum != fileSize) return bad(fmt::format("pieces cover {} bytes of {}", sum, fileSize));
  return index;
}

}  // namespace vy::core::delta
