#include "launcher/core/delta/piece_codec.h"

#include <chrono>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <zstd.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/crypto.h"

namespace vy::core::delta {
namespace {

std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::vector<std::uint8_t> textBytes(std::size_t n) {
  const std::string line = "[section]\nkey = value of a settings file\n";
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(line[i % line.size()]);
  return out;
}

Piece pieceOf(std::span<const std::uint8_t> raw) { return {static_cast<std::uint32_t>(raw.size()), sha256(raw)}; }

// One frame of total zero bytes fed in slices, with or without the size in its header.
std::vector<std::uint8_t> zeroFrame(std::uint64_t total, bool declareSize) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, declareSize ? 1 : 0);
  if (declareSize) ZSTD_CCtx_setPledgedSrcSize(c, total);
  const std::vector<std::uint8_t> zeros(1 << 20, 0);
  std::vector<std::uint8_t> out(1 << 16);
  std::vector<std::uint8_t> frame;
  std::uint64_t fed = 0;
  for (;;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), total - fed));
    const bool last = fed + n == total;
    ZSTD_inBuffer in{zeros.data(), n, 0};
    std::size_t left = 0;
    do {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      left = ZSTD_compressStream2(c, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      EXPECT_FALSE(ZSTD_isError(left));
      frame.insert(frame.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(o.pos));
    } while (last ? left != 0 : in.pos < in.size);
    fed += n;
    if (last) break;
  }
  ZSTD_freeCCtx(c);
  return frame;
}

TEST(PieceCodec, RoundTripsRawAndCompressed) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> raw;
    bool compressed;
  } cases[] = {
      {"text compresses", textBytes(65536), true},
      {"random stays raw", randomBytes(65536, 1), false},
      {"one byte stays raw", {42}, false},
      {"a large piece", textBytes(kMaxPieceCeiling), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stored = encodePiece(c.raw);
    EXPECT_EQ(stored.size() < c.raw.size(), c.compressed);
    if (!c.compressed) {
      EXPECT_EQ(stored, c.raw);
    }
    auto back = decodePiece(stored, pieceOf(c.raw));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, c.raw);
  }
}

TEST(PieceCodec, BadStoredPiecesAreRefused) {
  const auto raw = textBytes(20000);
  const Piece want = pieceOf(raw);
  const auto frame = encodePiece(raw);
  ASSERT_LT(frame.size(), raw.size());
  const auto shorter = std::span(raw).first(15000);
  const auto longer = textBytes(25000);

  // Frames without a declared size, so only decoding finds the length.
  auto undeclared = [](std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    out.resize(ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size()));
    ZSTD_freeCCtx(c);
    return out;
  };
  auto cut = [](std::vector<std::uint8_t> v, std::size_t n) {
    v.resize(v.size() - n);
    return v;
  };
  auto plus = [](std::vector<std::uint8_t> v, std::vector<std::uint8_t> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  Piece wrongHash = want;
  wrongHash.sha256[0] ^= 1;
  auto rawOther = raw;
  rawOther[100] ^= 1;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> stored;
    Piece want;
    std::string err;
  } cases[] = {
      {"good frame", frame, want, ""},
      {"good raw", raw, want, ""},
      {"raw with another byte", rawOther, want, "SHA-256 mismatch"},
      {"frame of other bytes", frame, wrongHash, "SHA-256 mismatch"},
      {"stored larger than the piece", plus(raw, {0}), want, "20001 bytes stored for a piece of 20000"},
      {"piece of 0 bytes", {}, Piece{0, want.sha256}, "a piece of 0 bytes"},
      {"piece above the ceiling", frame, Piece{kMaxPieceCeiling + 1, want.sha256}, "a piece of 16777217 bytes"},
      {"not a frame", randomBytes(1000, 2), want, "not a zstd frame"},
      {"declares fewer bytes", encodePiece(shorter), want, "the frame declares 15000 bytes, not 20000"},
      {"declares more bytes", encodePiece(longer), want, "the frame declares 25000 bytes, not 20000"},
      {"holds fewer bytes", undeclared(shorter), want, "the frame holds 15000 bytes, not 20000"},
      {"holds more bytes", undeclared(longer), want, "the frame holds more than 20000 bytes"},
      {"cut short", cut(undeclared(raw), 3), want, "the frame ends early"},
      {"bytes after the frame", plus(frame, {1, 2, 3}), want, "3 bytes after the frame"},
      {"a second frame", plus(frame, encodePiece(textBytes(100))), want, ""},
  };
  // The second frame is trailing data too; its text names the bytes.
  cases[std::size(cases) - 1].err = std::to_string(encodePiece(textBytes(100)).size()) + " bytes after the frame";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodePiece(c.stored, c.want);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, raw);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), ErrBadPiece));
    EXPECT_EQ(r.error().text(), "piece does not match its record: " + c.err);
  }
}

// Frames a few kilobytes long that expand far beyond the piece: refused from the header when
// they declare their size, and after one byte past the piece when they do not.
TEST(PieceCodec, BombsAreRefusedAtThePieceSize) {
  const std::vector<std::uint8_t> zeros(65536, 0);
  const Piece want = pieceOf(zeros);
  const auto declared = zeroFrame(std::uint64_t{1} << 30, true);
  const auto undeclared = zeroFrame(std::uint64_t{256} << 20, false);
  ASSERT_LT(declared.size(), want.size);
  ASSERT_LT(undeclared.size(), want.size);

  auto r = decodePiece(declared, want);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "piece does not match its record: the frame declares 1073741824 bytes, not 65536");

  r = decodePiece(undeclared, want);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "piece does not match its record: the frame holds more than 65536 bytes");
}

}  // namespace
}  // namespace vy::core::delta
