#include "tools/release-sign/target_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/background_thread.h"
#include "launcher/core/platform/retry_eintr.h"
#include "launcher/core/platform/unique_fd.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/timestamp.h"

namespace vy::sign {
namespace {

using core::Error;
using core::fail;
using Clock = std::chrono::system_clock;

constexpr std::string_view kLockName = ".vy-lock";
constexpr std::int64_t kLockLimit = 64 * 1024;

// The lock is on the folder itself, so that the published tree holds nothing but what it serves.
class FolderLock final : public TargetLock {
 public:
  explicit FolderLock(core::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  core::UniqueFd fd_;  // closing it ends the lock
};

std::string newToken() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}-{}", rd(), rd(), ::getpid());
}

std::string timeText(Clock::time_point t) {
  return core::Timestamp::fromUtc(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)).text();
}

// This machine, as a lock names it: a digest, since a bucket may be readable by anyone.
std::string machineId() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return core::hexEncode(core::sha256(core::asBytes(std::string_view(name)))).substr(0, 16);
}

struct LockDoc {
  std::string machine;
  long pid = 0;
  std::string token;
  std::string command;
  std::string since;
  Clock::time_point expires;
};

std::optional<LockDoc> parseLock(const std::string& text) {
  try {
    const auto j = nlohmann::json::parse(text);
    LockDoc d;
    d.token = j.at("token").get<std::string>();
    d.machine = j.value("machine", "");
    d.pid = j.value("pid", 0L);
    d.command = j.value("command", "");
    d.since = j.value("since", "");
    auto expires = core::Timestamp::parse(j.at("expires").get<std::string>());
    if (!expires) return std::nullopt;
    d.expires = std::chrono::time_point_cast<Clock::duration>(expires->utc());
    return d;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Error heldBy(const std::string& where, const LockDoc& d) {
  return Error(
      fmt::format("{} is in use: a vy-release-sign {} holds its lock since {} (it lapses at {} unless "
                  "renewed); wait until it ends",
                  where, d.command.empty() ? "command" : d.command, d.since, timeText(d.expires)));
}

class BucketLock final : public TargetLock {
 public:
  BucketLock(const S3Client& client, std::string key, std::string token, std::string command, std::string since,
             std::string where)
      : client_(client),
        key_(std::move(key)),
        token_(std::move(token)),
        command_(std::move(command)),
        since_(std::move(since)),
        where_(std::move(where)),
        written_(std::chrono::steady_clock::now()) {
    // Released also after Ctrl-C: a lock left behind would hold off the next command for a lease.
    client_.goOnWhenInterrupted();
  }
  ~BucketLock() override {
    renewer_.stop();
    // Only our own lock goes: one that lapsed and was taken over belongs to its new holder.
    auto now = client_.get(key_, kLockLimit);
    if (now && *now) {
      if (auto d = parseLock(**now); d && d->token == token_) (void)client_.remove(key_);
    }
  }

  // Of two that wrote at once, only the one whose token is there a pause later goes on.
  core::Status confirm() override {
    std::this_thread::sleep_until(written_ + kSettle);
    auto back = client_.get(key_, kLockLimit);
    if (!back) return fail(back.error());
    const auto d = *back ? parseLock(**back) : std::nullopt;
    if (!d || d->token != token_) {
      if (d) return fail(heldBy(where_, *d));
      return fail(Error(where_ + " is in use: another vy-release-sign took its lock just now; wait until it ends"));
    }
    return {};
  }

  // The lease kept alive until the lock goes.
  [[nodiscard]] core::Status startRenewing() {
    auto t = core::BackgroundThread::start([this](std::stop_token stop) { renew(std::move(stop)); });
    if (!t) return fail(t.error());
    renewer_ = std::move(*t);
    return {};
  }

  [[nodiscard]] static std::string document(const std::string& token, const std::string& command,
                                            const std::string& since) {
    return nlohmann::json{{"token", token},     {"machine", machineId()}, {"pid", static_cast<long>(::getpid())},
                          {"command", command}, {"since", since},         {"expires", timeText(Clock::now() + kLease)}}
        .dump();
  }

 private:
  void renew(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, stop, kLease / 4, [] { return false; })) {
      if (stop.stop_requested()) return;
      auto now = client_.get(key_, kLockLimit);
      if (!now || !*now) continue;
      const auto d = parseLock(**now);
      if (!d || d->token != token_) return;  // taken over: never write over another holder
      (void)client_.put(key_, document(token_, command_, since_),
                        {"Content-Type: application/json", "Cache-Control: no-store"});
    }
  }

  S3Client client_;
  std::string key_, token_, command_, since_, where_;
  std::chrono::steady_clock::time_point written_;
  core::BackgroundThread renewer_;
};

}  // namespace

