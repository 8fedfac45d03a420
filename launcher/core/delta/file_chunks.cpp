#include "launcher/core/delta/file_chunks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/platform/retry_eintr.h"
#include "launcher/core/release/crypto.h"

namespace vy::core::delta {
namespace {

// Room for several pieces, so that refilling (and moving the rest to the front) is rare.
std::size_t bufferSize(const ChunkParams& p) { return std::max<std::size_t>(std::size_t{4} * p.max, 1 << 20); }

}  // namespace

std::vector<FoundPiece> chunkBytes(std::span<const std::uint8_t> data, const ChunkParams& p) {
  std::vector<FoundPiece> out;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t n = cutPoint(data.subspan(at), p, true);
    out.push_back({at, {static_cast<std::uint32_t>(n), sha256(data.subspan(at, n))}});
    at += n;
  }
  return out;
}

Result<std::vector<FoundPiece>> chunkFile(int fd, const ChunkParams& p, std::stop_token stop) {
  std::vector<FoundPiece> out;
  if (Status s = chunkFile(
          fd, p, [&](const FoundPiece& f) { out.push_back(f); }, std::move(stop));
      !s) {
    return fail(s.error());
  }
  return out;
}

Status chunkFile(int fd, const ChunkParams& p, const std::function<void(const FoundPiece&)>& visit,
                 std::stop_token stop) {
  if (!validParams(p)) return fail(wrap(ErrBadPieceIndex, fmt::format("piece sizes {}/{}/{}", p.min, p.avg, p.max)));
  std::vector<std::uint8_t> buf(bufferSize(p));
  std::uint64_t readAt = 0;   // file offset of buf's end of data
  std::uint64_t pieceAt = 0;  // file offset of the next piece
  std::size_t begin = 0, end = 0;
  bool eof = false;
  for (;;) {
    if (stop.stop_requested()) return fail(ErrCancelled);
    if (!eof && end - begin < p.max) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
      while (!eof && end < buf.size()) {
        const ssize_t got =
            retryOnEintr([&] { return ::pread(fd, buf.data() + end, buf.size() - end, static_cast<off_t>(readAt)); });
        if (got < 0) return fail(sysError(errno, fmt::format("reading at offset {}", readAt)));
        if (got == 0) eof = true;
        end += static_cast<std::size_t>(got);
        readAt += static_cast<std::uint64_t>(got);
      }
    }
    if (begin == end) break;
    const std::span<const std::uint8_t> rest(buf.data() + begin, end - begin);
    const std::size_t n = cutPoint(rest, p, eof);
    visit({pieceAt, {static_cast<std::uint32_t>(n), sha256(rest.first(n))}});
    begin += n;
    pieceAt += n;
  }
  return {};
}

}  // namespace vy::core::delta
