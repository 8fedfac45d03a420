// Asset client throughput against nginx on loopback, beside the curl command line.
//   gen <root> <scale>                writes the large and small file sets and their lists
//   run <root> <base URL> <rounds>    interleaves (a) our Fetch and (b) curl -K, prints figures
//   fetch <base URL> <list> <outdir>  (a) alone, in a child process so its peak memory shows
// Single-threaded.
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/core/net/client.h"

extern char** environ;

namespace fs = std::filesystem;
using vy::core::Client;
using vy::core::Status;

namespace {

constexpr const char* kChannel = "bench";

struct Entry {
  std::string path;
  std::int64_t size = 0;
  std::string sha256;
};

std::string hex(const unsigned char* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// Writes each piece to a file and hashes it in the same pass, as installation does.
class FileHashWriter : public vy::core::Writer {
 public:
  explicit FileHashWriter(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Fetched once: the provider's SHA-256 (SHA-NI where the CPU has it).
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ctx_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx_, md, nullptr);
  }
  ~FileHashWriter() override {
    if (fd_ >= 0) ::close(fd_);
    EVP_MD_CTX_free(ctx_);
  }
  Status write(std::span<const std::uint8_t> piece) override {
    EVP_DigestUpdate(ctx_, piece.data(), piece.size());
    size_t done = 0;
    while (done < piece.size()) {
      ssize_t n = ::write(fd_, piece.data() + done, piece.size() - done);
      if (n < 0) return vy::core::fail(vy::core::Error("write failed"));
      done += static_cast<size_t>(n);
    }
    return {};
  }
  std::string digest() {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return hex(d, n);
  }

 private:
  int fd_ = -1;
  EVP_MD_CTX* ctx_ = nullptr;
};

std::vector<Entry> readList(const std::string& file) {
  std::vector<Entry> out;
  std::ifstream in(file);
  Entry e;
  while (in >> e.path >> e.size >> e.sha256) out.push_back(e);
  return out;
}

void writeSet(const fs::path& root, const std::string& set, int count, std::int64_t minSize, std::int64_t maxSize,
              std::mt19937_64& rng) {
  fs::path dir = root / "files" / kChannel / set;
  fs::create_directories(dir);
  std::ofstream list(root / (set + ".list"));
  std::uniform_int_distribution<std::int64_t> sizes(minSize, maxSize);
  std::vector<std::uint64_t> buf(1 << 17);
  for (int i = 0; i < count; ++i) {
    std::string rel = set + "/f" + std::to_string(i) + ".bin";
    std::int64_t size = sizes(rng);
    std::ofstream f(root / "files" / kChannel / rel, std::ios::binary);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::int64_t left = size;
    while (left > 0) {
      for (auto& w : buf) w = rng();
      auto n = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size() * 8)));
      f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
      EVP_DigestUpdate(ctx, buf.data(), n);
      left -= static_cast<std::int64_t>(n);
    }
    unsigned char d[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, d, &n);
    EVP_MD_CTX_free(ctx);
    list << rel << ' ' << size << ' ' << hex(d, n) << '\n';
  }
}

int gen(const fs::path& root, double scale) {
  std::mt19937_64 rng(42);
  auto big = static_cast<std::int64_t>(256.0 * 1024 * 1024 * scale);
  writeSet(root, "large", 4, big, big, rng);
  writeSet(root, "small", static_cast<int>(2000 * std::min(1.0, scale * 4)), 1024, 64 * 1024, rng);
  return 0;
}

// (a): every file of the list over one client, written and hashed.
int fetchAll(const std::string& base, const std::string& listFile, const fs::path& outDir) {
  auto list = readList(listFile);
  auto client = Client::NewClient(base, {}, kChannel, {}, std::chrono::seconds(600));
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().text().c_str());
    return 1;
  }
  int i = 0;
  for (const Entry& e : list) {
    FileHashWriter out((outDir / ("a" + std::to_string(i++))).string());
    Status s = (*client)->Fetch(e.path, e.sha256, e.size, out);
    if (!s) {
      std::fprintf(stderr, "%s: %s\n", e.path.c_str(), s.error().text().c_str());
      return 1;
    }
    if (out.digest() != e.sha256) {
      std::fprintf(stderr, "%s: hash mismatch\n", e.path.c_str());
      return 1;
    }
  }
  return 0;
}

