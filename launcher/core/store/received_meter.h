// Counts the bytes of game files as they arrive, from any number of downloads at once, and
// reports them through Progress::Received, so that a front end can show a long file moving.
// It stands between the installer and its source; every attempt of a file counts afresh, and
// what an earlier attempt brought never moves the report back. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "launcher/core/source/fetcher.h"
#include "launcher/core/store/progress.h"

namespace vy::core {

class receivedMeter final : public fetcher {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The shortest time between two reports.
  static constexpr std::chrono::milliseconds kEvery{100};

  // total: the bytes of every file that will be fetched through it (the plan's total).
  // clock: steady_clock::now unless given.
  receivedMeter(fetcher& source, Progress& progress, std::int64_t total, Clock clock = {});

  // The bytes the plan counted as already on this computer, by release path: a file among
  // them that is fetched whole after all (its pieces or its copy failed) adds them to the
  // total, so that the bar does not sit full while the whole file comes.
  void expectReuse(std::map<std::string, std::int64_t> reusedByPath);
  // The file whose turn it is: each report from now on also tells its bytes (TurnReceived).
  void turn(const std::string& path);
  // The total now, and whether a file counted as reused came whole.
  [[nodiscard]] std::int64_t total() const;
  [[nodiscard]] bool cameWhole(const std::string& path) const;
  // Every byte of files and pieces that came through it, failed attempts included: what the
  // update cost the network, which is not what it installed.
  [[nodiscard]] std::int64_t downloaded() const;

  // Fetches through the source, counting what reaches out.
  [[nodiscard]] Status Fetch(std::string_view path, std::string_view sha256, std::int64_t size, Writer& out) override;
  [[nodiscard]] bool multiplexed() const override { return source_.multiplexed(); }
  void distrust(std::string_view sha256) override { source_.distrust(sha256); }
  // Delta pieces count as they arrive whole, towards no file of their own; indexes do not
  // count (the plan fetched them before the total was known).
  [[nodiscard]] Result<Bytes> FetchPiece(std::string_view sha256, std::int64_t maxSize,
                                         std::stop_token stop = {}) override;
  [[nodiscard]] Result<Bytes> FetchChunkIndex(std::string_view sha256, std::int64_t size,
                                              std::stop_token stop = {}) override;

 private:
  class countingWriter;
  // A new attempt of path: what the one before brought no longer counts.
  void restart(const std::string& path);
  void add(const std::string& path, std::int64_t size, std::int64_t n);
  // Moves the report on: mu_ held.
  void report();

  fetcher& source_;
  Progress& progress_;
  Clock clock_;

  mutable std::mutex mu_;
  std::int64_t total_;
  std::map<std::string, std::int64_t> reused_;  // of files not yet fetched whole
  std::set<std::string> cameWhole_;             // guards what follows; held while reporting, so reports never cross
  std::map<std::string, std::int64_t> files_;   // each file's latest attempt, at most its size
  std::int64_t sum_ = 0;                        // of files_, and the pieces
  std::int64_t peak_ = 0;                       // the most sum_ has been
  std::int64_t reported_ = 0;
  std::int64_t downloaded_ = 0;  // only grows
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::optional<std::string> turn_;
};

}  // namespace vy::core
