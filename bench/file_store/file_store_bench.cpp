// Measures the local file store against peer tools in one interleaved run: cold and warm
// plans, cold plans with the tree evicted from the page cache, and installation from nginx
// on loopback. Prints every figure and ratio; asserts nothing. Single-threaded driver.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "launcher/core/net/client.h"
#include "launcher/core/release/release.h"
#include "launcher/core/store/hash_file.h"
#include "launcher/core/store/install.h"
#include "launcher/core/store/paths.h"
#include "launcher/core/store/plan.h"

extern char** environ;

namespace {

using vy::core::File;
using vy::core::Release;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kChannel = "linux-x86_64";

struct Options {
  double scale = 1.0;  // multiplies the file counts (0.05 for a quick look)
  int rounds = 3;
  bool evict = true;
  bool install = true;
  std::string base;  // parent of the temporary folder
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs argv to completion with stdout to /dev/null; returns its wall time, or -1.
double runTimed(const std::vector<std::string>& args, const std::string& stdoutPath = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double t = seconds(Clock::now() - start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The synthetic release: files of pseudo-random bytes, digests computed while writing.
Release makeTree(const std::string& root, const Options& o) {
  struct Group {
    const char* dir;
    int count;
    std::int64_t minSize, maxSize;
  };
  const Group groups[] = {
      {"small", std::max(1, static_cast<int>(20000 * o.scale)), 1 << 10, 64 << 10},
      {"medium", std::max(1, static_cast<int>(200 * o.scale)), 1 << 20, 8 << 20},
      {"large", std::max(1, static_cast<int>(4 * o.scale)), 256 << 20, 256 << 20},
  };
  std::mt19937_64 rng(20261221);
  std::vector<std::uint64_t> buf((1 << 20) / 8);
  Release r;
  r.Channel = kChannel;
  for (const Group& g : groups) {
    std::uniform_int_distribution<std::int64_t> size(g.minSize, g.maxSize);
    for (int i = 0; i < g.count; ++i) {
      // Spread over subfolders of 500 like a game's data tree.
      File f;
      f.Path = fmt::format("{}/{:03}/{:05}.bin", g.dir, i / 500, i);
      f.Size = size(rng);
      const std::string path = vy::core::joinInstall(root, f.Path);
      fs::create_directories(fs::path(path).parent_path());
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) {
        perror(path.c_str());
        std::exit(1);
      }
      vy::core::Sha256Stream sha;
      for (std::int64_t left = f.Size; left > 0;) {
        for (auto& w : buf) w = rng();
        const auto n = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size() * 8)));
        const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
        if (::write(fd, p, n) != static_cast<ssize_t>(n)) {
          perror("write");
          std::exit(1);
        }
        sha.update({p, n});
        left -= static_cast<std::int64_t>(n);
      }
      ::close(fd);
      f.SHA256 = sha.finishHex();
      r.Files.push_back(std::move(f));
    }
  }
  return r;
}

// Drops the tree's own pages from the page cache (dirty pages were flushed by sync).
void evict(const std::string& root, const Release& r) {
  for (const File& f : r.Files) {
    const std::string path = vy::core::joinInstall(root, f.Path);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) continue;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// The peer of a cold plan: openssl dgst in as many processes as plan workers, the files
// dealt to them largest first, round-robin.
double peerHash(const std::string& root, const Release& r, int workers) {
  std::vector<const File*> order;
  for (const File& f : r.Files) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(), [](const File* a, const File* b) { return a->Size > b->Size; });
  std::vector<std::vector<std::string>> argvs(static_cast<size_t>(workers),
                                              std::vector<std::string>{"openssl", "dgst", "-sha256"});
  for (size_t i = 0; i < order.size(); ++i) {
    argvs[i % argvs.size()].push_back(vy::core::joinInstall(root, order[i]->Path));
  }
  const auto start = Clock::now();
  std::vector<pid_t> pids;
  for (auto& args : argvs) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ) == 0) pids.push_back(pid);
    posix_spawn_file_actions_destroy(&fa);
  }
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  return seconds(Clock::now() - start);
}

double timePlan(const std::string& root, const Release& r, bool dropCache) {
  if (dropCache) fs::remove(vy::core::joinInstall(root, vy::core::kHashCacheName));
  const auto start = Clock::now();
  const vy::core::Plan plan = vy::core::BuildPlan(root, r);
  const double t = seconds(Clock::now() - start);
  if (plan.OK != plan.Total) fmt::print(stderr, "plan found {} of {} files OK\n", plan.OK, plan.Total);
  return t;
}

