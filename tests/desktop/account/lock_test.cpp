// Also built with ThreadSanitizer by tsan.sh: keep it free of other modules.
#include "desktop/account/lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace vtr::account;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Smallest account that BasicSharedAuth is used with here. The tests change st and counter through
// an Access, so an update lost to a broken lock would show in them.
struct FakeAccount {
  // Held by shared pointer, so flags set through the account and through shared.activity() are the
  // same ones even after the account has been moved into the lock.
  std::shared_ptr<StoreActivity> activity = std::make_shared<StoreActivity>();
  auth::Status st;
  int counter = 0;  // touched only under the lock
  auth::Status status() const { return st; }
  const std::shared_ptr<StoreActivity>& store_activity() const { return activity; }
};
using Shared = BasicSharedAuth<FakeAccount>;
using Access = Shared::Access;

// Collects what the listener is told. It has its own mutex because a release, and with it the
// listener, may run on another thread.
class Events {
 public:
  void push(const auth::Status& s) {
    std::lock_guard lk(mu_);
    seen_.push_back(s);
    cv_.notify_all();
  }
  // Returns a copy, so callers can index it while further events arrive.
  std::vector<auth::Status> get() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Events that came before the call count too. Answers false after 10 seconds, so a missing event
  // fails the test instead of hanging it.
  bool wait_for_count(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return seen_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<auth::Status> seen_;
};

class LockTest : public ::testing::Test {
 protected:
  explicit LockTest(LockLimits limits = {}) : shared(FakeAccount{}, limits) {
    shared.set_listener([this](const auth::Status& s) { events.push(s); });
  }
  StoreActivity& activity() { return *shared.activity(); }
  static auth::Status connected() {
    auth::Status s;
    s.state = "connected";
    s.subject = "usr_1";
    return s;
  }

