// Pieces of a file or a buffer as the chunker cuts them, with their SHA-256. Stateless;
// thread-safe; findPieces starts threads of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <vector>

#include "launcher/core/delta/chunk_index.h"
#include "launcher/core/delta/chunking.h"
#include "launcher/core/errors/error.h"

namespace vy::core::delta {

struct FoundPiece {
  std::uint64_t offset = 0;
  Piece piece;
  friend bool operator==(const FoundPiece&, const FoundPiece&) = default;
};

// Chunks an open file from offset 0 with pread (never writes, never moves the file offset),
// hashing each piece; bounded memory (one buffer of a few times p.max). A stop ends it early
// with ErrCancelled; invalid params are refused.
[[nodiscard]] Result<std::vector<FoundPiece>> chunkFile(int fd, const ChunkParams& p, std::stop_token stop = {});
// The same pieces handed to visit one at a time, in file order, so that a caller that keeps
// only some of them needs no memory for the others.
[[nodiscard]] Status chunkFile(int fd, const ChunkParams& p, const std::function<void(const FoundPiece&)>& visit,
                               std::stop_token stop = {});
// The pieces of the open file that keep accepts, sorted by offset, each (offset, size) once.
// The file is cut into up to `workers` spans chunked at once, each from its start and on past
// its end far enough for the next span's pieces to have lined up with the file's own cut
// points again. Every piece returned is hashed from the bytes at its offset, so a span that
// lines up late costs only pieces not found, never a wrong one. keep is called from several
// threads at once. Memory: the spans' read buffers (8 MiB together, or one span's) and the pieces kept. A stop ends it
// with ErrCancelled; invalid params are refused.
[[nodiscard]] Result<std::vector<FoundPiece>> findPieces(int fd, const ChunkParams& p, int workers,
                                                         const std::function<bool(const FoundPiece&)>& keep,
                                                         std::stop_token stop = {});
// The same pieces for data held in memory. p must be valid.
[[nodiscard]] std::vector<FoundPiece> chunkBytes(std::span<const std::uint8_t> data, const ChunkParams& p);

}  // namespace vy::core::delta
