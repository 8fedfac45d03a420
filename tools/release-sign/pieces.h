// Piece indexes and pieces of delta updates on the publisher's side. manifest chunks every
// file of at least a threshold and names its index document (SHA-256 and size) in the file's
// `chunks` member; publish chunks those files again, refuses one whose index is not the
// manifest's, and stores the index under indexes/<sha256> and every piece under
// chunks/<sha256 of its bytes> (zstd-compressed when that is strictly shorter), each once.
// Chunking is deterministic, so the same bytes give the same index on any machine.
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/core/delta/chunk_index.h"
#include "launcher/core/errors/error.h"
#include "launcher/core/release/release.h"
#include "tools/release-sign/publish_target.h"

namespace vy::sign {

// The index document of the file open at fd (size bytes, named shown in messages), made with
// the default chunking parameters.
struct FileIndex {
  core::delta::ChunkIndex index;
  std::vector<std::uint64_t> offsets;  // where each piece starts
  std::vector<std::uint8_t> document;
  core::ChunkRef ref;  // the document's lower-case SHA-256 and size
};
[[nodiscard]] core::Result<FileIndex> indexFile(int fd, std::int64_t size, const std::string& shown);

struct PieceCounts {
  std::size_t indexes = 0;     // distinct indexes the release names
  std::size_t newIndexes = 0;  // of them, written by this publish
  std::size_t pieces = 0;      // distinct pieces of those indexes
  std::size_t newPieces = 0;
  std::int64_t newBytes = 0;  // stored bytes of the new pieces
};

// For every file of files (read from dir) with a chunks member: checks that the file chunks
// to that index, then stores the pieces that target lacks and, once they are all durable, the
// indexes it lacks. Files are distinct paths with lower-case digests. A piece is read again
// for storing and checked against its digest, so a file that changes meanwhile stores nothing
// under a wrong name.
[[nodiscard]] core::Result<PieceCounts> storePieces(const std::string& dir, const std::vector<core::File>& files,
                                                    PublishTarget& target);

}  // namespace vy::sign
