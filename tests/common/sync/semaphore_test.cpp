/*
 * Checks a counting semaphore that serves blocked threads in order of arrival. Where order
 * matters, a test polls waiters() until a thread has really queued before it releases a permit. A
 * permit released while someone waits belongs to the first waiter at once and is not up for grabs.
 */
#include "common/sync/semaphore.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vtr::sync::Semaphore;

using vtr::test::wait_until;

TEST(Semaphore, ReleasedByAnotherThread) {
  Semaphore s(1);
  s.acquire();
  EXPECT_FALSE(s.try_acquire());
  // Unlike a mutex, a permit may be given back by a thread that did not take it.
  std::thread releaser([&] { s.release(); });
  s.acquire();  // blocks until the other thread's release
  releaser.join();
  EXPECT_EQ(s.available(), 0u);

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    s.acquire();
    got = true;
  });
  ASSERT_TRUE(wait_until([&] { return s.waiters() == 1; }));
  EXPECT_FALSE(got);
  s.release();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  Semaphore s(0);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      s.acquire();
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    // The next thread starts only once this one is queued, which fixes the arrival order as 0 to
    // 4.
    ASSERT_TRUE(wait_until([&] { return s.waiters() == static_cast<size_t>(i + 1); }));
  }
  for (size_t served = 1; served <= 5; ++served) {
    s.release();
    // Without this wait, several served threads could race for mu and record themselves out of
    // order.
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(mu);
      return order.size() == served;
    }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Semaphore, ReleasedPermitGoesToTheWaiterNotToALateComer) {
  Semaphore s(0);
  std::thread waiter([&] { s.acquire(); });
  ASSERT_TRUE(wait_until([&] { return s.waiters() == 1; }));
  s.release();
  // The waiter may not have run yet, but the permit is already its own.
  EXPECT_FALSE(s.try_acquire());
  EXPECT_FALSE(s.acquire_for(0ms));
  waiter.join();
  EXPECT_EQ(s.available(), 0u);
}

TEST(Semaphore, TimedAcquire) {
  Semaphore s(0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.acquire_for(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // A waiter that gave up holds no place in the queue: the next permit stays free.
  EXPECT_EQ(s.waiters(), 0u);

  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    // Of the two permits one goes to the timed acquire and one stays, hence the 1 available below.
    s.release(2);
  });
  EXPECT_TRUE(s.acquire_for(5s));
  releaser.join();
  EXPECT_EQ(s.available(), 1u);
  // The deadline has already come, but a free permit must be taken before time is looked at.
  EXPECT_TRUE(s.acquire_until(std::chrono::steady_clock::now()));
  EXPECT_EQ(s.available(), 0u);
}

}  // namespace
