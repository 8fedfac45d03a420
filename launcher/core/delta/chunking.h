// Content-defined chunking of files into pieces (FastCDC with normalised chunking): a piece
// boundary depends only on the bytes before it, so an edit moves the boundaries near it and
// leaves the pieces elsewhere alike. Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vy::core::delta {

// Piece sizes in bytes: no piece but a file's last is below min, none above max, and a
// boundary is sought near avg (a power of two).
struct ChunkParams {
  std::uint32_t min, avg, max;
  friend bool operator==(const ChunkParams&, const ChunkParams&) = default;
};

// Chosen by bench/delta/chunking_bench.cpp: of 8/32/128 to 64/256/1024 KiB, the fewest bytes
// fetched (pieces and index) after a 1 MiB overwrite or insert in a 256 MiB file.
inline constexpr ChunkParams kDefaultChunkParams{16 * 1024, 64 * 1024, 256 * 1024};

// Length of the first piece of data: FastCDC with normalised chunking and a fixed gear table
// (deterministic everywhere). data holds at least p.max bytes or the rest of the file (atEnd).
// Returns a value in [1, min(p.max, data.size())]; 0 only for empty data. p must be valid.
[[nodiscard]] std::size_t cutPoint(std::span<const std::uint8_t> data, const ChunkParams& p, bool atEnd);

// Bounds check of parameters read from outside (index documents): kMinPieceFloor <= min <=
// avg <= max <= kMaxPieceCeiling, min < max, avg a power of two.
[[nodiscard]] bool validParams(const ChunkParams& p);

}  // namespace vy::core::delta
