/*
 * Runs queued tasks on worker threads that submit starts on demand and the destructor joins, with
 * mu_ guarding the queue, idle_ and stopping_ between them.
 */
#include "desktop/commands/task_pool.hpp"

#include <system_error>

#include "common/sync/thread.hpp"

namespace vtr::commands {

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    tasks_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool TaskPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  // A notified worker counts as idle until it wakes, so idle_ is compared with the whole queue,
  // the new task included: one idle worker and two queued tasks start another thread.
  if (idle_ >= tasks_.size() || threads_.size() >= max_workers_) {
    cv_.notify_one();
    return true;
  }
  try {
    threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // No thread to be had: a running worker takes the task later; without one it never runs.
    if (threads_.empty()) {
      tasks_.pop_back();
      return false;
    }
  }
  return true;
}

void TaskPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    (void)sync::run_guarded(task);
    lock.lock();
  }
}

}  // namespace vtr::commands
