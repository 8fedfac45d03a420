// Driver of bench/parallel_update/parallel_update.sh: generates the file sets that nginx
// serves and runs the update's download step (every file flushed and renamed, the folders
// flushed, the hash cache saved) with a given number of downloads at once. Prints figures,
// asserts nothing. Single-threaded driver; the step under test starts its own threads.
//   gen <served> <small|tiny|k8|k64|medium|large> <count> <list>
//                                                    files under <served>/files/bench, and their list
//   install <base URL> <list> <dest> <W>             prints: files bytes seconds (W 0: the build's,
//                                                    8 or 64 over HTTP/2; VY_BENCH_CA: a CA file)
//   check <dest> <list>                              a plan of the installed folder: files seconds
//   release <served> <list>                          writes the release envelope of the list
//   fetch <base URL>                                 fetch, decode and validate it: files seconds
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "launcher/core/engine/engine.h"
#include "launcher/core/engine/update_steps.h"
#include "launcher/core/net/client.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/release/release.h"
#include "launcher/core/store/plan.h"
#include "launcher/core/store/progress.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// gen and release both write below folders of this name, and the client is given it as its
// channel, so a change here calls for generating the files again.
constexpr const char* kChannel = "bench";

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Reads what gen wrote: path, size and hex digest, separated by whitespace. Reading stops at the
// first malformed entry, and a list that can't be opened gives an empty result.
std::vector<vy::core::File> readList(const std::string& list) {
  std::vector<vy::core::File> files;
  std::ifstream in(list);
  std::string path, sha;
  std::int64_t size = 0;
  while (in >> path >> size >> sha) files.push_back(vy::core::File{path, size, sha, false, false});
  return files;
}

int gen(const fs::path& served, const std::string& kind, int count, const std::string& list) {
  std::mt19937_64 rng(20261221);
  std::int64_t lo = 1024, hi = 64 * 1024, perFolder = 200;
  if (kind == "tiny") lo = 64, hi = 512, perFolder = 1000;
  if (kind == "k8") hi = 8 * 1024, perFolder = 100;
  if (kind == "k64") perFolder = 100;
  if (kind == "medium") lo = 2LL << 20, hi = 8LL << 20, perFolder = 50;
  if (kind == "large") lo = hi = 256LL << 20, perFolder = 1;
  std::uniform_int_distribution<std::int64_t> sizes(lo, hi);
  std::ofstream out(list);
  std::vector<unsigned char> buf;
  for (int i = 0; i < count; ++i) {
    const std::string rel = fmt::format("{}/d{:04d}/f{:06d}.bin", kind, i / perFolder, i);
    const fs::path p = served / "files" / kChannel / rel;
    fs::create_directories(p.parent_path());
    const std::int64_t size = sizes(rng);
    buf.resize(static_cast<size_t>(std::min<std::int64_t>(size, 1 << 20)));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::ofstream f(p, std::ios::binary);
    for (std::int64_t done = 0; done < size;) {
      const auto n = static_cast<size_t>(std::min<std::int64_t>(size - done, static_cast<std::int64_t>(buf.size())));
      for (size_t k = 0; k < n; ++k) buf[k] = static_cast<unsigned char>(rng());
      f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
      EVP_DigestUpdate(ctx, buf.data(), n);
      done += static_cast<std::int64_t>(n);
    }
    unsigned char d[32];
    unsigned int dn = 0;
    EVP_DigestFinal_ex(ctx, d, &dn);
    EVP_MD_CTX_free(ctx);
    out << rel << ' ' << size << ' ' << vy::core::hexEncode(vy::core::ByteView(d, dn)) << '\n';
  }
  return 0;
}

