#include "common/sync/thread.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace vtr::sync {
namespace {

// Set for threads made by spawn_thread; the first thread to ask before any is named is main.
thread_local std::string thread_name;
std::atomic<std::thread::id> main_thread_id{};

struct MainThreadMarker {
  MainThreadMarker() { main_thread_id.store(std::this_thread::get_id()); }
} main_thread_marker;  // static initialisation runs on the main thread

std::atomic<bool> terminating{false};

// Never destroyed: background threads may still use it while statics are torn down.
struct Background {
  std::mutex mu;
  std::condition_variable changed;
  int running = 0;
  bool ending = false;
  // Joined rather than detached: a thread's own teardown (its thread-local storage, which
  // libraries such as OpenSSL free then) is over only once it has been joined.
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  std::list<Entry> threads;
};
Background& background() {
  static auto* b = new Background;
  return *b;
}

[[noreturn]] void on_terminate() {
  // A second failure while reporting the first goes straight to abort.
  if (!terminating.exchange(true)) {
    std::exception_ptr current = std::current_exception();
    if (current == nullptr) {
      vtr::report_panic("terminate called without an active exception",
                        std::source_location::current());
    } else {
      try {
        std::rethrow_exception(current);
      } catch (const vtr::Panic&) {
        // Reported where it was raised.
      } catch (...) {
        vtr::report_panic(detail::describe_current_exception(), std::source_location::current());
      }
    }
  }
  std::abort();
}

}  // namespace

namespace detail {
std::string describe_current_exception() {
  try {
    throw;
  } catch (const vtr::Panic& p) {
    return p.message();
  } catch (const std::exception& e) {
    return std::string("uncaught exception: ") + e.what();
  } catch (...) {
    return "uncaught exception of unknown type";
  }
}
}  // namespace detail

bool run_guarded(const std::function<void()>& fn, std::source_location location) {
  return catch_panic(fn, location).ok();
}

std::string current_thread_name() {
  if (!thread_name.empty()) return thread_name;
  return std::this_thread::get_id() == main_thread_id.load() ? "main" : "unnamed";
}

vtr::Result<std::thread> try_spawn_thread(std::string name, std::function<void()> fn) {
  try {
    return std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
      thread_name = name;
      // The kernel keeps at most 15 bytes of a thread's name.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      run_guarded(fn);
    });
  } catch (const std::system_error& e) {
    return vtr::err(std::string("failed to spawn thread: ") + e.what());
  }
}

std::thread spawn_thread(std::string name, std::function<void()> fn) {
  auto t = try_spawn_thread(std::move(name), std::move(fn));
  if (!t) vtr::panic("failed to spawn thread");
  return std::move(t).value();
}

void spawn_background(std::string name, std::function<void()> fn) {
  Background& b = background();
  // Held until the thread is recorded, so that it cannot count as done before it is.
  std::lock_guard lock(b.mu);
  for (auto it = b.threads.begin(); it != b.threads.end();) {
    // A done thread no longer needs the lock; joining it waits only for its teardown.
    if (it->done) {
      it->thread.join();
      it = b.threads.erase(it);
    } else {
      ++it;
    }
  }
  auto entry = b.threads.emplace(b.threads.end());
  auto t = try_spawn_thread(std::move(name), [fn = std::move(fn), &b, entry]() mutable {
    struct Done {
      Background& b;
      std::list<Background::Entry>::iterator entry;
      ~Done() {
        std::lock_guard lock(b.mu);
        entry->done = true;
        --b.running;
        b.changed.notify_all();
      }
    } done{b, entry};
    // Whatever the body holds is released before the thread counts as done.
    std::function<void()> body = std::move(fn);
    body();
  });
  if (!t) {
    b.threads.erase(entry);
    vtr::panic("failed to spawn thread");
  }
  entry->thread = std::move(t).value();
  ++b.running;
}

bool ending() {
  Background& b = background();
  std::lock_guard lock(b.mu);
  return b.ending;
}

bool pause(std::chrono::milliseconds d) {
  Background& b = background();
  std::unique_lock lock(b.mu);
  return !b.changed.wait_for(lock, d, [&] { return b.ending; });
}

bool finish_background(std::chrono::milliseconds limit) {
  Background& b = background();
  std::list<Background::Entry> all;
  {
    std::unique_lock lock(b.mu);
    b.ending = true;
    b.changed.notify_all();
    if (!b.changed.wait_for(lock, limit, [&] { return b.running == 0; })) return false;
    all.swap(b.threads);
  }
  for (auto& e : all)
    if (e.thread.joinable()) e.thread.join();
  return true;
}

void install_terminate_handler() { std::set_terminate(on_terminate); }

}  // namespace vtr::sync