// Peak resident memory of one cold plan, run in a child process.
long coldPlanPeakKiB(const std::string& root, const Release& r) {
  fs::remove(vy::core::joinInstall(root, vy::core::kHashCacheName));
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    (void)vy::core::BuildPlan(root, r);
    _exit(0);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
#ifdef __APPLE__
  return ru.ru_maxrss / 1024;  // bytes on macOS, KiB on Linux
#else
  return ru.ru_maxrss;
#endif
}

double opensslSpeed() {
  // One core, 128 KiB blocks: the rate a plan worker should approach.
  const std::string out = capture("openssl speed -mr -seconds 2 -bytes 131072 -evp sha256 2>/dev/null");
  // "+F:<n>:sha256:<bytes per second>"
  const auto pos = out.find("+F:");
  if (pos == std::string::npos) return 0;
  const std::string line = out.substr(pos, out.find('\n', pos) - pos);
  const auto last = line.rfind(':');
  return std::atof(line.c_str() + last + 1);
}

struct Nginx {
  pid_t pid = 0;
  int port = 0;
};

Nginx startNginx(const std::string& work, const std::string& served) {
  Nginx n;
  // A port derived from the process id; loopback only.
  n.port = 20000 + static_cast<int>(::getpid() % 20000);
  fs::create_directories(work + "/nginx/logs");
  const std::string conf = work + "/nginx/nginx.conf";
  std::ofstream(conf) << fmt::format(
      "daemon off; worker_processes 4; pid {0}/nginx/nginx.pid; error_log {0}/nginx/error.log;\n"
      "{2}events {{ worker_connections 1024; }}\n"
      "http {{ access_log off; client_body_temp_path {0}/nginx; proxy_temp_path {0}/nginx;\n"
      "  fastcgi_temp_path {0}/nginx; uwsgi_temp_path {0}/nginx; scgi_temp_path {0}/nginx;\n"
      "  sendfile on; keepalive_requests 100000;\n"
      "  server {{ listen 127.0.0.1:{1}; root {3}; }} }}\n",
      work, n.port, ::geteuid() == 0 ? "user root;\n" : "", served);
  std::vector<std::string> args = {"nginx", "-p", work + "/nginx", "-c", conf, "-e", work + "/nginx/error.log"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&n.pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) n.pid = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scale" && i + 1 < argc)
      o.scale = std::atof(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc)
      o.rounds = std::atoi(argv[++i]);
    else if (a == "--no-evict")
      o.evict = false;
    else if (a == "--no-install")
      o.install = false;
    else if (a == "--dir" && i + 1 < argc)
      o.base = argv[++i];
    else {
      fmt::print(stderr, "usage: {} [--scale F] [--rounds N] [--no-evict] [--no-install] [--dir PARENT]\n", argv[0]);
      return 2;
    }
  }
  std::string tmpl = (o.base.empty() ? fs::temp_directory_path().string() : o.base) + "/vybench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  ::chmod(tmpl.c_str(), 0755);  // nginx workers read the served tree
  const std::string work = tmpl;
  const std::string served = work + "/served";
  const std::string root = served + "/files/" + kChannel;  // the install folder doubles as the server's tree

  const auto made = Clock::now();
  const Release r = makeTree(root, o);
  std::int64_t total = 0;
  for (const File& f : r.Files) total += f.Size;
  ::sync();
  const int workers = vy::core::planWorkers();
  fmt::print("tree: {} files, {:.2f} GB, made in {:.1f} s; plan workers {}\n", r.Files.size(), total / 1e9,
             seconds(Clock::now() - made), workers);

  const double speed = opensslSpeed();
  fmt::print("openssl speed -evp sha256 (one core, 128 KiB): {:.0f} MB/s\n", speed / 1e6);

  std::vector<double> cold, peerCold, warm, findWarm, coldEv, peerEv;
  for (int round = 0; round < o.rounds; ++round) {
    cold.push_back(timePlan(root, r, true));
    peerCold.push_back(peerHash(root, r, workers));
    (void)timePlan(root, r, true);  // leaves a saved cache for the warm plan
    warm.push_back(timePlan(root, r, false));
    findWarm.push_back(runTimed({"find", root, "-printf", "%s %T@\n"}));
    if (o.evict) {
      evict(root, r);
      coldEv.push_back(timePlan(root, r, true));
      evict(root, r);
      peerEv.push_back(peerHash(root, r, workers));
    }
  }
  const double c = median(cold), pc = median(peerCold), w = median(warm), fw = median(findWarm);
  fmt::print("cold plan            {:8.3f} s  openssl dgst x{} {:8.3f} s  ratio {:.2f} (goal <= 1.0)\n", c, workers, pc,
             c / pc);
  fmt::print("  aggregate {:.0f} MB/s over {} workers\n", static_cast<double>(total) / c / 1e6, workers);
  // One worker's rate: HashFile on one thread over the largest file, from the page cache.
  const File* largest =
      &*std::max_element(r.Files.begin(), r.Files.end(), [](const File& a, const File& b) { return a.Size < b.Size; });
  const std::string largestPath = vy::core::joinInstall(root, largest->Path);
  (void)vy::core::HashFile(largestPath);
  std::vector<double> one;
  for (int round = 0; round < o.rounds; ++round) {
    const auto start = Clock::now();
    (void)vy::core::HashFile(largestPath);
    one.push_back(seconds(Clock::now() - start));
  }
  const double perWorker = static_cast<double>(largest->Size) / median(one);
  fmt::print("  one worker (HashFile, {} MiB, cached) {:.0f} MB/s = {:.2f} of openssl speed (goal >= 0.8)\n",
             largest->Size >> 20, perWorker / 1e6, speed > 0 ? perWorker / speed : 0);
  fmt::print("warm plan            {:8.3f} s  find -printf       {:8.3f} s  ratio {:.2f} (goal <= 2.0)\n", w, fw,
             w / fw);
  if (o.evict) {
    const double ce = median(coldEv), pe = median(peerEv);
    fmt::print("cold plan, evicted   {:8.3f} s  openssl, evicted   {:8.3f} s  ratio {:.2f}\n", ce, pe, ce / pe);
  }
  fmt::print("cold plan peak RSS   {:.1f} MiB (goal < 64)\n", coldPlanPeakKiB(root, r) / 1024.0);

  if (o.install) {
    std::vector<const File*> smallest;
    for (const File& f : r.Files) smallest.push_back(&f);
    std::stable_sort(smallest.begin(), smallest.end(), [](const File* a, const File* b) { return a->Size < b->Size; });
    smallest.resize(std::min<size_t>(smallest.size(), static_cast<size_t>(2000 * std::max(o.scale, 0.05))));
    const Nginx nginx = startNginx(work, served);
    if (nginx.pid == 0) {
      fmt::print("install: nginx did not start; skipped\n");
    } else {
      const std::string base = fmt::format("http://127.0.0.1:{}", nginx.port);
      auto client = vy::core::Client::NewClient(base, {}, kChannel, {}, std::chrono::seconds(60));
      std::vector<double> ours, aria;
      for (int round = 0; round < o.rounds && client; ++round) {
        const std::string dest = fmt::format("{}/install-{}", work, round);
        const auto start = Clock::now();
        bool ok = true;
        for (const File* f : smallest) {
          if (!vy::core::installWithRetry(dest, *f, **client, vy::core::realEnvironment())) ok = false;
        }
        ours.push_back(seconds(Clock::now() - start));
        if (!ok) fmt::print(stderr, "some installs failed\n");
        fs::remove_all(dest);

        const std::string list = work + "/aria2.txt";
        {
          std::ofstream out(list);
          for (const File* f : smallest) {
            out << base << "/files/" << kChannel << "/" << f->Path << "\n  out=" << f->Path << "\n";
          }
        }
        const std::string adest = fmt::format("{}/aria-{}", work, round);
        aria.push_back(runTimed({"aria2c", "-j16", "--auto-save-interval=0", "--file-allocation=none", "-q",
                                 "--allow-overwrite=true", "-d", adest, "-i", list}));
        fs::remove_all(adest);
      }
      if (!client) fmt::print("install: {}\n", client.error().text());
      const double n = static_cast<double>(smallest.size());
      const double mo = median(ours), ma = median(aria);
      fmt::print("install {} files     {:8.1f} files/s  aria2c -j16 {:8.1f} files/s  ratio {:.2f}\n", smallest.size(),
                 n / mo, ma > 0 ? n / ma : 0, ma > 0 ? (n / mo) / (n / ma) : 0);
      ::kill(nginx.pid, SIGTERM);
      waitpid(nginx.pid, nullptr, 0);
    }
  }
  fs::remove_all(work);
  return 0;
}
