/*
 * Keeps one process-wide panic hook behind a mutex and runs it when a failure is raised. panic
 * reports first and throws second, so the hook runs before the stack unwinds. report_panic copies
 * the shared pointer under the lock and calls the hook after letting go, so a hook may itself
 * replace the installed one without deadlock and stays alive until its call returns.
 */
#include "common/sync/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/sync/thread.hpp"

namespace vtr {
namespace {

std::mutex hook_mu;
std::shared_ptr<const PanicHook> installed_hook;  // null: the default hook
thread_local bool in_hook = false;

void write_default(const PanicInfo& info) {
  std::string line = "panic in thread '" + std::string(info.thread) + "' at " +
                     info.location.file_name() + ":" + std::to_string(info.location.line()) + ":" +
                     std::to_string(info.location.column()) + ": " + std::string(info.message) +
                     "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

PanicHook default_panic_hook() { return write_default; }

void set_panic_hook(PanicHook hook) {
  // An empty function is stored as null, which selects the default hook.
  auto next = hook ? std::make_shared<const PanicHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(hook_mu);
  installed_hook = std::move(next);
}

PanicHook take_panic_hook() {
  std::shared_ptr<const PanicHook> previous;
  {
    std::lock_guard lock(hook_mu);
    previous = std::exchange(installed_hook, nullptr);
  }
  return previous ? *previous : default_panic_hook();
}

void report_panic(std::string_view message, std::source_location location) {
  // PanicInfo holds only views, so this string must outlive the hook call; a hook that keeps the
  // text has to copy it.
  std::string thread = sync::current_thread_name();
  PanicInfo info{message, location, thread};
  if (in_hook) {
    // The hook itself failed: nothing trustworthy is left to report through.
    std::fputs("panic while running the panic hook\n", stderr);
    write_default(info);
    std::abort();
  }
  std::shared_ptr<const PanicHook> hook;
  {
    std::lock_guard lock(hook_mu);
    hook = installed_hook;
  }
  in_hook = true;
  try {
    if (hook) {
      (*hook)(info);
    } else {
      write_default(info);
    }
  } catch (...) {
    // A failing hook must not hide the panic it was told about.
  }
  in_hook = false;
}

void panic(std::string message, std::source_location location) {
  // Only a view is passed here, because the throw below still needs the string to move from.
  report_panic(message, location);
  throw Panic(std::move(message), location);
}

}  // namespace vtr
