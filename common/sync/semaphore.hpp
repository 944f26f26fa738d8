#pragma once
// A counting semaphore that serves waiters strictly in arrival order. Unlike a mutex, the thread
// that releases a permit need not be the one that acquired it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

namespace vtr::sync {

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void acquire();
  // Fails when no permit is free or others are already waiting (no overtaking).
  bool try_acquire();
  bool acquire_for(std::chrono::steady_clock::duration timeout);
  bool acquire_until(std::chrono::steady_clock::time_point deadline);
  // Hands permits to the oldest waiters first.
  void release(std::size_t n = 1);

  std::size_t available() const;
  std::size_t waiters() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  bool wait(std::chrono::steady_clock::time_point* deadline);

  mutable std::mutex mu_;
  std::size_t available_;
  std::list<Waiter*> queue_;  // permits are handed out at release, so available_ > 0 only when empty
};

}  // namespace vtr::sync