  // Must stay declared before shared: members are destroyed in reverse order, so the listener's
  // target outlives the lock that calls it.
  Events events;
  Shared shared;
};

class ShortLimitLockTest : public LockTest {
 protected:
  // The first value is how long acquire waits before giving up, the second the tick at which a
  // queued waiter looks at the flags again.
  ShortLimitLockTest() : LockTest(LockLimits{400ms, 20ms}) {}
};

// Waits (briefly) until n requests are queued behind the holder.
void wait_for_queue(Shared& shared, std::size_t n) {
  // Polls, since being queued raises no event. Tests call this before the next step so that the
  // waiter is known to be in the queue and not still starting. On a time-out the ASSERT returns
  // from this helper only, not from the calling test.
  auto until = Clock::now() + 10s;
  while (shared.queued() < n && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(shared.queued(), n);
}

TEST_F(LockTest, StatusReadsTheAccountWhileFreeAndWaitsNowhere) {
  {
    auto a = shared.try_lock();
    ASSERT_TRUE(a);
    (*a)->st = connected();
  }
  // The release above reports the change to connected. That event has to be in before the baseline
  // is taken, or it could be mistaken for one sent by status.
  events.wait_for_count(1);
  std::size_t before = events.get().size();
  EXPECT_EQ(shared.status(), connected());
  EXPECT_EQ(events.get().size(), before) << "status sends nothing";
  EXPECT_FALSE(activity().waited);
}

TEST_F(LockTest, StatusWhileHeldShowsTheWaitAndReleaseReportsIt) {
  auto a = shared.try_lock();
  ASSERT_TRUE(a);
  // Asking for the status while the lock is held also marks the activity as waited, which is why
  // the release below reports although the account did not change.
  EXPECT_EQ(shared.status(), waiting_status(false));
  EXPECT_EQ(shared.status().error, "An account request is finishing. Wait for it to complete before starting another action.");
  // store_busy alone selects the keychain text; the holder of the lock is the same as before.
  activity().store_busy = true;
  EXPECT_EQ(shared.status(), waiting_status(true));
  EXPECT_EQ(shared.status().error,
            "Waiting for macOS secure credential access. Respond to the Quorlin Keychain prompt; the app will continue "
            "automatically.");
  activity().store_busy = false;
  EXPECT_FALSE(shared.try_lock());
  a.reset();
  ASSERT_EQ(events.get().size(), 1u) << "the waiter is told the outcome although nothing changed";
  EXPECT_EQ(events.get()[0], auth::Status{});
  // The release clears the mark once it has reported, so the next unchanged release is silent.
  EXPECT_FALSE(activity().waited);
}

TEST_F(LockTest, ReleaseReportsOnlyAChangeOrAWaiter) {
  struct Case {
    const char* name;
    void (*step)(Access&);
    bool reported;
  };
  // A release compares the state, not the error: a changed error alone reports nothing. A keychain
  // call makes it report even when the state ends as it began.
  const Case cases[] = {
      {"read only", [](Access&) {}, false},
      {"state changed", [](Access& a) { a->st.state = "offline"; }, true},
      {"same state after a keychain call",
       [](Access& a) { StoreActivity::StoreCall call(*a->activity); }, true},
      {"error changed only", [](Access& a) { a->st.error = "x"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = events.get().size();
    {
      auto a = shared.try_lock();
      ASSERT_TRUE(a);
      c.step(*a);
      // The keychain announcement itself is one event; only the release is counted here.
      before = events.get().size();
    }
    EXPECT_EQ(events.get().size() - before, c.reported ? 1u : 0u);
    // Puts the account and the mark back for the next case. This release may itself send an event,
    // which does no harm because the next round takes a new baseline.
    auto a = shared.try_lock();
    (*a)->st = auth::Status{};
    activity().waited = false;
  }
}

TEST_F(LockTest, AcquireWhileTheKeychainIsBusyFailsAtOnceWithoutWaiting) {
  auto a = shared.try_lock();
  ASSERT_TRUE(a);
  activity().store_busy = true;
  auto start = Clock::now();
  auto r = shared.acquire();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "secure_store_pending");
  EXPECT_LT(Clock::now() - start, 1s);
  // A refused request is not a waiter. The mark stays off, so the unchanged release below has
  // nothing to report.
  EXPECT_FALSE(activity().waited);
  EXPECT_EQ(shared.queued(), 0u) << "the request is withdrawn";
  activity().store_busy = false;
  a.reset();
  EXPECT_TRUE(events.get().empty());
}

TEST_F(LockTest, WaitersAreServedInArrivalOrder) {
  auto holder = shared.try_lock();
  ASSERT_TRUE(holder);
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      auto a = shared.acquire();
      ASSERT_TRUE(a.ok()) << a.error();
      // The access is still held during the push, so the recorded order is the order in which the
      // lock was granted.
      std::lock_guard lk(order_mu);
      order.push_back(i);
    });
    // Starting the next thread only once this one is queued fixes the arrival order; without it
    // the threads would race for their places.
    wait_for_queue(shared, static_cast<std::size_t>(i + 1));
  }
  EXPECT_FALSE(shared.try_lock()) << "try_lock never overtakes a queue";
  holder.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(ShortLimitLockTest, WaiterGivesUpAfterItsOwnLimitAndTheReleaseReports) {
  auto holder = shared.try_lock();
  ASSERT_TRUE(holder);
  auto start = Clock::now();
  auto r = shared.acquire();
  auto waited = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "native_auth_busy");
  EXPECT_GE(waited, 400ms);
  EXPECT_LT(waited, 3s);
  // The mark outlives the waiter that gave up, so the holder's release still tells the outcome, as
  // the single event below shows.
  EXPECT_TRUE(activity().waited);
  EXPECT_EQ(shared.queued(), 0u);
  holder.reset();
  EXPECT_EQ(events.get().size(), 1u);
  EXPECT_TRUE(shared.try_lock()) << "a withdrawn request leaves nothing behind";
}

TEST_F(ShortLimitLockTest, QueuedWaiterNoticesFlagsAtTheNextTick) {
  struct Case {
    const char* name;
    // A pointer to member lets one loop raise either flag.
    std::atomic<bool> StoreActivity::*flag;
    const char* code;
  };
  const Case cases[] = {{"keychain call begins", &StoreActivity::store_busy, "secure_store_pending"},
                        {"access became unavailable", &StoreActivity::unavailable, "native_auth_unavailable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = shared.try_lock();
    ASSERT_TRUE(holder);
    auto waiter = std::async(std::launch::async, [&] { return shared.acquire(); });
    wait_for_queue(shared, 1);
    // Raised only after the waiter is queued, so it is noticed during the wait and not on entry.
    // The error code proves it: running into the 400 ms limit would give native_auth_busy instead.
    activity().*c.flag = true;
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    auto r = waiter.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.code);
    // Lowered before the next round, whose try_lock would fail if access were still unavailable.
    activity().*c.flag = false;
    holder.reset();
  }
}

