/*
 * Carries either a value or an error out of a function that can fail. The function returns a plain
 * value or err(...), and the Err wrapper selects the error side, so value and error may share a
 * type, as in Result<std::string>. Callers test the result before reading it, because value() and
 * error() throw BadResultAccess when the other side is held. The void form keeps a flag in place
 * of the value.
 */
#pragma once
// A small stand-in for std::expected (GCC 12 has no <expected>): a value or an error.
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vtr {

template <class E>
struct Err {
  E error;
};

// Lets Result's converting constructor refuse an Err, which would otherwise be a candidate for
// building a T.
template <class X>
struct is_err : std::false_type {};
template <class E>
struct is_err<Err<E>> : std::true_type {};

// The decayed type makes Err own its error: passing another result's const std::string& gives
// Err<std::string> with a copy.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

// Chosen for string literals, where the template would give Err<const char*>, a bare pointer
// instead of owned text.
inline Err<std::string> err(const char* e) { return Err<std::string>{std::string(e)}; }

// Thrown when value() is taken from an error result: a programming fault, not a runtime path.
class BadResultAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // The alternative is picked by index, since picking by type would not compile when T and E are
  // the same.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // A value of another type that converts to T (one conversion, as a plain T would take).
  template <class U, class = std::enable_if_t<!std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !is_err<std::decay_t<U>>::value && std::is_constructible_v<T, U&&>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2>>>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const noexcept { return v_.index() == 0; }
  // Tells success only. For a Result<bool> holding false this is true; the bool itself is read
  // with *r.
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  // The reference points into the expiring result, so move the value out within the same
  // expression.
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    if (ok()) throw BadResultAccess("error() of a successful result");
    return std::get<1>(v_);
  }
  E&& error() && {
    if (ok()) throw BadResultAccess("error() of a successful result");
    return std::get<1>(std::move(v_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    // Copies the held value and leaves the result intact; an error is dropped in favour of the
    // fallback.
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check() const {
    if (!ok()) throw BadResultAccess("value() of a failed result");
  }
  // Index 0 is the value and index 1 the error; ok() relies on this order.
  std::variant<T, E> v_;
};

// Result of an operation with no value.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // Success is the default state, which is what `return {};` yields in a function returning
  // Status.
  Result() = default;
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2>>>
  Result(Err<E2> e) : failed_(true), e_(std::move(e.error)) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const {
    if (failed_) throw BadResultAccess("value() of a failed result");
  }
  const E& error() const& {
    if (!failed_) throw BadResultAccess("error() of a successful result");
    return e_;
  }

 private:
  bool failed_ = false;
  // Exists on success too, so E must be default constructible here, unlike in the general form.
  E e_{};
};

using Status = Result<void, std::string>;

}  // namespace vtr
