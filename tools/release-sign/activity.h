// What a long command (publish, prune, content, rollback) is doing, for the operator: counters
// that its workers add to from any thread, and a reporter that shows them on standard error,
// redrawn in place on a terminal and as one plain line every few seconds otherwise. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "launcher/core/platform/background_thread.h"

namespace vy::sign {

struct Activity {
  // The step under way ("objects", "pieces", ...) and how far it got, in items and bytes.
  std::atomic<const char*> stage{""};
  std::atomic<std::int64_t> itemsDone{0}, itemsTotal{0}, bytesDone{0}, bytesTotal{0};
  std::atomic<std::int64_t> stageStartedNs{0};
  // What went to the target: objects, files/ entries, pieces, indexes and documents.
  std::atomic<std::int64_t> written{0}, writtenBytes{0};
  std::atomic<std::int64_t> removed{0}, removedBytes{0};
  std::atomic<std::int64_t> uploadsAborted{0};
  // The live release before the command began (-1: none), for what a failure leaves.
  std::atomic<std::int64_t> liveBefore{-1};

  void beginStage(const char* name, std::int64_t items, std::int64_t bytes);
  void step(std::int64_t items, std::int64_t bytes) {
    itemsDone += items;
    bytesDone += bytes;
  }
  void wrote(std::int64_t bytes) {
    ++written;
    writtenBytes += bytes;
  }
};

// The one of this process.
[[nodiscard]] Activity& activity();

// An error text for one summary line block: a failure of many pieces shows its first few
// lines and how many more there were, not a line per piece.
[[nodiscard]] std::string summarizedError(const std::string& text);

// "512 B", "1.5 KB", "592.0 MB": 1024 to the unit, one decimal.
[[nodiscard]] std::string shownBytes(std::int64_t n);

// Shows activity() on err while it lives. fd is the descriptor err writes to: a terminal gets
// the line redrawn (fitted to its width), anything else a plain line every few seconds.
class ProgressReporter {
 public:
  ProgressReporter(std::ostream& err, int fd, std::string verb);
  ~ProgressReporter() { stop(); }
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;
  // Ends the reports; a redrawn line is cleared so that what follows starts on a clean line.
  void stop();
  // Seconds since the reporter started.
  [[nodiscard]] double seconds() const;

 private:
  void run(std::stop_token stop);
  [[nodiscard]] std::string line(std::size_t width) const;

  std::ostream& err_;
  int fd_;
  bool terminal_;
  std::string verb_;
  std::chrono::steady_clock::time_point started_;
  bool drawn_ = false;
  core::BackgroundThread thread_;
};

}  // namespace vy::sign
