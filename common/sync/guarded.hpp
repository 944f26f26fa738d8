#pragma once
// A value behind a mutex that remembers a failure inside the lock: a guard destroyed while an
// exception unwinds marks it poisoned, and every later lock() reports that.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/result/result.hpp"

namespace vtr::sync {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

class PoisonedError : public std::runtime_error {
 public:
  PoisonedError() : std::runtime_error(kPoisonedLockText) {}
};

// A guard must be destroyed on the thread that took it (a std::mutex rule).
template <class T>
class Guarded {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        exceptions_ = other.exceptions_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    ~Guard() { release(); }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }
    T& get() const noexcept { return owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner) noexcept
        : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    void release() noexcept {
      if (owner_ == nullptr) return;
      // More exceptions in flight than when the lock was taken: the holder is failing.
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->mu_.unlock();
      owner_ = nullptr;
    }
    Guarded* owner_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Throws PoisonedError when poisoned.
  Guard lock() {
    mu_.lock();
    return checked();
  }

  // The poisoned-lock text as an error instead of a throw.
  vtr::Result<Guard> lock_checked() {
    mu_.lock();
    if (poisoned_.load()) {
      mu_.unlock();
      return vtr::err(std::string(kPoisonedLockText));
    }
    return Guard(this);
  }

  // Empty while another guard holds the lock; throws PoisonedError when poisoned.
  std::optional<Guard> try_lock() {
    if (!mu_.try_lock()) return std::nullopt;
    return checked();
  }

  // For reading what a failed holder left behind.
  Guard lock_ignoring_poison() {
    mu_.lock();
    return Guard(this);
  }

  bool is_poisoned() const noexcept { return poisoned_.load(); }

 private:
  Guard checked() {
    if (poisoned_.load()) {
      mu_.unlock();
      throw PoisonedError();
    }
    return Guard(this);
  }

  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace vtr::sync
