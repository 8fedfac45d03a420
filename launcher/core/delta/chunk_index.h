// The piece index of one file: the chunking parameters and each piece's size and SHA-256, in
// file order. Binary, little-endian: a 32-byte header ("VYPI", version 1, min, avg, max as
// u32, file size as u64, piece count as u32), then per piece its size (u32) and SHA-256.
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "launcher/core/delta/chunking.h"
#include "launcher/core/errors/error.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/chunk_ref.h"

namespace vy::core::delta {

struct Piece {
  std::uint32_t size = 0;
  Digest sha256{};
  friend bool operator==(const Piece&, const Piece&) = default;
};

struct ChunkIndex {
  ChunkParams params{};
  std::int64_t fileSize = 0;
  std::vector<Piece> pieces;
};

inline constexpr std::uint32_t kChunkIndexVersion = 1;
// The bounds live beside the release member that names an index, so that release needs
// nothing of this module.
using ::vy::core::kMaxChunkIndexBytes;
using ::vy::core::maxIndexBytesFor;

[[nodiscard]] std::vector<std::uint8_t> encodeIndex(const ChunkIndex& index);

// Bounded: refuses wrong magic/version, invalid params, a file size other than fileSize, a
// piece count above what fileSize allows (before reserving anything), a piece of 0 or more than
// params.max bytes, a non-last piece below params.min, sizes not adding up to fileSize, and
// trailing bytes. Errors wrap ErrBadPieceIndex.
[[nodiscard]] Result<ChunkIndex> decodeIndex(std::span<const std::uint8_t> doc, std::int64_t fileSize);

}  // namespace vy::core::delta
