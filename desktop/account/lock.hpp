#pragma once
// The account lock: one account operation at a time, waiters that give up instead of hanging
// behind a keyring prompt, and the shared record through which keyring activity is announced.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/result/result.hpp"
#include "common/sync/guarded.hpp"
#include "desktop/account/records.hpp"

namespace vtr::account {

inline constexpr const char* kNativeAuthUnavailable = "native_auth_unavailable";
inline constexpr const char* kSecureStorePending = "secure_store_pending";
inline constexpr const char* kNativeAuthBusy = "native_auth_busy";

// "secure_store_pending" while the keyring is busy, else "native_auth_busy".
auth::Status waiting_status(bool store_busy);
// "reauth_required" with the restart message: what the pages see after a holder failed.
auth::Status unavailable_status();

// Shared between the account object and the lock, read and written without the account lock.
class StoreActivity {
 public:
  using Listener = std::function<void(const auth::Status&)>;

  std::atomic<std::uint64_t> generation{0};  // raised as each keyring call begins
  std::atomic<bool> store_busy{false};       // a keyring call of a persistent vault is running
  std::atomic<bool> waited{false};           // someone found the lock taken; cleared by each release
  std::atomic<bool> unavailable{false};      // a holder failed; never cleared

  // Replaces any earlier listener; installs nothing once the slot is poisoned.
  void set_listener(Listener listener);
  // Calls the listener, outside the slot's mutex, on the calling thread; a poisoned slot drops
  // the status, and a listener that throws has its failure ignored.
  void emit(const auth::Status& status) const;

  // Marks one keyring call: busy and a new generation, announced before the call starts; busy
  // ends when the scope does, also when the call throws.
  class StoreCall {
   public:
    explicit StoreCall(StoreActivity& activity);
    ~StoreCall();
    StoreCall(const StoreCall&) = delete;
    StoreCall& operator=(const StoreCall&) = delete;

   private:
    StoreActivity& activity_;
  };

 private:
  mutable vtr::sync::Guarded<std::shared_ptr<const Listener>> listener_;
};

// A first-come, first-served lock with one permit. The thread that releases it need not be the
// one that took it. A queued request keeps its place until it is granted or withdrawn.
class FairLock {
 public:
  class Request {
   public:
    Request(Request&&) = delete;
    // Withdraws a waiting request; gives back a granted lock that was not taken.
    ~Request();
    // True once the lock is this request's; false when `until` passed first.
    bool wait_until(std::chrono::steady_clock::time_point until);
    // The caller now owns the granted lock and must unlock it.
    void take() { taken_ = true; }

   private:
    friend class FairLock;
    Request(FairLock& lock, std::uint64_t id) : lock_(lock), id_(id) {}
    FairLock& lock_;
    std::uint64_t id_;
    bool granted_ = false;
    bool taken_ = false;
  };

  // Never queues; fails while the lock is held or others wait for it.
  bool try_lock();
  // Joins the queue; the caller then waits on the request.
  std::unique_ptr<Request> request();
  void unlock();
  // Requests still waiting for their turn.
  std::size_t waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::deque<std::uint64_t> queue_;
  std::optional<std::uint64_t> handed_to_;  // granted by unlock, not yet taken by its waiter
  std::uint64_t next_id_ = 0;
};

struct LockLimits {
  std::chrono::milliseconds acquire_limit{20'000};
  std::chrono::milliseconds tick{50};
};

template <class Account>
class BasicSharedAuth;

// One held account lock. Dropping it releases the lock, on whichever thread holds it then; a
// drop while an exception unwinds marks account access unavailable for the rest of the process.
// A worker that takes it over must keep it in its own frame, so that a failure there unwinds it.
template <class Account>
class BasicAuthAccess {
 public:
  BasicAuthAccess(BasicAuthAccess&& other) noexcept { *this = std::move(other); }
  BasicAuthAccess& operator=(BasicAuthAccess&& other) noexcept {
    if (this != &other) {
      release();
      state_before_ = std::move(other.state_before_);
      activity_ = std::move(other.activity_);
      shared_ = std::move(other.shared_);
      generation_before_ = other.generation_before_;
      live_ = std::move(other.live_);
    }
    return *this;
  }
  ~BasicAuthAccess() { release(); }

  Account& operator*() const { return shared_->account; }
  Account* operator->() const { return &shared_->account; }

  const std::string& state_before() const { return state_before_; }
  std::uint64_t generation_before() const { return generation_before_; }
  // The relays' running flag: set to false when this access is released.
  void attach_live(std::shared_ptr<std::atomic<bool>> live) { live_ = std::move(live); }

  void release() noexcept {
    if (!shared_) return;
    auto shared = std::move(shared_);
    shared_.reset();
    std::optional<auth::Status> report;
    if (std::uncaught_exceptions() == 0) {
      try {
        auth::Status now = shared->account.status();
        bool waited = activity_->waited.exchange(false);
        if (waited || now.state != state_before_ || activity_->generation.load() != generation_before_) {
          report = std::move(now);
        }
      } catch (...) {
        activity_->unavailable = true;
        report = unavailable_status();
      }
    } else {
      activity_->unavailable = true;
      activity_->waited = false;
      report = unavailable_status();
    }
    shared->lock.unlock();
    if (live_) {
      *live_ = false;
      live_.reset();
    }
    if (report) activity_->emit(*report);
  }

 private:
  friend class BasicSharedAuth<Account>;
  BasicAuthAccess() = default;

