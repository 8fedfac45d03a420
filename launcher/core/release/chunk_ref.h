// The optional per-file reference to a piece index (delta updates) and the bounds the release
// checks it against. The index format itself lives in delta/chunk_index.h; the sizes here are
// the ones both sides must agree on, kept here so that release needs nothing above it.
#pragma once

#include <cstdint>
#include <string>

namespace vy::core {

// The index document of one file: its SHA-256 (64 hexadecimal digits) and its size in bytes.
struct ChunkRef {
  std::string SHA256;
  std::int64_t Size = 0;
};

// An index document is a fixed header followed by one record (size and SHA-256) per piece.
inline constexpr std::int64_t kChunkIndexHeaderBytes = 32;
inline constexpr std::int64_t kChunkIndexPieceBytes = 36;
// The smallest minimum piece size and the largest maximum any index may declare.
inline constexpr std::uint32_t kMinPieceFloor = 4 * 1024;
inline constexpr std::uint32_t kMaxPieceCeiling = 16 * 1024 * 1024;
// The largest file that may carry pieces; a larger one is always fetched whole.
inline constexpr std::int64_t kMaxChunkedFileSize = std::int64_t{16} << 30;

// The largest index a file of fileSize bytes can have when no piece but the last is below
// minPiece; -1 for a size outside [0, kMaxChunkedFileSize] or a minPiece of 0.
[[nodiscard]] constexpr std::int64_t maxIndexBytesFor(std::int64_t fileSize, std::uint32_t minPiece) {
  if (fileSize < 0 || fileSize > kMaxChunkedFileSize || minPiece == 0) return -1;
  const std::int64_t pieces = (fileSize + minPiece - 1) / minPiece;
  return kChunkIndexHeaderBytes + kChunkIndexPieceBytes * pieces;
}

inline constexpr std::int64_t kMaxChunkIndexBytes = maxIndexBytesFor(kMaxChunkedFileSize, kMinPieceFloor);

}  // namespace vy::core
