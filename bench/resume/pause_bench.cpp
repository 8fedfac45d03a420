// Pause and resume of a download in flight through the asset client: how long after pause()
// the last byte reaches the writer, and how long after resume() the first one does. The file
// comes from a server given on the command line (bench/resume/resume.sh starts nginx).
// Usage: pause_bench BASE_URL CHANNEL PATH SIZE [rounds=9]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/core/net/client.h"
#include "launcher/core/net/download_control.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counts what it is given, and takes up a rest wherever it left off.
class countingWriter final : public vy::core::Writer {
 public:
  vy::core::Status write(std::span<const std::uint8_t> piece) override {
    n += static_cast<std::int64_t>(piece.size());
    return {};
  }
  vy::core::Status startAt(std::int64_t at) override {
    n = at;
    return {};
  }
  std::atomic<std::int64_t> n{0};
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%s: min %.1f ms, median %.1f ms, max %.1f ms (%zu rounds)\n", what, v.front(), v[v.size() / 2], v.back(),
              v.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s BASE_URL CHANNEL PATH SIZE [rounds]\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1], channel = argv[2], path = argv[3];
  const std::int64_t size = std::stoll(argv[4]);
  const int rounds = argc > 5 ? std::stoi(argv[5]) : 9;
  std::vector<double> stops, starts;
  for (int r = 0; r < rounds; ++r) {
    vy::core::ClientOptions opts;
    opts.control = std::make_shared<vy::core::downloadControl>();
    auto client = vy::core::Client::NewClient(base, {}, channel, {}, 600s, opts);
    if (!client) {
      std::fprintf(stderr, "%s\n", client.error().text().c_str());
      return 1;
    }
    countingWriter out;
    vy::core::Status result;
    std::thread fetch([&] { result = (*client)->Fetch(path, "", size, out); });
    while (out.n.load() < size / 4) std::this_thread::sleep_for(1ms);
    const auto pressed = Clock::now();
    opts.control->pause();
    // The last byte: the count no longer changes for half a second.
    std::int64_t last = out.n.load();
    auto lastChange = pressed;
    for (auto quiet = pressed; Clock::now() - quiet < 500ms;) {
      std::this_thread::sleep_for(200us);
      if (const std::int64_t now = out.n.load(); now != last) {
        last = now;
        lastChange = quiet = Clock::now();
      }
    }
    stops.push_back(ms(lastChange - pressed));
    std::this_thread::sleep_for(1s);
    if (out.n.load() != last) std::printf("round %d: bytes arrived while paused\n", r);
    const auto resumed = Clock::now();
    opts.control->resume();
    while (out.n.load() == last) std::this_thread::sleep_for(200us);
    starts.push_back(ms(Clock::now() - resumed));
    fetch.join();
    if (!result || out.n.load() != size) {
      std::fprintf(stderr, "round %d: the download did not complete: %s\n", r,
                   result ? "wrong size" : result.error().text().c_str());
      return 1;
    }
  }
  report("last byte after pause", stops);
  report("first byte after resume", starts);
  return 0;
}
