/*
 * Runs the queue behind the account lock and tells a listener about keyring activity. A FairLock
 * request is granted at once or queued by id; unlock then hands the lock to the front id through
 * handed_to_, and that request's wait_until picks it up. mu_ guards held_, queue_ and handed_to_,
 * while granted_ and taken_ belong to the request itself.
 */
#include "desktop/account/lock.hpp"

namespace vtr::account {

auth::Status waiting_status(bool store_busy) {
  auth::Status s;
  if (store_busy) {
    s.state = kSecureStorePending;
    s.error =
        "Waiting for macOS secure credential access. Respond to the Quorlin Keychain prompt; the app will "
        "continue automatically.";
  } else {
    s.state = kNativeAuthBusy;
    s.error = "An account request is finishing. Wait for it to complete before starting another action.";
  }
  return s;
}

auth::Status unavailable_status() {
  auth::Status s;
  s.state = "reauth_required";
  s.error = "Native account access is unavailable. Restart Quorlin before reconnecting.";
  return s;
}

void StoreActivity::set_listener(Listener listener) {
  auto next = std::make_shared<const Listener>(std::move(listener));
  std::shared_ptr<const Listener> old;  // dropped outside the slot's mutex
  {
    auto slot = listener_.lock_checked();
    if (!slot) return;
    old = std::exchange(**slot, std::move(next));
  }
}

void StoreActivity::emit(const auth::Status& status) const {
  std::shared_ptr<const Listener> listener;
  {
    auto slot = listener_.lock_checked();
    if (!slot) return;
    // Copying the pointer keeps the listener alive during the call even if set_listener replaces
    // it meanwhile.
    listener = **slot;
  }
  if (!listener || !*listener) return;
  try {
    (*listener)(status);
  } catch (...) {
    // Delivery to the pages is best effort.
  }
}

StoreActivity::StoreCall::StoreCall(StoreActivity& activity) : activity_(activity) {
  // Set before the announcement, so a listener that reads the flag already finds it true.
  activity_.store_busy = true;
  activity_.generation.fetch_add(1);
  activity_.emit(waiting_status(true));
}

StoreActivity::StoreCall::~StoreCall() { activity_.store_busy = false; }

bool FairLock::try_lock() {
  std::lock_guard lk(mu_);
  if (held_ || !queue_.empty()) return false;
  held_ = true;
  return true;
}

std::unique_ptr<FairLock::Request> FairLock::request() {
  std::lock_guard lk(mu_);
  std::uint64_t id = next_id_++;
  if (!held_ && queue_.empty()) {
    held_ = true;
    auto r = std::unique_ptr<Request>(new Request(*this, id));
    r->granted_ = true;
    return r;
  }
  queue_.push_back(id);
  return std::unique_ptr<Request>(new Request(*this, id));
}

std::size_t FairLock::waiting() {
  std::lock_guard lk(mu_);
  return queue_.size();
}

// Hands the lock straight to the first in line, so nobody can slip in between.
void FairLock::unlock() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  // held_ stays true across the hand-over, so try_lock and new requests still find the lock taken.
  handed_to_ = queue_.front();
  queue_.pop_front();
  // Wakes all waiters because they share one condition variable and only the one with the matching
  // id may go on.
  cv_.notify_all();
}

bool FairLock::Request::wait_until(std::chrono::steady_clock::time_point until) {
  if (granted_) return true;
  std::unique_lock lk(lock_.mu_);
  lock_.cv_.wait_until(lk, until, [&] { return lock_.handed_to_ == id_; });
  // After a timeout the id stays in the queue, so a later call waits on from the same place.
  if (lock_.handed_to_ == id_) {
    lock_.handed_to_.reset();
    granted_ = true;
  }
  return granted_;
}

FairLock::Request::~Request() {
  if (granted_) {
    // After take() the new owner does the unlocking; a second unlock here would free a lock still
    // in use.
    if (!taken_) lock_.unlock();
    return;
  }
  std::unique_lock lk(lock_.mu_);
  if (lock_.handed_to_ == id_) {
    // Granted just as we gave up: pass it on.
    lock_.handed_to_.reset();
    // unlock() locks mu_ itself, and one thread must not lock a std::mutex twice.
    lk.unlock();
    lock_.unlock();
    return;
  }
  auto& q = lock_.queue_;
  q.erase(std::remove(q.begin(), q.end(), id_), q.end());
}

}  // namespace vtr::account
