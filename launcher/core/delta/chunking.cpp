#include "launcher/core/delta/chunking.h"

#include <algorithm>
#include <array>
#include <bit>

#include "launcher/core/release/chunk_ref.h"

namespace vy::core::delta {
namespace {

// The gear table: 256 values of splitmix64 from a fixed seed, computed by the compiler so
// that every build cuts every file at the same places.
constexpr std::array<std::uint64_t, 256> makeGear() {
  std::array<std::uint64_t, 256> out{};
  std::uint64_t state = 0x5eed0f9ea77ab1e5ULL;
  for (auto& v : out) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    v = z ^ (z >> 31);
  }
  return out;
}

constexpr std::array<std::uint64_t, 256> kGear = makeGear();

// The gear hash shifts left, so its top bits depend on the most recent bytes: masks take the
// top bits. Normalised chunking: two more bits before avg (a cut there is rarer), two fewer
// after it (a cut is likelier), which narrows the spread of piece sizes.
constexpr std::uint64_t topBits(int n) { return n <= 0 ? 0 : ~std::uint64_t{0} << (64 - n); }

}  // namespace

bool validParams(const ChunkParams& p) {
  return p.min >= kMinPieceFloor && p.min <= p.avg && p.avg <= p.max && p.min < p.max && p.max <= kMaxPieceCeiling &&
         std::has_single_bit(p.avg);
}

std::size_t cutPoint(std::span<const std::uint8_t> data, const ChunkParams& p, bool atEnd) {
  (void)atEnd;  // a short rest is one piece either way; callers pass at least p.max otherwise
  const std::size_t n = std::min<std::size_t>(data.size(), p.max);
  if (n <= p.min) return n;
  const int bits = std::countr_zero(p.avg);
  const std::uint64_t maskSmall = topBits(bits + 2);
  const std::uint64_t maskLarge = topBits(bits - 2);
  const std::size_t normal = std::min<std::size_t>(p.avg, n);
  const std::uint8_t* b = data.data();
  std::uint64_t fp = 0;
  std::size_t i = p.min;
  for (; i < normal; ++i) {
    fp = (fp << 1) + kGear[b[i]];
    if ((fp & maskSmall) == 0) return i + 1;
  }
  for (; i < n; ++i) {
    fp = (fp << 1) + kGear[b[i]];
    if ((fp & maskLarge) == 0) return i + 1;
  }
  return n;
}

}  // namespace vy::core::delta
