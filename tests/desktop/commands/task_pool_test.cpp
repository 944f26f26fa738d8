/*
 * Checks the TaskPool's worker limit, its queue and its handling of a task that throws. Tasks
 * report back through variables local to the test, which are declared outside the pool's scope so
 * that they outlive it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "desktop/commands/task_pool.hpp"

namespace {

using vtr::commands::TaskPool;
using namespace std::chrono_literals;

// Bodies that block until released: past the worker limit the rest wait their turn, and every
// one of them still runs.
TEST(TaskPool, PastItsLimitTasksQueueAndAllRun) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int running = 0, most = 0, done = 0;
  {
    TaskPool pool(2);
    for (int i = 0; i < 8; ++i)
      ASSERT_TRUE(pool.submit([&] {
        std::unique_lock lock(mu);
        most = std::max(most, ++running);
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        --running;
        ++done;
        cv.notify_all();
      }));
    // Taken after the pool is created, so it is released before the pool is destroyed and workers
    // can still get the mutex to finish.
    std::unique_lock lock(mu);
    // Both workers must be inside a task before the release; otherwise a pool that ran tasks one
    // at a time could pass.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return running == 2; }));
    released = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return done == 8; }));
  }
  EXPECT_EQ(most, 2);
}

TEST(TaskPool, ATaskThatThrowsEndsOnlyItself) {
  std::atomic<int> ran{0};
  {
    // With a single worker, the second task can run only if that worker gets past the exception.
    // The loop below polls for up to 500 × 10 ms, or 5 seconds.
    TaskPool pool(1);
    ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(pool.submit([&] { ++ran; }));
    for (int i = 0; i < 500 && ran == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ran, 1);
}

}  // namespace
