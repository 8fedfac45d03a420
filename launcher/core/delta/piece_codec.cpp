#include "launcher/core/delta/piece_codec.h"

#include <bit>
#include <memory>

#include <fmt/format.h>
#include <zstd.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/crypto.h"

namespace vy::core::delta {
namespace {

std::unexpected<Error> bad(std::string_view detail) { return fail(wrap(ErrBadPiece, detail)); }

struct FreeDctx {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// No piece needs a window larger than the largest piece, so a frame asking for more is refused
// before zstd allocates it.
constexpr int kMaxWindowLog = std::bit_width(kMaxPieceCeiling - 1);

// Decompresses the one frame of stored into out (sized to the piece); any byte beyond it, a
// frame ending early or data after the frame fail.
Status inflate(std::span<const std::uint8_t> stored, std::vector<std::uint8_t>& out) {
  const unsigned long long declared = ZSTD_getFrameContentSize(stored.data(), stored.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return bad("not a zstd frame");
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != out.size()) {
    return bad(fmt::format("the frame declares {} bytes, not {}", declared, out.size()));
  }
  std::unique_ptr<ZSTD_DCtx, FreeDctx> d(ZSTD_createDCtx());
  if (!d) return fail(Error("zstd: out of memory"));
  ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kMaxWindowLog);
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  ZSTD_outBuffer whole{out.data(), out.size(), 0};
  std::uint8_t extra = 0;
  ZSTD_outBuffer beyond{&extra, 1, 0};
  for (;;) {
    // Once the piece is full, one more byte of room tells a frame that ends from one that goes on.
    ZSTD_outBuffer& o = whole.pos < whole.size ? whole : beyond;
    const std::size_t inBefore = in.pos, outBefore = o.pos;
    const std::size_t ret = ZSTD_decompressStream(d.get(), &o, &in);
    if (ZSTD_isError(ret)) return bad(fmt::format("zstd: {}", ZSTD_getErrorName(ret)));
    if (beyond.pos > 0) return bad(fmt::format("the frame holds more than {} bytes", out.size()));
    if (ret == 0) break;
    if (in.pos == inBefore && o.pos == outBefore) return bad("the frame ends early");
  }
  if (whole.pos != whole.size) return bad(fmt::format("the frame holds {} bytes, not {}", whole.pos, whole.size));
  if (in.pos != in.size) return bad(fmt::format("{} bytes after the frame", in.size - in.pos));
  return {};
}

}  // namespace

std::vector<std::uint8_t> encodePiece(std::span<const std::uint8_t> raw, int level) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(raw.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), level);
  if (ZSTD_isError(n) || n >= raw.size()) return {raw.begin(), raw.end()};
  out.resize(n);
  return out;
}

Result<std::vector<std::uint8_t>> decodePiece(std::span<const std::uint8_t> stored, const Piece& want) {
  if (want.size == 0 || want.size > kMaxPieceCeiling) return bad(fmt::format("a piece of {} bytes", want.size));
  if (stored.size() > want.size) {
    return bad(fmt::format("{} bytes stored for a piece of {}", stored.size(), want.size));
  }
  std::vector<std::uint8_t> out;
  if (stored.size() == want.size) {
    out.assign(stored.begin(), stored.end());
  } else {
    out.resize(want.size);
    if (auto st = inflate(stored, out); !st) return fail(st.error());
  }
  if (sha256(out) != want.sha256) return bad("SHA-256 mismatch");
  return out;
}

}  // namespace vy::core::delta
