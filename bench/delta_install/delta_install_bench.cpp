// Driver of bench/delta_install/delta_install.sh: one large file changed in place, installed
// over its old version either whole or as the pieces it lacks, from the layout nginx serves.
// Prints figures, asserts nothing. Single-threaded driver; the installer starts its own threads.
//   gen <served> <old> <MiB> <changed KiB> <list>   old file, new file and its delta objects
//   run <base URL> <list> <old> <dest> <whole|delta> prints: mode seconds bytes requests, and
//                                                    the seconds of the survey among them
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "launcher/core/delta/chunk_index.h"
#include "launcher/core/delta/chunking.h"
#include "launcher/core/delta/file_chunks.h"
#include "launcher/core/delta/piece_codec.h"
#include "launcher/core/net/client.h"
#include "launcher/core/platform/environment.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/store/delta_download.h"
#include "launcher/core/store/install.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vy::core;

namespace {

void writeAll(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int gen(const fs::path& served, const fs::path& oldPath, std::int64_t mib, std::int64_t changedKiB,
        const fs::path& list) {
  std::mt19937_64 random(20270101);
  std::string old(static_cast<std::size_t>(mib << 20), '\0');
  for (std::size_t i = 0; i + 8 <= old.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(old.data() + i, &v, 8);
  }
  std::string next = old;
  const std::size_t at = next.size() / 2, n = static_cast<std::size_t>(changedKiB << 10);
  for (std::size_t i = 0; i < n; ++i) next[at + i] = static_cast<char>(random());
  writeAll(oldPath, old);
  writeAll(served / "files/bench/big.pak", next);

  delta::ChunkIndex index;
  index.params = delta::kDefaultChunkParams;
  index.fileSize = static_cast<std::int64_t>(next.size());
  const ByteView data = asBytes(next);
  for (const delta::FoundPiece& f : delta::chunkBytes(data, index.params)) {
    index.pieces.push_back(f.piece);
    const std::vector<std::uint8_t> stored = delta::encodePiece(data.subspan(f.offset, f.piece.size));
    writeAll(served / "chunks" / hexEncode(f.piece.sha256), asText(stored));
  }
  const std::vector<std::uint8_t> doc = delta::encodeIndex(index);
  const std::string indexSha = hexEncode(sha256(doc));
  writeAll(served / "indexes" / indexSha, asText(doc));
  std::ofstream(list) << "big.pak " << next.size() << " " << hexEncode(sha256(data)) << " " << indexSha << " "
                      << doc.size() << " " << index.pieces.size() << "\n";
  return 0;
}

// Counts what comes over the network.
class countingSource final : public fetcher {
 public:
  explicit countingSource(fetcher& inner) : inner_(inner) {}
  Status Fetch(std::string_view path, std::string_view sha256, std::int64_t size, Writer& out) override {
    ++requests;
    Status s = inner_.Fetch(path, sha256, size, out);
    if (s) bytes += size;
    return s;
  }
  Result<Bytes> FetchPiece(std::string_view sha256, std::int64_t maxSize, std::stop_token stop) override {
    ++requests;
    Result<Bytes> got = inner_.FetchPiece(sha256, maxSize, std::move(stop));
    if (got) bytes += static_cast<std::int64_t>(got->size());
    return got;
  }
  Result<Bytes> FetchChunkIndex(std::string_view sha256, std::int64_t size, std::stop_token stop) override {
    ++requests;
    Result<Bytes> got = inner_.FetchChunkIndex(sha256, size, std::move(stop));
    if (got) bytes += static_cast<std::int64_t>(got->size());
    return got;
  }
  std::atomic<std::int64_t> bytes{0};
  std::atomic<int> requests{0};

 private:
  fetcher& inner_;
};

int run(const std::string& base, const fs::path& list, const fs::path& oldPath, const fs::path& dest,
        const std::string& mode) {
  std::ifstream in(list);
  File file;
  ChunkRef ref;
  std::size_t pieces = 0;
  in >> file.Path >> file.Size >> file.SHA256 >> ref.SHA256 >> ref.Size >> pieces;
  if (mode == "delta") file.Chunks = ref;
  fs::remove_all(dest);
  fs::create_directories(dest);
  fs::copy_file(oldPath, dest / file.Path);
  auto client = Client::NewClient(base, {}, "bench", {}, std::chrono::seconds(120));
  if (!client) {
    fmt::print(stderr, "{}\n", client.error().text());
    return 1;
  }
  countingSource source(**client);
  const auto t0 = Clock::now();
  // The survey (index fetched, current file chunked) on its own, as the plan runs it.
  localSources local;
  double surveyed = 0;
  if (file.Chunks) {
    Result<pieceSurvey> survey = surveyPieces(dest.string(), file, source);
    if (!survey) {
      fmt::print(stderr, "{}\n", survey.error().text());
      return 1;
    }
    local.surveyed = true;
    local.pieces = std::make_shared<const pieceSurvey>(std::move(*survey));
    surveyed = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  Result<std::int64_t> n = installWithRetry(dest.string(), file, source, realEnvironment(), {}, local);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!n) {
    fmt::print(stderr, "{}\n", n.error().text());
    return 1;
  }
  if (hexEncode(sha256(asBytes(readAll(dest / file.Path)))) != file.SHA256) {
    fmt::print(stderr, "installed file is wrong\n");
    return 1;
  }
  fmt::print("{} {:.3f} {} {} survey {:.3f}\n", mode, seconds, source.bytes.load(), source.requests.load(), surveyed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 6 && a[0] == "gen") return gen(a[1], a[2], std::stoll(a[3]), std::stoll(a[4]), a[5]);
  if (a.size() == 6 && a[0] == "run") return run(a[1], a[2], a[3], a[4], a[5]);
  fmt::print(stderr, "usage: see the header of delta_install_bench.cpp\n");
  return 2;
}
