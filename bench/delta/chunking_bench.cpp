// Piece chunking over 256 MiB of pseudo-random bytes: the speed of cutPoint alone, of chunkFile
// (pread and SHA-256 included, the file in the page cache), and, for candidate piece sizes, the
// bytes fetched again after a 1 MiB overwrite and a 1 MiB insert in the middle (the new file's
// pieces whose hash the old file lacks), with the index size. Single-threaded.
// Usage: chunking_bench [--benchmark_filter=...]   (the file goes to $TMPDIR, default /tmp)
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "launcher/core/delta/chunk_index.h"
#include "launcher/core/delta/chunking.h"
#include "launcher/core/delta/file_chunks.h"

namespace {

using namespace vy::core::delta;
using vy::core::Digest;
using vy::core::kChunkIndexHeaderBytes;
using vy::core::kChunkIndexPieceBytes;

constexpr std::size_t kSize = std::size_t{256} << 20;
constexpr std::size_t kMiB = std::size_t{1} << 20;

std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8; ++k) out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return out;
}

const std::vector<std::uint8_t>& data() {
  static const std::vector<std::uint8_t> d = randomBytes(kSize, 1);
  return d;
}

ChunkParams paramsOf(const benchmark::State& state) {
  if (state.range(0) == 0) return kDefaultChunkParams;
  const auto kib = [&](int i) { return static_cast<std::uint32_t>(state.range(i) * 1024); };
  return {kib(0), kib(1), kib(2)};
}

