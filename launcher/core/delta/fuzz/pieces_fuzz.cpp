// libFuzzer target: a piece index document or a stored piece as the asset server may send
// them. The first byte picks the reader. An index that decodes encodes back to the same bytes
// and obeys its own bounds; a stored piece decodes to exactly its record's size and digest or
// is refused; a piece the publisher stores always decodes back to its bytes.
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "launcher/core/delta/chunk_index.h"
#include "launcher/core/delta/piece_codec.h"
#include "launcher/core/release/crypto.h"
#include "tests/support/fuzz_check.h"

using namespace vy::core::delta;
using vy::test::fuzzCheck;

namespace {

std::int64_t declaredSize(std::span<const std::uint8_t> doc) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | (doc.size() >= 28 ? doc[20 + i] : 0);
  return static_cast<std::int64_t>(v);
}

void index(std::span<const std::uint8_t> doc) {
  // The size the document claims, so that the fuzzer reaches the pieces.
  const std::int64_t fileSize = declaredSize(doc);
  auto r = decodeIndex(doc, fileSize);
  if (!r) return;
  fuzzCheck(encodeIndex(*r) == std::vector<std::uint8_t>(doc.begin(), doc.end()), "an index re-encodes unchanged");
  fuzzCheck(validParams(r->params), "decoded parameters are valid");
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < r->pieces.size(); ++i) {
    const std::uint32_t n = r->pieces[i].size;
    fuzzCheck(n >= 1 && n <= r->params.max, "a piece is within the maximum");
    fuzzCheck(i + 1 == r->pieces.size() || n >= r->params.min, "only the last piece is short");
    sum += n;
  }
  fuzzCheck(sum == fileSize, "pieces cover the file");
  fuzzCheck(static_cast<std::int64_t>(doc.size()) <= maxIndexBytesFor(fileSize, vy::core::kMinPieceFloor),
            "the document is within the release's bound");
}

void stored(std::span<const std::uint8_t> in) {
  // Two bytes of piece size (1 to 65536), the rest the stored bytes; the record's digest is the
  // one of that many zero bytes, which a frame of zeros reaches.
  if (in.size() < 2) return;
  const std::uint32_t size = 1 + (in[0] | (std::uint32_t{in[1]} << 8));
  const std::vector<std::uint8_t> zeros(size, 0);
  const Piece want{size, vy::core::sha256(zeros)};
  auto r = decodePiece(in.subspan(2), want);
  if (r) fuzzCheck(*r == zeros, "a decoded piece is its record's bytes");
}

void roundTrip(std::span<const std::uint8_t> raw) {
  if (raw.empty()) return;
  const auto s = encodePiece(raw, 1);
  fuzzCheck(s.size() <= raw.size(), "a stored piece is never larger");
  auto back = decodePiece(s, {static_cast<std::uint32_t>(raw.size()), vy::core::sha256(raw)});
  fuzzCheck(back.has_value() && *back == std::vector<std::uint8_t>(raw.begin(), raw.end()),
            "a stored piece reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      index(rest);
      break;
    case 1:
      stored(rest);
      break;
    default:
      roundTrip(rest);
      break;
  }
  return 0;
}