core::Result<std::unique_ptr<TargetLock>> TargetLock::ofFolder(const std::string& out, std::string_view command) {
  if (auto s = core::makeFolders(out, 0755); !s) return fail(s.error());
  core::UniqueFd fd(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(core::lastSysError("open", out));
  if (core::retryOnEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno != EWOULDBLOCK) return fail(core::lastSysError("lock", out));
    return fail(
        Error(fmt::format("{} is in use: another vy-release-sign (a publish, prune, content or rollback) "
                          "holds its lock; wait until it ends, then run {} again",
                          out, command)));
  }
  return std::unique_ptr<TargetLock>(std::make_unique<FolderLock>(std::move(fd)));
}

core::Result<std::unique_ptr<TargetLock>> TargetLock::ofBucket(const S3Client& client, const std::string& prefix,
                                                               std::string_view command, bool confirmLater) {
  const std::string key = prefix + std::string(kLockName);
  const std::string where = client.shown(prefix);
  const std::vector<std::string> headers = {"Content-Type: application/json", "Cache-Control: no-store"};
  auto existing = client.get(key, kLockLimit);
  if (!existing) return fail(existing.error());
  if (*existing) {
    const auto d = parseLock(**existing);
    // A holder on this machine that is gone (killed, or its release failed) holds nothing.
    const bool holderGone =
        d && d->machine == machineId() && d->pid > 0 && ::kill(static_cast<pid_t>(d->pid), 0) != 0 && errno == ESRCH;
    if (d && d->expires > Clock::now() && !holderGone) return fail(heldBy(where, *d));
    // Lapsed, or not a lock this tool wrote: its holder is gone.
    if (auto s = client.remove(key); !s) return fail(s.error());
  }
  const std::string token = newToken();
  const std::string since = timeText(Clock::now());
  const std::string doc = BucketLock::document(token, std::string(command), since);
  auto conditional = headers;
  conditional.push_back("If-None-Match: *");
  if (auto s = client.put(key, doc, conditional); !s) {
    if (!core::is(s.error(), ErrS3NotImplemented)) {
      // Another command created it first, or at the same moment.
      if (core::is(s.error(), ErrS3PreconditionFailed)) {
        auto now = client.get(key, kLockLimit);
        if (now && *now) {
          if (auto d = parseLock(**now)) return fail(heldBy(where, *d));
        }
        return fail(Error(where + " is in use: another vy-release-sign took its lock just now; wait until it ends"));
      }
      return fail(s.error());
    }
    // No conditional writes on this store: a plain write, judged by the read back below.
    if (auto p = client.put(key, doc, headers); !p) return fail(p.error());
  }
  auto lock = std::make_unique<BucketLock>(client, key, token, std::string(command), since, where);
  // Without its renewal the lock would lapse under a long command: it goes again at once.
  if (auto s = lock->startRenewing(); !s) return fail(s.error());
  if (!confirmLater) {
    if (auto s = lock->confirm(); !s) return fail(s.error());
  }
  return std::unique_ptr<TargetLock>(std::move(lock));
}

}  // namespace vy::sign
