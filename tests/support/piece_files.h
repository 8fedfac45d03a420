// Test-only: file contents for the tests of delta updates and what the delta module makes of them,
// computed in the test itself so that the tool's output can be checked against it.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/delta/chunk_index.h"
#include "launcher/core/delta/chunking.h"
#include "launcher/core/delta/file_chunks.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/crypto.h"

namespace vy::test {

// Bytes zstd cannot shrink, with piece boundaries wherever their content puts them.
inline std::string noise(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Text that compresses well but still has boundaries of its own (no run of one byte).
inline std::string prose(std::size_t size) {
  std::string s;
  for (int line = 0; s.size() < size; ++line) s += "line " + std::to_string(line) + " of the realm's map data\n";
  s.resize(size);
  return s;
}

// The pieces and the index document of bytes with the default chunking.
struct IndexOf {
  std::vector<core::delta::FoundPiece> pieces;
  std::string document;
  std::string sha256;           // of the document
  std::set<std::string> names;  // the pieces' digests
};
inline IndexOf indexOf(std::string_view bytes) {
  IndexOf out;
  out.pieces = core::delta::chunkBytes(core::asBytes(bytes), core::delta::kDefaultChunkParams);
  core::delta::ChunkIndex index{core::delta::kDefaultChunkParams, static_cast<std::int64_t>(bytes.size()), {}};
  for (const auto& p : out.pieces) {
    index.pieces.push_back(p.piece);
    out.names.insert(core::hexEncode(p.piece.sha256));
  }
  const std::vector<std::uint8_t> doc = core::delta::encodeIndex(index);
  out.document.assign(doc.begin(), doc.end());
  out.sha256 = core::hexEncode(core::sha256(doc));
  return out;
}

}  // namespace vy::test