TEST_F(ShortLimitLockTest, ExpiredWaiterDoesNotCostTheNextOneItsTurn) {
  auto holder = shared.try_lock();
  ASSERT_TRUE(holder);
  auto first = std::async(std::launch::async, [&] { return shared.acquire(); });
  wait_for_queue(shared, 1);
  // Staggers the limits. The first waiter queues at about 0 ms and gives up at about 400, the
  // second queues at about 200 and may wait until about 600, so it has some 200 ms left when the
  // lock is released.
  std::this_thread::sleep_for(200ms);
  auto second = std::async(std::launch::async, [&] { return shared.acquire(); });
  wait_for_queue(shared, 2);
  auto r1 = first.get();  // gives up; the second is still inside its own limit
  ASSERT_FALSE(r1.ok());
  holder.reset();
  auto r2 = second.get();
  EXPECT_TRUE(r2.ok()) << (r2.ok() ? "" : r2.error());
}

TEST_F(LockTest, AccessTakenOnOneThreadIsReleasedOnAnother) {
  auto r = shared.acquire();
  ASSERT_TRUE(r.ok());
  Access a = std::move(*r);
  a->st = connected();
  // An Access, unlike a lock on a std::mutex, may be released by another thread. Moving it into a
  // local makes the release happen at the end of the thread's body.
  std::thread([a = std::move(a)]() mutable {
    Access mine = std::move(a);
    mine->counter++;
  }).join();
  EXPECT_TRUE(events.wait_for_count(1));
  EXPECT_EQ(events.get()[0], connected());
  auto again = shared.try_lock();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->counter, 1);
}

TEST_F(LockTest, ListenerRunsAfterTheLockAndTheRunningFlagAreGivenBack) {
  auto live = std::make_shared<std::atomic<bool>>(true);
  // Both start as the opposite of what is expected, so a listener that never ran fails the test.
  bool lock_free_in_listener = false;
  bool live_in_listener = true;
  shared.set_listener([&](const auth::Status&) {
    // The access taken here is dropped at once and changed nothing, so its release does not call
    // the listener again.
    lock_free_in_listener = shared.try_lock().has_value();
    live_in_listener = *live;
  });
  {
    auto a = shared.try_lock();
    ASSERT_TRUE(a);
    // Ties the flag to this access, and the release sets it to false before the listener runs.
    a->attach_live(live);
    (*a)->st.state = "connecting";
  }
  EXPECT_TRUE(lock_free_in_listener);
  EXPECT_FALSE(live_in_listener);
  EXPECT_FALSE(*live);
}

TEST_F(LockTest, FailureInsideAStepMakesAccessUnavailableForGood) {
  auto step = std::async(std::launch::async, [&] {
    auto r = shared.acquire();
    if (!r.ok()) return;
    Access a = std::move(*r);
    a->st.state = "connecting";
    // Unwinding destroys the access while the exception is in flight. That release must report
    // unavailable and not the connecting state that the step left half done.
    throw std::runtime_error("step failed");
  });
  EXPECT_THROW(step.get(), std::runtime_error);
  ASSERT_EQ(events.get().size(), 1u);
  EXPECT_EQ(events.get()[0], unavailable_status());
  EXPECT_EQ(unavailable_status().state, "reauth_required");
  EXPECT_EQ(unavailable_status().error, "Native account access is unavailable. Restart Quorlin before reconnecting.");

  EXPECT_EQ(shared.status(), unavailable_status());
  EXPECT_FALSE(shared.try_lock());
  auto r = shared.acquire();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "native_auth_unavailable");
  // Refused without joining the queue, so nobody is left waiting for a lock that will not be
  // granted again.
  EXPECT_EQ(shared.queued(), 0u);
  EXPECT_FALSE(activity().waited);
}

