// The stored form of one piece: its raw bytes, or one zstd frame strictly shorter than them.
// The stored size tells them apart, so the reader never guesses. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "launcher/core/delta/chunk_index.h"
#include "launcher/core/errors/error.h"

namespace vy::core::delta {

// zstd-compressed when strictly shorter, else the raw bytes (publisher side).
[[nodiscard]] std::vector<std::uint8_t> encodePiece(std::span<const std::uint8_t> raw, int level = 3);

// stored.size() == want.size: raw; smaller: one zstd frame, decompressed into exactly
// want.size bytes and refused if it declares another size, needs a larger window than a piece,
// would yield more or fewer bytes, or is followed by anything; larger: refused. Then the
// SHA-256 is checked. Never allocates past want.size. Errors wrap ErrBadPiece.
[[nodiscard]] Result<std::vector<std::uint8_t>> decodePiece(std::span<const std::uint8_t> stored, const Piece& want);

}  // namespace vy::core::delta
