#include "launcher/core/platform/environment.h"

#include <sys/random.h>  // getentropy on macOS
#include <unistd.h>      // getentropy on Linux

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "launcher/core/platform/executable_path.h"
#include "launcher/core/platform/retry_eintr.h"

namespace vy::core {
namespace {

class realEnv final : public Environment {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }

  void pause(std::chrono::milliseconds d, std::stop_token stop) override {
    // Nothing ever notifies: the wait ends by its time or by the stop callback it registers.
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    (void)wake.wait_for(lock, stop, d, [] { return false; });
  }

  Status secureRandom(std::span<std::uint8_t> out) override {
    // getentropy exists on Linux and macOS alike; it fills at most 256 bytes a call, blocks only
    // until the pool is first initialised, and returns all or nothing.
    constexpr std::size_t kMaxCall = 256;
    for (std::size_t done = 0; done < out.size();) {
      const std::size_t n = std::min(kMaxCall, out.size() - done);
      if (retryOnEintr([&] { return ::getentropy(out.data() + done, n); }) != 0) {
        const int err = errno;
        return fail(sysError(err, std::string("getentropy: ") + std::strerror(err)));
      }
      done += n;
    }
    return {};
  }

  std::string executable() override { return osExecutable(); }

  std::string reportedExecutable() override { return osReportedExecutable(); }

  Result<int> runAndWait(const ProcessSpec& spec) override { return core::runAndWait(spec); }

  Status startDetached(const ProcessSpec& spec) override { return core::startDetached(spec); }
};

}  // namespace

// getenv is safe beside other readers; nothing in this program changes its own environment
// once threads run.
std::optional<std::string> Environment::variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Environment& realEnvironment() {
  static realEnv env;
  return env;
}

}  // namespace vy::core