int install(const std::string& base, const std::string& list, const std::string& dest, int slots) {
  vy::core::Plan plan;
  plan.Download = readList(list);
  std::stable_sort(plan.Download.begin(), plan.Download.end(),
                   [](const vy::core::File& a, const vy::core::File& b) { return a.Size > b.Size; });
  plan.Total = static_cast<int>(plan.Download.size());
  for (const auto& f : plan.Download) plan.Bytes += f.Size;
  // An HTTPS front with a certificate of its own names its CA here.
  vy::core::ClientOptions opts;
  if (const char* ca = std::getenv("VY_BENCH_CA"); ca != nullptr) opts.extraCAFile = ca;
  auto client = vy::core::Client::NewClient(base, {}, kChannel, {}, std::chrono::seconds(60), opts);
  if (!client) {
    fmt::print(stderr, "{}\n", client.error().text());
    return 1;
  }
  fs::create_directories(dest);
  vy::core::NopProgress progress;
  vy::core::EngineResult result;
  const auto t = Clock::now();
  vy::core::Status s =
      vy::core::installDownloads(dest, plan, **client, vy::core::realEnvironment(), {}, progress, result, slots);
  const double secs = since(t);
  if (!s) {
    fmt::print(stderr, "install: {}\n", s.error().text());
    return 1;
  }
  fmt::print("{} {} {:.3f}\n", result.Updated, result.BytesMoved, secs);
  fmt::print(stderr, "connections opened: {}\n", (*client)->connectionsOpened());
  return 0;
}

// The list must name at least one file, because the first becomes Launch.Exe. Sequence and Issued
// are constants, so the same list gives the same release each time.
vy::core::Release releaseOf(const std::string& list) {
  vy::core::Release r;
  r.Channel = kChannel;
  r.Sequence = 1;
  r.Files = readList(list);
  r.Issued = *vy::core::Timestamp::parse("2026-12-21T00:00:00Z");
  r.Launch.Exe = r.Files.front().Path;
  return r;
}

int check(const std::string& dest, const std::string& list) {
  const vy::core::Release r = releaseOf(list);
  // Started after the list has been read, so only BuildPlan and the printing of its counts follow.
  // For a complete install the ok count equals the first number.
  const auto t = Clock::now();
  const vy::core::Plan plan = vy::core::BuildPlan(dest, r);
  fmt::print("{} {:.3f} ok {}\n", plan.Total, since(t), plan.OK);
  return 0;
}

int release(const fs::path& served, const std::string& list) {
  const std::string json = vy::core::releaseToJson(releaseOf(list)).dump();
  vy::core::Envelope env;
  // Base64 turns each 3 bytes into 4 characters, so the served body is about a third larger than
  // the JSON size printed below.
  env.Release = vy::core::base64Encode(vy::core::asBytes(json));
  env.Sig = vy::core::base64Encode(vy::core::Bytes(64, 0));
  env.KeyID = "bench";
  fs::create_directories(served / "v1" / kChannel);
  std::ofstream(served / "v1" / kChannel / "release", std::ios::binary) << vy::core::encodeEnvelope(env);
  fmt::print("release json {} bytes\n", json.size());
  return 0;
}

int fetch(const std::string& base) {
  // An HTTPS front with a certificate of its own names its CA here.
  vy::core::ClientOptions opts;
  if (const char* ca = std::getenv("VY_BENCH_CA"); ca != nullptr) opts.extraCAFile = ca;
  auto client = vy::core::Client::NewClient(base, {}, kChannel, {}, std::chrono::seconds(60), opts);
  if (!client) return 1;
  const auto t = Clock::now();
  auto env = (*client)->FetchRelease();
  if (!env) {
    fmt::print(stderr, "{}\n", env.error().text());
    return 1;
  }
  const double fetched = since(t);
  auto bytes = vy::core::base64Decode(env->Release);
  if (!bytes) return 1;
  auto r = vy::core::decodeValidRelease(vy::core::asText(*bytes));
  if (!r) {
    fmt::print(stderr, "{}\n", r.error().text());
    return 1;
  }
  fmt::print("{} {:.3f} fetch+decode-envelope {:.3f}\n", r->Files.size(), since(t), fetched);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv, argv + argc);
  // A mode needs both its name and its exact argument count; anything else falls through to the
  // usage line and exit status 2.
  if (a.size() == 6 && a[1] == "gen") return gen(a[2], a[3], std::stoi(a[4]), a[5]);
  if (a.size() == 6 && a[1] == "install") return install(a[2], a[3], a[4], std::stoi(a[5]));
  if (a.size() == 4 && a[1] == "check") return check(a[2], a[3]);
  if (a.size() == 4 && a[1] == "release") return release(a[2], a[3]);
  if (a.size() == 3 && a[1] == "fetch") return fetch(a[2]);
  fmt::print(stderr, "usage: see the head of parallel_update_bench.cpp\n");
  return 2;
}
