#pragma once
// The pool that runs asynchronous command bodies. It grows while every worker is busy, so a
// long body (an installation, a Keychain prompt) never holds up the others; idle workers are
// reused. Past its limit, tasks wait for a free worker instead of exhausting the process's
// threads.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vtr::commands {

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_workers = 64) : max_workers_(max_workers == 0 ? 1 : max_workers) {}
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Lets running tasks finish, drops queued ones, joins the workers.
  ~TaskPool();

  // False once the pool is stopping. A task that throws ends only itself.
  bool submit(std::function<void()> task);

 private:
  void work();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::size_t max_workers_;
};

}  // namespace vtr::commands