void cutPointSpeed(benchmark::State& state) {
  const ChunkParams p = paramsOf(state);
  const std::span<const std::uint8_t> all(data());
  std::size_t pieces = 0;
  for (auto _ : state) {
    pieces = 0;
    for (std::size_t at = 0; at < all.size(); ++pieces) at += cutPoint(all.subspan(at), p, true);
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
  state.counters["pieces"] = static_cast<double>(pieces);
}

void chunkFileSpeed(benchmark::State& state) {
  const ChunkParams p = paramsOf(state);
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/chunking_bench_XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    state.SkipWithError("mkstemp failed");
    return;
  }
  ::unlink(path.c_str());
  for (std::size_t at = 0; at < kSize;) {
    const ssize_t n = ::write(fd, data().data() + at, kSize - at);
    if (n <= 0) {
      state.SkipWithError("write failed");
      ::close(fd);
      return;
    }
    at += static_cast<std::size_t>(n);
  }
  std::size_t pieces = 0;
  for (auto _ : state) {
    auto got = chunkFile(fd, p);
    if (!got) {
      state.SkipWithError(got.error().text().c_str());
      break;
    }
    pieces = got->size();
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["pieces"] = static_cast<double>(pieces);
}

// Bytes of the new file's pieces that the old one does not have: what an update fetches.
std::uint64_t fetched(const std::set<Digest>& have, const std::vector<FoundPiece>& now) {
  std::uint64_t bytes = 0;
  for (const FoundPiece& f : now) {
    if (!have.contains(f.piece.sha256)) bytes += f.piece.size;
  }
  return bytes;
}

// Averages over edits at kEdits places around the middle, since one place says more about where
// the cuts happen to fall than about the piece sizes. The totals add the index, which an update
// fetches too.
constexpr int kEdits = 8;

void editCost(benchmark::State& state) {
  const ChunkParams p = paramsOf(state);
  const auto& old = data();
  const auto fresh = randomBytes(kMiB, 2);
  double overwrite = 0, insert = 0;
  std::size_t pieces = 0;
  for (auto _ : state) {
    const auto before = chunkBytes(old, p);
    std::set<Digest> have;
    for (const FoundPiece& f : before) have.insert(f.piece.sha256);
    pieces = before.size();
    std::vector<std::uint8_t> edited = old;
    for (int e = 0; e < kEdits; ++e) {
      const auto mid = static_cast<std::ptrdiff_t>(kSize / 4 + static_cast<std::size_t>(e) * (kSize / 16) + 4099 * e);
      std::copy(fresh.begin(), fresh.end(), edited.begin() + mid);
      overwrite += static_cast<double>(fetched(have, chunkBytes(edited, p)));
      std::copy(old.begin() + mid, old.begin() + mid + static_cast<std::ptrdiff_t>(kMiB), edited.begin() + mid);
      edited.insert(edited.begin() + mid, fresh.begin(), fresh.end());
      insert += static_cast<double>(fetched(have, chunkBytes(edited, p)));
      edited.erase(edited.begin() + mid, edited.begin() + mid + static_cast<std::ptrdiff_t>(kMiB));
    }
  }
  const double index =
      static_cast<double>(kChunkIndexHeaderBytes + kChunkIndexPieceBytes * static_cast<std::int64_t>(pieces));
  const double runs = static_cast<double>(state.iterations()) * kEdits;
  state.counters["pieces"] = static_cast<double>(pieces);
  state.counters["index_KiB"] = index / 1024;
  state.counters["overwrite_KiB"] = overwrite / runs / 1024;
  state.counters["insert_KiB"] = insert / runs / 1024;
  state.counters["overwrite_total_KiB"] = (overwrite / runs + index) / 1024;
  state.counters["insert_total_KiB"] = (insert / runs + index) / 1024;
}

// 40 regions of 64 KiB overwritten, spread over a 2 GiB pack: what the pieces around them and
// the index cost. The regions lie 6.4 MiB apart in the 256 MiB of data, far enough apart to
// cost what they would in the pack, whose index is 8 times this one's.
void scatteredCost(benchmark::State& state) {
  const ChunkParams p = paramsOf(state);
  const auto& old = data();
  constexpr int kRegions = 40, kScale = 8;
  constexpr std::size_t kRegion = 64 * 1024;
  double pieceBytes = 0;
  std::size_t pieces = 0;
  for (auto _ : state) {
    const auto before = chunkBytes(old, p);
    std::set<Digest> have;
    for (const FoundPiece& f : before) have.insert(f.piece.sha256);
    pieces = before.size();
    std::vector<std::uint8_t> edited = old;
    for (int e = 0; e < kRegions; ++e) {
      const auto fresh = randomBytes(kRegion, 100 + static_cast<std::uint64_t>(e));
      const std::size_t at = static_cast<std::size_t>(e) * (kSize / kRegions) + kSize / (2 * kRegions) + 777;
      std::copy(fresh.begin(), fresh.end(), edited.begin() + static_cast<std::ptrdiff_t>(at));
    }
    pieceBytes = static_cast<double>(fetched(have, chunkBytes(edited, p)));
  }
  const double index =
      static_cast<double>(kChunkIndexHeaderBytes + kChunkIndexPieceBytes * static_cast<std::int64_t>(pieces) * kScale);
  state.counters["pieces_KiB"] = pieceBytes / 1024;
  state.counters["index_KiB"] = index / 1024;
  state.counters["total_KiB"] = (pieceBytes + index) / 1024;
}

// min/avg/max in KiB; 0 is the default.
void candidates(benchmark::internal::Benchmark* b) {
  b->Args({0, 0, 0});
  b->Args({8, 32, 128});
  b->Args({16, 64, 256});
  b->Args({32, 128, 512});
  b->Args({64, 256, 1024});
}

BENCHMARK(cutPointSpeed)->Apply(candidates)->Unit(benchmark::kMillisecond);
BENCHMARK(chunkFileSpeed)->Args({0, 0, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(editCost)->Apply(candidates)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(scatteredCost)
    ->Apply(candidates)
    ->Args({8, 32, 256})
    ->Args({12, 32, 256})
    ->Args({16, 16, 256})
    ->Args({24, 32, 256})
    ->Args({32, 32, 256})
    ->Args({40, 64, 256})
    ->Args({48, 64, 256})
    ->Args({64, 64, 256})
    ->Args({64, 64, 512})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
