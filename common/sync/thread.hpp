#pragma once
// Guarded bodies for threads and tasks, named threads, and the last-resort terminate handler.
#include <chrono>
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>

#include "common/result/result.hpp"
#include "common/sync/panic.hpp"

namespace vtr::sync {

namespace detail {
std::string describe_current_exception();
}

// Runs fn and returns its value; a Panic or any other exception escaping it ends it here and
// becomes the error (its message). A Panic was already reported at its site; any other exception
// is reported through the panic hook now, at `location`.
template <class F>
auto catch_panic(F&& fn, std::source_location location = std::source_location::current())
    -> vtr::Result<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(fn)();
      return {};
    } else {
      return std::forward<F>(fn)();
    }
  } catch (const vtr::Panic& p) {
    return vtr::err(p.message());
  } catch (...) {
    std::string message = detail::describe_current_exception();
    vtr::report_panic(message, location);
    return vtr::err(std::move(message));
  }
}

// For thread and task bodies: true when fn finished, false when it failed (see catch_panic).
bool run_guarded(const std::function<void()>& fn,
                 std::source_location location = std::source_location::current());

// Name of the calling thread as given to spawn_thread; "main" for the first thread, "unnamed"
// for threads made elsewhere.
std::string current_thread_name();

// Starts a named thread whose body runs under run_guarded.
vtr::Result<std::thread> try_spawn_thread(std::string name, std::function<void()> fn);
// As try_spawn_thread; a thread that cannot be made is the panic "failed to spawn thread".
std::thread spawn_thread(std::string name, std::function<void()> fn);

// Threads that run on their own, which the program waits for before it ends, so that the
// statics they read are never destroyed under them. A thread that cannot be made is the panic.
void spawn_background(std::string name, std::function<void()> fn);
// True once the program has begun to end: long waits in background threads give up.
bool ending();
// Sleeps for `d`, or less when the program begins to end; false when it did.
bool pause(std::chrono::milliseconds d);
// Begins the end and waits up to `limit` for every background thread; false when some still run.
bool finish_background(std::chrono::milliseconds limit);

// Makes std::terminate (an exception escaping main, a noexcept boundary, a joinable thread
// destroyed) report through the panic hook before the process aborts. A Panic that reaches
// terminate was reported already and is not reported twice.
void install_terminate_handler();

}  // namespace vtr::sync
