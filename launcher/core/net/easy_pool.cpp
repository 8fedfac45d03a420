/*
 * Hands out the most recently returned handle, or a new one; the lease's deleter passes it to put.
 */
#include "launcher/core/net/easy_pool.h"

namespace vy::core {

void easyPool::giveBack::operator()(easyHandle* h) const {
  if (pool != nullptr) {
    pool->put(h);
  } else {
    delete h;
  }
}

easyPool::lease easyPool::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      lease h(idle_.back().release(), giveBack{this});
      idle_.pop_back();
      return h;
    }
  }
  // Built and set up outside the lock, so other threads need not wait.
  lease h(new easyHandle, giveBack{this});
  if (h->easy != nullptr) setUp_(*h);
  return h;
}

std::size_t easyPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void easyPool::put(easyHandle* h) {
  // Declared before the lock, so a surplus handle is freed after the mutex is released.
  std::unique_ptr<easyHandle> owned(h);
  if (owned->easy == nullptr) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < keep_) idle_.push_back(std::move(owned));
}

}  // namespace vy::core
