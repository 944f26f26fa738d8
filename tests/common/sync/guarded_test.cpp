/*
 * Checks when a Guarded value becomes poisoned and how each way of locking answers then. A failure
 * that starts while a guard is alive and unwinds through it poisons the value; lock() and
 * try_lock() then throw, lock_checked() returns the error, and lock_ignoring_poison() still gives
 * access. The poisoning tests push exactly one element before they fail, and expect_poisoned()
 * counts on that size.
 */
#include "common/sync/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/sync/panic.hpp"
#include "common/sync/thread.hpp"

namespace {

using vtr::sync::Guarded;
using vtr::sync::PoisonedError;

void expect_poisoned(Guarded<std::vector<int>>& g) {
  EXPECT_TRUE(g.is_poisoned());
  try {
    auto guard = g.lock();
    ADD_FAILURE() << "lock() of a poisoned value succeeded";
  } catch (const PoisonedError& e) {
    EXPECT_STREQ(e.what(), "poisoned lock: another task failed inside");
  }
  auto checked = g.lock_checked();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "poisoned lock: another task failed inside");
  EXPECT_THROW((void)g.try_lock(), PoisonedError);
  // Each refusal released the mutex again, or this would block.
  EXPECT_EQ(g.lock_ignoring_poison()->size(), 1u);
}

TEST(Guarded, NormalUseKeepsChangesAndDoesNotPoison) {
  Guarded<std::vector<int>> g;
  {
    auto guard = g.lock();
    guard->push_back(1);
  }
  {
    auto moved = [&] { return g.lock(); }();  // a guard moved out of a function still unlocks once
    moved->push_back(2);
  }
  EXPECT_FALSE(g.is_poisoned());
  EXPECT_EQ(*g.lock(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(g.lock_checked().ok());
}

TEST(Guarded, ExceptionThroughAGuardPoisons) {
  Guarded<std::vector<int>> g;
  try {
    auto guard = g.lock();
    guard->push_back(1);
    throw std::runtime_error("failed halfway");
  } catch (const std::runtime_error&) {
  }
  expect_poisoned(g);
}

TEST(Guarded, PanicInAnotherThreadPoisons) {
  auto previous = vtr::take_panic_hook();
  // A silent hook for the panic to come. The previous one is put back only after join(), when the
  // thread can no longer report.
  vtr::set_panic_hook([](const vtr::PanicInfo&) {});
  Guarded<std::vector<int>> g;
  auto t = vtr::sync::spawn_thread("poisoner", [&] {
    auto guard = g.lock();
    guard->push_back(1);
    vtr::panic("inside the lock");
  });
  t.join();
  vtr::set_panic_hook(previous);
  expect_poisoned(g);
}

TEST(Guarded, GuardUsedInsideUnwindingCleanupDoesNotPoison) {
  // The exception was already in flight when this guard was made; it did not fail inside.
  Guarded<std::vector<int>> g;
  struct Cleanup {
    Guarded<std::vector<int>>& g;
    // This guard is made and released while the stack unwinds. Poisoning on the mere presence of
    // an exception in flight would wrongly hit it.
    ~Cleanup() { g.lock()->push_back(7); }
  };
  try {
    Cleanup c{g};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(g.is_poisoned());
  EXPECT_EQ(*g.lock(), std::vector<int>{7});
}

TEST(Guarded, TryLockIsEmptyWhileHeld) {
  Guarded<int> g(5);
  {
    auto held = g.lock();
    std::optional<Guarded<int>::Guard> other;
    // join() comes before the check, so the other thread's attempt is complete while this thread
    // still holds the lock.
    std::thread([&] { other = g.try_lock(); }).join();
    EXPECT_FALSE(other.has_value());
  }
  auto free = g.try_lock();
  ASSERT_TRUE(free.has_value());
  // The first star opens the optional, the second reaches the value through the guard.
  EXPECT_EQ(**free, 5);
}

}  // namespace
