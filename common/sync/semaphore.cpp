/*
 * Counts permits under one mutex and queues blocked threads, each with its own condition variable.
 * release takes permits off the count on behalf of the oldest waiters, so a woken thread already
 * owns its permit and a newcomer cannot take it first.
 */
#include "common/sync/semaphore.hpp"

namespace vtr::sync {

Semaphore::Semaphore(std::size_t permits) : available_(permits) {}

void Semaphore::acquire() { wait(nullptr); }

bool Semaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (available_ == 0) return false;
  --available_;
  return true;
}

bool Semaphore::acquire_for(std::chrono::steady_clock::duration timeout) {
  return acquire_until(std::chrono::steady_clock::now() + timeout);
}

bool Semaphore::acquire_until(std::chrono::steady_clock::time_point deadline) {
  return wait(&deadline);
}

bool Semaphore::wait(std::chrono::steady_clock::time_point* deadline) {
  std::unique_lock lock(mu_);
  if (available_ > 0) {
    --available_;
    return true;
  }
  Waiter self;
  auto it = queue_.insert(queue_.end(), &self);
  if (deadline == nullptr) {
    self.cv.wait(lock, [&] { return self.granted; });
    return true;
  }
  if (self.cv.wait_until(lock, *deadline, [&] { return self.granted; })) return true;
  // The predicate was false under the lock, so release has not popped this entry and the iterator
  // is still valid. Leaving it would keep a pointer to a dead stack object.
  queue_.erase(it);
  return false;
}

void Semaphore::release(std::size_t n) {
  std::lock_guard lock(mu_);
  available_ += n;
  while (available_ > 0 && !queue_.empty()) {
    Waiter* w = queue_.front();
    queue_.pop_front();
    --available_;
    w->granted = true;
    // Notified under the lock: the Waiter lives on the waiting thread's stack and could be gone
    // once that thread can run on.
    w->cv.notify_one();
  }
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

std::size_t Semaphore::waiters() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace vtr::sync
