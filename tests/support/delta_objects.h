// Test-only: the delta objects a publisher would write for a file (its piece index and its
// stored pieces), made with the launcher's own delta module and served from a loopback server
// at chunks/<sha> and indexes/<sha>. Counts what the server was asked for. Not thread-safe
// (a test builds them on its own thread; the server serves them from its own).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/delta/chunk_index.h"
#include "launcher/core/delta/chunking.h"
#include "launcher/core/delta/file_chunks.h"
#include "launcher/core/delta/piece_codec.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/release.h"
#include "tests/support/http_server.h"

namespace vy::test {

struct DeltaObjects {
  core::delta::ChunkIndex index;
  std::string indexDoc;                       // the encoded index
  std::string indexSha;                       // its SHA-256
  std::map<std::string, std::string> stored;  // piece SHA-256 -> stored bytes (raw or zstd)
  std::int64_t storedBytes = 0;               // of every piece

  // The release record of path with content, naming this index.
  [[nodiscard]] core::File fileOf(std::string path, std::string_view content) const {
    core::File f;
    f.Path = std::move(path);
    f.Size = static_cast<std::int64_t>(content.size());
    f.SHA256 = core::hexEncode(core::sha256(core::asBytes(content)));
    f.Chunks = core::ChunkRef{indexSha, static_cast<std::int64_t>(indexDoc.size())};
    return f;
  }

  // Serves the index and every piece (prefix: the base URL's own path, "" for the root).
  void serve(HttpServer& server, const std::string& prefix = "") const {
    server.serve(prefix + "/indexes/" + indexSha, ok(indexDoc));
    for (const auto& [sha, bytes] : stored) server.serve(prefix + "/chunks/" + sha, ok(bytes));
  }
};

inline std::string textOf(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The index and pieces of content, chunked with params.
inline DeltaObjects deltaObjectsOf(std::string_view content,
                                   const core::delta::ChunkParams& params = core::delta::kDefaultChunkParams) {
  DeltaObjects d;
  d.index.params = params;
  d.index.fileSize = static_cast<std::int64_t>(content.size());
  const core::ByteView data = core::asBytes(content);
  for (const core::delta::FoundPiece& f : core::delta::chunkBytes(data, params)) {
    d.index.pieces.push_back(f.piece);
    const std::string sha = core::hexEncode(f.piece.sha256);
    if (d.stored.contains(sha)) continue;
    std::string bytes = textOf(core::delta::encodePiece(data.subspan(f.offset, f.piece.size)));
    d.storedBytes += static_cast<std::int64_t>(bytes.size());
    d.stored.emplace(sha, std::move(bytes));
  }
  d.indexDoc = textOf(core::delta::encodeIndex(d.index));
  d.indexSha = core::hexEncode(core::sha256(core::asBytes(d.indexDoc)));
  return d;
}

// The piece requests the server saw, and the stored bytes they were answered with.
struct PieceTraffic {
  std::size_t requests = 0;
  std::int64_t bytes = 0;
};
inline PieceTraffic pieceTraffic(const HttpServer& server, const DeltaObjects& d, const std::string& prefix = "") {
  PieceTraffic t;
  const std::string chunks = prefix + "/chunks/";
  for (const SeenRequest& r : server.requests()) {
    if (!r.Path.starts_with(chunks)) continue;
    ++t.requests;
    if (const auto it = d.stored.find(r.Path.substr(chunks.size())); it != d.stored.end()) {
      t.bytes += static_cast<std::int64_t>(it->second.size());
    }
  }
  return t;
}

}  // namespace vy::test
