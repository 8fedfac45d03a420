#include "launcher/core/store/received_meter.h"

#include <algorithm>
#include <utility>

namespace vy::core {

class receivedMeter::countingWriter final : public Writer {
 public:
  countingWriter(receivedMeter& meter, const std::string& path, std::int64_t size, Writer& out)
      : meter_(meter), path_(path), size_(size), out_(out) {}

  Status write(std::span<const std::uint8_t> piece) override {
    Status s = out_.write(piece);
    // Only what the installer took counts; a refused piece ends the transfer anyway.
    if (s) meter_.add(path_, size_, static_cast<std::int64_t>(piece.size()));
    return s;
  }
  [[nodiscard]] std::stop_token cancellation() const override { return out_.cancellation(); }

 private:
  receivedMeter& meter_;
  const std::string& path_;
  std::int64_t size_;
  Writer& out_;
};

receivedMeter::receivedMeter(fetcher& source, Progress& progress, std::int64_t total, Clock clock)
    : source_(source), progress_(progress), clock_(std::move(clock)), total_(total) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void receivedMeter::expectReuse(std::map<std::string, std::int64_t> reusedByPath) {
  std::lock_guard lock(mu_);
  reused_ = std::move(reusedByPath);
}

void receivedMeter::turn(const std::string& path) {
  std::lock_guard lock(mu_);
  turn_ = path;
}

std::int64_t receivedMeter::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

bool receivedMeter::cameWhole(const std::string& path) const {
  std::lock_guard lock(mu_);
  return cameWhole_.contains(path);
}

std::int64_t receivedMeter::downloaded() const {
  std::lock_guard lock(mu_);
  return downloaded_;
}

Status receivedMeter::Fetch(std::string_view path, std::string_view sha256, std::int64_t size, Writer& out) {
  const std::string key(path);
  restart(key);
  countingWriter counted(*this, key, size, out);
  return source_.Fetch(path, sha256, size, counted);
}

void receivedMeter::restart(const std::string& path) {
  std::lock_guard lock(mu_);
  if (const auto r = reused_.find(path); r != reused_.end()) {
    total_ += r->second;
    reused_.erase(r);
    cameWhole_.insert(path);
  }
  const auto it = files_.find(path);
  if (it == files_.end()) return;
  sum_ -= it->second;
  files_.erase(it);
}

void receivedMeter::add(const std::string& path, std::int64_t size, std::int64_t n) {
  std::lock_guard lock(mu_);
  downloaded_ += n;
  std::int64_t& got = files_[path];
  // A source that sends more than the signed size is refused later; its surplus shows nothing.
  const std::int64_t grown = std::min(got + n, std::max<std::int64_t>(size, 0));
  sum_ += grown - got;
  got = grown;
  report();
}

Result<Bytes> receivedMeter::FetchPiece(std::string_view sha256, std::int64_t maxSize, std::stop_token stop) {
  Result<Bytes> got = source_.FetchPiece(sha256, maxSize, std::move(stop));
  if (got) {
    std::lock_guard lock(mu_);
    downloaded_ += static_cast<std::int64_t>(got->size());
    sum_ += static_cast<std::int64_t>(got->size());
    report();
  }
  return got;
}

Result<Bytes> receivedMeter::FetchChunkIndex(std::string_view sha256, std::int64_t size, std::stop_token stop) {
  return source_.FetchChunkIndex(sha256, size, std::move(stop));
}

void receivedMeter::report() {
  // Only new bytes move the report: an attempt that repeats what a failed one brought says
  // nothing, not even what the limit held back then (that would show a failing file complete).
  if (sum_ <= peak_) return;
  peak_ = sum_;
  const std::int64_t done = std::min(peak_, total_);
  if (done <= reported_) return;
  const auto now = clock_();
  if (last_ && now - *last_ < kEvery) return;
  last_ = now;
  reported_ = done;
  progress_.Received(done, total_);
  if (turn_) {
    const auto it = files_.find(*turn_);
    progress_.TurnReceived(it == files_.end() ? 0 : it->second, total_);
  }
}

}  // namespace vy::core
