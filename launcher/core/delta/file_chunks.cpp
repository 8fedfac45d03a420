#include "launcher/core/delta/file_chunks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/platform/fan_out.h"
#include "launcher/core/platform/file_io.h"
#include "launcher/core/release/crypto.h"

namespace vy::core::delta {
namespace {

// Room for a few pieces, so that refilling (and moving the rest to the front) is rare; small,
// since a survey holds one per thread.
std::size_t bufferSize(const ChunkParams& p) { return std::max<std::size_t>(std::size_t{2} * p.max, 512 << 10); }

// How far a span is chunked past its end, in largest pieces: a chunker started at an arbitrary
// offset meets the file's own cut points within a few pieces, so this is ample.
constexpr std::uint32_t kOverlapPieces = 8;
// Spans smaller than this are not worth a thread; nor are those below 16 overlaps, so that the
// pieces hashed twice stay a small share.
constexpr std::uint64_t kMinSpan = std::uint64_t{4} << 20;
// What the read buffers of one findPieces may take together (one span always gets one).
constexpr std::uint64_t kSpanBuffers = std::uint64_t{8} << 20;

// Chunks fd from offset `from` as if the file began there, handing visit every piece that
// starts before `until`; the last one may end past it.
Status chunkSpan(int fd, const ChunkParams& p, std::uint64_t from, std::uint64_t until,
                 const std::function<void(const FoundPiece&)>& visit, const std::stop_token& stop) {
  std::vector<std::uint8_t> buf(bufferSize(p));
  std::uint64_t readAt = from;   // file offset of buf's end of data
  std::uint64_t pieceAt = from;  // file offset of the next piece
  std::size_t begin = 0, end = 0;
  bool eof = false;
  while (pieceAt < until) {
    if (stop.stop_requested()) return fail(ErrCancelled);
    if (!eof && end - begin < p.max) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
      const std::span<std::uint8_t> room(buf.data() + end, buf.size() - end);
      Result<std::size_t> got =
          readFullAt(fd, room, static_cast<std::int64_t>(readAt), fmt::format("at offset {}", readAt));
      if (!got) return fail(got.error());
      eof = *got < room.size();
      end += *got;
      readAt += *got;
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
  return chunkSpan(fd, p, 0, std::numeric_limits<std::uint64_t>::max(), visit, stop);
}

Result<std::vector<FoundPiece>> findPieces(int fd, const ChunkParams& p, int workers,
                                           const std::function<bool(const FoundPiece&)>& keep, std::stop_token stop) {
  if (!validParams(p)) return fail(wrap(ErrBadPieceIndex, fmt::format("piece sizes {}/{}/{}", p.min, p.avg, p.max)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sysError(errno, "stat"));
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  const std::uint64_t overlap = std::uint64_t{kOverlapPieces} * p.max;
  // The read buffers of all spans stay within kSpanBuffers, however large the pieces.
  const std::uint64_t most =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(workers, 1)), kSpanBuffers / bufferSize(p));
  const std::uint64_t spans = std::clamp<std::uint64_t>(size / std::max<std::uint64_t>(kMinSpan, 16 * overlap), 1,
                                                        std::max<std::uint64_t>(most, 1));
  const std::uint64_t span = (size + spans - 1) / std::max<std::uint64_t>(spans, 1);

  std::vector<std::vector<FoundPiece>> found(spans);
  const Status ran =
      forEachIndex(spans, FanOut{.workers = spans, .stop = stop}, [&](std::size_t k, const std::stop_token& abandon) {
        // The last span runs to the file's end, whatever its size is by then.
        const std::uint64_t until =
            k + 1 == spans ? std::numeric_limits<std::uint64_t>::max() : (k + 1) * span + overlap;
        return chunkSpan(
            fd, p, k * span, until,
            [&](const FoundPiece& f) {
              if (keep(f)) found[k].push_back(f);
            },
            abandon);
      });
  if (stop.stop_requested()) return fail(ErrCancelled);
  if (!ran) return fail(ran.error());
  std::vector<FoundPiece> out;
  for (auto& part : found) out.insert(out.end(), part.begin(), part.end());
  const auto key = [](const FoundPiece& f) { return std::pair(f.offset, f.piece.size); };
  std::sort(out.begin(), out.end(), [&](const FoundPiece& a, const FoundPiece& b) { return key(a) < key(b); });
  out.erase(
      std::unique(out.begin(), out.end(), [&](const FoundPiece& a, const FoundPiece& b) { return key(a) == key(b); }),
      out.end());
  return out;
}

}  // namespace vy::core::delta
