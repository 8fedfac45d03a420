// The optional per-file reference to a piece index (delta updates) and the bounds the release
// checks it against. The index format itself lives in delta/chunk_index.h; the sizes here are
// the ones both sides must agree on, kept here so that release needs nothing above it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vy::core {

// The index document of one file: its SHA-256 (64 hexadecimal digits) and its size in bytes.
struct ChunkRef {
  std::string SHA256;
  std::int64_t Size = 0;
};

// An index document is a fixed header followed by one record (size and SHA-256) per piece.
// A file's piece index reference, or none: std::optional's interface, but held apart from the
// file's record, since most files have none and a release of many files then carries one
// pointer each instead of the reference's room.
class optionalChunkRef {
 public:
  optionalChunkRef() = default;
  optionalChunkRef(std::nullopt_t /*none*/) {}  // NOLINT(google-explicit-constructor): as std::optional
  optionalChunkRef(ChunkRef ref)
      : ref_(std::make_unique<ChunkRef>(std::move(ref))) {}  // NOLINT(google-explicit-constructor)
  optionalChunkRef(const optionalChunkRef& o) : ref_(o.ref_ ? std::make_unique<ChunkRef>(*o.ref_) : nullptr) {}
  optionalChunkRef(optionalChunkRef&&) noexcept = default;
  optionalChunkRef& operator=(const optionalChunkRef& o) {
    if (this != &o) ref_ = o.ref_ ? std::make_unique<ChunkRef>(*o.ref_) : nullptr;
    return *this;
  }
  optionalChunkRef& operator=(optionalChunkRef&&) noexcept = default;
  optionalChunkRef& operator=(std::nullopt_t /*none*/) {
    ref_.reset();
    return *this;
  }
  optionalChunkRef& operator=(ChunkRef ref) {
    emplace(std::move(ref));
    return *this;
  }
  ~optionalChunkRef() = default;

  [[nodiscard]] bool has_value() const { return ref_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  ChunkRef& operator*() { return *ref_; }
  const ChunkRef& operator*() const { return *ref_; }
  ChunkRef* operator->() { return ref_.get(); }
  const ChunkRef* operator->() const { return ref_.get(); }
  [[nodiscard]] const ChunkRef& value() const {
    if (!ref_) throw std::bad_optional_access();
    return *ref_;
  }
  ChunkRef& emplace(ChunkRef ref = {}) {
    ref_ = std::make_unique<ChunkRef>(std::move(ref));
    return *ref_;
  }
  void reset() { ref_.reset(); }
  operator std::optional<ChunkRef>() const {  // NOLINT(google-explicit-constructor): as a copy would be
    return ref_ ? std::optional<ChunkRef>(*ref_) : std::nullopt;
  }
  friend bool operator==(const optionalChunkRef& a, std::nullopt_t /*none*/) { return !a; }

 private:
  std::unique_ptr<ChunkRef> ref_;
};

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
