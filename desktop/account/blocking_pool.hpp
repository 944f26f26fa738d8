#pragma once
// The blocking worker pool: keyring calls, gateway and bridge requests and other work that
// blocks run here, never on the threads that run command bodies.
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "desktop/commands/task_pool.hpp"

namespace vtr::account {

// One pool for the process; it is never torn down, so a step that still runs at exit does not
// hold the exit up.
commands::TaskPool& blocking_pool();

// Runs `step` on the blocking pool. Its result, or what it threw, arrives through the future;
// a step that can never run leaves a broken promise. Unlike std::async, dropping the future
// never waits for the step.
template <class F>
auto run_blocking(F step) -> std::future<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(step));
  auto future = task->get_future();
  (void)blocking_pool().submit([task] { (*task)(); });
  return future;
}

}  // namespace vtr::account