TEST_F(LockTest, ListenerIsReplacedAndAThrowingOneIsIgnored) {
  int first = 0, second = 0;
  shared.set_listener([&](const auth::Status&) {
    ++first;
    throw std::runtime_error("delivery failed");
  });
  // Emits directly, without a lock. The listener's exception must not escape from emit, or the
  // test would end here.
  activity().emit(auth::Status{});
  shared.set_listener([&](const auth::Status&) { ++second; });
  activity().emit(auth::Status{});
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST_F(LockTest, ManyThreadsTakeTurns) {
  constexpr int kThreads = 6, kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Over the 6 threads this picks 100 of the 300 rounds. They use try_lock, which may fail
        // and count nothing.
        if ((i + t) % 3 == 0) {
          (void)shared.status();
          if (auto a = shared.try_lock()) (*a)->counter++;
          continue;
        }
        auto r = shared.acquire();
        ASSERT_TRUE(r.ok()) << r.error();
        Access a = std::move(*r);
        a->counter++;
        if (i % 2 == 0) {
          // Hand the access to another thread to release, as a worker would.
          std::thread([a = std::move(a)]() mutable { Access mine = std::move(a); }).join();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto a = shared.try_lock();
  ASSERT_TRUE(a);
  // The other 200 rounds go through acquire and must each count, which is the bound: 6 * 50 * 2 /
  // 3 = 200. A lower value means a lost update.
  EXPECT_GE((*a)->counter, kThreads * kRounds * 2 / 3);
}

// await_store over a step that runs on its own thread.
class AwaitStoreTest : public LockTest {
 protected:
  // The packaged task puts the result or the exception into the future. As the thread is detached,
  // this future does not block when destroyed, as one from std::async would, so a test must see
  // its step finish before the locals it uses go away.
  template <class F>
  std::future<int> start(F body) {
    std::packaged_task<int()> task(std::move(body));
    auto f = task.get_future();
    std::thread(std::move(task)).detach();
    return f;
  }
};

TEST_F(AwaitStoreTest, AnswersTheStepResultOrItsFailure) {
  auto live = std::make_shared<std::atomic<bool>>(true);
  auto ok = start([] { return 7; });
  auto r = await_store(activity(), live, ok, 20ms);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);

  auto failing = start([]() -> int { throw std::runtime_error("x"); });
  auto f = await_store(activity(), live, failing, 20ms);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "native_auth_unavailable");

  // The promise dies without a value, which leaves a broken-promise error in the future. It must
  // be answered like a step that threw.
  std::future<int> abandoned;
  {
    std::promise<int> p;
    abandoned = p.get_future();
  }
  auto g = await_store(activity(), live, abandoned, 20ms);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error(), "native_auth_unavailable");
}

TEST_F(AwaitStoreTest, GivesUpOnALiveStepInsideAKeychainCallAndLeavesItRunning) {
  auto live = std::make_shared<std::atomic<bool>>(true);
  // Two promises fix the order: in_call tells the test that the step is inside the keychain call,
  // and prompt_closed keeps it there until the test lets go.
  std::promise<void> prompt_closed;
  auto closed = prompt_closed.get_future().share();
  std::promise<void> in_call;
  auto entered = in_call.get_future();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto step = start([&, closed, done] {
    StoreActivity::StoreCall call(activity());
    in_call.set_value();
    closed.wait();
    *done = true;
    return 1;
  });
  entered.wait();
  auto start_wait = Clock::now();
  // Passes the lock itself where the other tests pass its activity; both forms are accepted.
  auto r = await_store(shared, live, step, 50ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "secure_store_pending");
  EXPECT_LT(Clock::now() - start_wait, 2s);
  EXPECT_FALSE(*done) << "the step is not cancelled";
  prompt_closed.set_value();
  // The future is still usable after await_store gave up. Waiting on it also keeps the locals
  // captured by reference alive until the step is over.
  EXPECT_EQ(step.get(), 1);
}

TEST_F(AwaitStoreTest, KeepsWaitingWhenTheStepIsNotLiveOrNotInTheKeychain) {
  struct Case {
    const char* name;
    bool live;
    bool busy;
  };
  // Giving up takes both a live step and a busy keychain; each case has only one of them. The step
  // lasts 150 ms against a 20 ms tick, so several checks pass before the result comes.
  for (const Case& c : {Case{"not live", false, true}, Case{"live, keychain idle", true, false}}) {
    SCOPED_TRACE(c.name);
    auto live = std::make_shared<std::atomic<bool>>(c.live);
    activity().store_busy = c.busy;
    auto step = start([] {
      std::this_thread::sleep_for(150ms);
      return 3;
    });
    auto r = await_store(activity(), live, step, 20ms);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, 3);
    activity().store_busy = false;
  }
}

}  // namespace
