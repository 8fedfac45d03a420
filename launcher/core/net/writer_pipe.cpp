/*
 * The producer gathers bytes in filling_, which the helper thread never touches, and push() moves
 * a full chunk under mu_ to the queue that run() drains into the writer. Emptied buffers come back
 * through spare_. A failed write drops the queue and makes later hand-overs fail; finish() queues
 * the tail and joins the thread.
 */
#include "launcher/core/net/writer_pipe.h"

namespace vy::core {

writerPipe::writerPipe(Writer& out) : out_(out) {
  filling_.reserve(kChunkBytes);
  thread_ = std::thread([this] { run(); });
}

writerPipe::~writerPipe() { (void)finish(); }

bool writerPipe::push(ByteView piece) {
  filling_.insert(filling_.end(), piece.begin(), piece.end());
  if (filling_.size() < kChunkBytes) return true;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return full_.size() < kChunksInFlight || failed_; });
  if (failed_) return false;
  full_.push_back(std::move(filling_));
  if (!spare_.empty()) {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  } else {
    // At most six buffers exist: four queued, one being written and one filling.
    filling_ = Bytes();
    filling_.reserve(kChunkBytes);
  }
  filling_.clear();
  cv_.notify_all();
  return true;
}

Status writerPipe::finish() {
  // Already joined: a repeated call, such as the destructor's, returns the same result, and err_
  // needs no lock.
  if (!thread_.joinable()) return err_ ? Status(fail(*err_)) : Status{};
  {
    std::lock_guard lock(mu_);
    if (!filling_.empty() && !failed_) full_.push_back(std::move(filling_));
    filling_.clear();
    closed_ = true;
  }
  cv_.notify_all();
  thread_.join();
  return err_ ? Status(fail(*err_)) : Status{};
}

void writerPipe::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return !full_.empty() || closed_; });
    if (full_.empty()) return;
    Bytes chunk = std::move(full_.front());
    full_.pop_front();
    // Unlocked during the write, so push() can queue more chunks meanwhile.
    lock.unlock();
    Status s = out_.write(chunk);
    lock.lock();
    if (!s) {
      err_ = s.error();
      failed_ = true;
      full_.clear();
    }
    chunk.clear();
    spare_.push_back(std::move(chunk));
    cv_.notify_all();
    if (failed_ && closed_) return;
  }
}

}  // namespace vy::core