struct Outcome {
  double seconds = 0;
  double cpuSeconds = 0;  // user + system time of the child
  long maxRssKiB = 0;
  int status = -1;
};

Outcome runChild(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  auto start = std::chrono::steady_clock::now();
  Outcome o;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return o;
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
#ifdef __APPLE__
  o.maxRssKiB = ru.ru_maxrss / 1024;  // bytes on macOS, KiB on Linux
#else
  o.maxRssKiB = ru.ru_maxrss;
#endif
  o.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

void clearDir(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

int run(const std::string& self, const fs::path& root, const std::string& base, int rounds) {
  fs::path out = root / "out";
  for (const std::string set : {"large", "small"}) {
    std::string listFile = (root / (set + ".list")).string();
    auto list = readList(listFile);
    std::int64_t bytes = 0;
    // (b): one curl process, one reused connection, url/output pairs.
    fs::path config = root / (set + ".curl");
    {
      std::ofstream cfg(config);
      int i = 0;
      for (const Entry& e : list) {
        bytes += e.size;
        cfg << "url = \"" << base << "/files/" << kChannel << "/" << e.path << "?sha256=" << e.sha256 << "\"\n";
        cfg << "output = \"" << (out / ("b" + std::to_string(i++))).string() << "\"\n";
      }
    }
    double bestA = 1e99, bestB = 1e99, cpuA = 1e99, cpuB = 1e99;
    long rssA = 0, rssB = 0;
    for (int r = 0; r < rounds; ++r) {
      clearDir(out);
      Outcome a = runChild({self, "fetch", base, listFile, out.string()});
      clearDir(out);
      Outcome b = runChild({"curl", "-s", "-S", "--fail", "-K", config.string()});
      if (a.status != 0 || b.status != 0) {
        std::fprintf(stderr, "round %d failed: a=%d b=%d\n", r, a.status, b.status);
        return 1;
      }
      std::printf("%-5s round %d: a %.3f s (cpu %.3f s)  b %.3f s (cpu %.3f s)\n", set.c_str(), r + 1, a.seconds,
                  a.cpuSeconds, b.seconds, b.cpuSeconds);
      cpuA = std::min(cpuA, a.cpuSeconds);
      cpuB = std::min(cpuB, b.cpuSeconds);
      bestA = std::min(bestA, a.seconds);
      bestB = std::min(bestB, b.seconds);
      rssA = std::max(rssA, a.maxRssKiB);
      rssB = std::max(rssB, b.maxRssKiB);
    }
    // Best of the rounds: the machine's other load only ever adds time.
    double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    std::printf(
        "%-5s %zu files, %.1f MiB | a (Fetch+file+SHA-256): %.3f s, %.1f files/s, %.0f MiB/s, peak RSS %.1f MiB | "
        "b (curl -K): %.3f s, %.1f files/s, %.0f MiB/s, peak RSS %.1f MiB | a/b %.3f (cpu %.3f s / %.3f s)\n",
        set.c_str(), list.size(), mib, bestA, static_cast<double>(list.size()) / bestA, mib / bestA,
        static_cast<double>(rssA) / 1024.0, bestB, static_cast<double>(list.size()) / bestB, mib / bestB,
        static_cast<double>(rssB) / 1024.0, bestA / bestB, cpuA, cpuB);
  }
  fs::remove_all(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() == 4 && args[1] == "gen") return gen(args[2], std::stod(args[3]));
  if (args.size() == 5 && args[1] == "run")
    return run(fs::absolute(args[0]).string(), args[2], args[3], std::stoi(args[4]));
  if (args.size() == 5 && args[1] == "fetch") return fetchAll(args[2], args[3], args[4]);
  std::fprintf(stderr,
               "usage: %s gen <root> <scale> | run <root> <base URL> <rounds> | fetch <base URL> <list> <outdir>\n",
               argv[0]);
  return 2;
}