  std::string state_before_;
  std::shared_ptr<StoreActivity> activity_;
  std::shared_ptr<typename BasicSharedAuth<Account>::Shared> shared_;  // present until release
  std::uint64_t generation_before_ = 0;
  std::shared_ptr<std::atomic<bool>> live_;
};

// The one account handle of the process; copies share the lock and the account.
// Account needs status() -> auth::Status and store_activity() -> shared_ptr<StoreActivity>.
template <class Account>
class BasicSharedAuth {
 public:
  using Access = BasicAuthAccess<Account>;

  explicit BasicSharedAuth(Account account, LockLimits limits = {})
      : activity_(account.store_activity()),
        shared_(std::make_shared<Shared>(std::move(account))),
        limits_(limits) {}

  // Never waits and sends nothing.
  auth::Status status() const {
    if (activity_->unavailable) return unavailable_status();
    if (shared_->lock.try_lock()) {
      struct Unlock {
        FairLock& l;
        ~Unlock() { l.unlock(); }
      } unlock{shared_->lock};
      return shared_->account.status();
    }
    activity_->waited = true;
    return waiting_status(activity_->store_busy);
  }

  // Never waits: nothing while the lock is held or access is unavailable.
  std::optional<Access> try_lock() const {
    if (!shared_->lock.try_lock()) return std::nullopt;
    return access();
  }

  // Waits in turn for the lock, at most the acquire limit, checking the flags at every tick.
  // Fails with "native_auth_unavailable", "secure_store_pending" or "native_auth_busy".
  vtr::Result<Access, std::string> acquire() const {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limits_.acquire_limit;
    auto request = shared_->lock.request();
    for (;;) {
      if (activity_->unavailable) return vtr::err(std::string(kNativeAuthUnavailable));
      if (activity_->store_busy) return vtr::err(std::string(kSecureStorePending));
      if (request->wait_until(std::min(clock::now() + limits_.tick, deadline))) {
        request->take();
        auto a = access();
        if (!a) return vtr::err(std::string(kNativeAuthUnavailable));
        return std::move(*a);
      }
      if (clock::now() >= deadline) {
        activity_->waited = true;
        return vtr::err(std::string(activity_->store_busy ? kSecureStorePending : kNativeAuthBusy));
      }
    }
  }

  // As acquire, but a busy keyring refuses only when it is still busy at a `mark` boundary of
  // the wait: for a step that follows a request already sent, whose reply must not be dropped
  // for another operation's short keyring write.
  vtr::Result<Access, std::string> acquire_patient(std::chrono::milliseconds mark = std::chrono::milliseconds(500)) const {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto deadline = start + limits_.acquire_limit;
    auto next_mark = start + mark;
    auto request = shared_->lock.request();
    for (;;) {
      if (activity_->unavailable) return vtr::err(std::string(kNativeAuthUnavailable));
      if (clock::now() >= next_mark) {
        if (activity_->store_busy) return vtr::err(std::string(kSecureStorePending));
        next_mark += mark;
      }
      auto until = std::min({clock::now() + limits_.tick, deadline, next_mark});
      if (request->wait_until(until)) {
        request->take();
        auto a = access();
        if (!a) return vtr::err(std::string(kNativeAuthUnavailable));
        return std::move(*a);
      }
      if (clock::now() >= deadline) {
        activity_->waited = true;
        return vtr::err(std::string(activity_->store_busy ? kSecureStorePending : kNativeAuthBusy));
      }
    }
  }

  void set_listener(StoreActivity::Listener listener) const { activity_->set_listener(std::move(listener)); }

  const std::shared_ptr<StoreActivity>& activity() const { return activity_; }
  // How many acquire calls wait in line.
  std::size_t queued() const { return shared_->lock.waiting(); }

 private:
  friend class BasicAuthAccess<Account>;
  struct Shared {
    explicit Shared(Account a) : account(std::move(a)) {}
    FairLock lock;
    Account account;
  };

  // Turns a lock just taken into an access, or gives it back when access is unavailable.
  std::optional<Access> access() const {
    if (activity_->unavailable) {
      shared_->lock.unlock();
      return std::nullopt;
    }
    Access a;
    a.shared_ = shared_;
    a.activity_ = activity_;
    try {
      a.state_before_ = shared_->account.status().state;
    } catch (...) {
      a.shared_.reset();
      shared_->lock.unlock();
      throw;
    }
    a.generation_before_ = activity_->generation.load();
    return a;
  }

  std::shared_ptr<StoreActivity> activity_;
  std::shared_ptr<Shared> shared_;
  LockLimits limits_;
};

// Waits for an account step that runs on a worker, in rounds of `interval`. After a round in
// which the step still runs (`live`) inside a keyring call, gives up with "secure_store_pending"
// and leaves the step running; a step that failed or was abandoned gives
// "native_auth_unavailable". The future must not come from std::async, whose destructor would
// wait for the step.
template <class T>
vtr::Result<T, std::string> await_store(const StoreActivity& activity, const std::shared_ptr<std::atomic<bool>>& live,
                                        std::future<T>& task,
                                        std::chrono::milliseconds interval = std::chrono::milliseconds(500)) {
  for (;;) {
    if (task.wait_for(interval) == std::future_status::ready) {
      try {
        if constexpr (std::is_void_v<T>) {
          task.get();
          return {};
        } else {
          return task.get();
        }
      } catch (...) {
        return vtr::err(std::string(kNativeAuthUnavailable));
      }
    }
    if (live && live->load() && activity.store_busy.load()) return vtr::err(std::string(kSecureStorePending));
  }
}

template <class Account, class T>
vtr::Result<T, std::string> await_store(const BasicSharedAuth<Account>& shared,
                                        const std::shared_ptr<std::atomic<bool>>& live, std::future<T>& task,
                                        std::chrono::milliseconds interval = std::chrono::milliseconds(500)) {
  return await_store(*shared.activity(), live, task, interval);
}

}  // namespace vtr::account
