#pragma once
// Fatal failures. `vtr::panic` reports through the process-wide hook where the failure happens,
// then unwinds as `vtr::Panic`; the thread or task body it escapes from ends, not the process.
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace vtr {

struct PanicInfo {
  std::string_view message;
  std::source_location location;
  std::string_view thread;  // the current thread's name
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Deliberately not a std::exception: error handlers that catch those must not swallow a panic.
class Panic {
 public:
  Panic(std::string message, std::source_location location)
      : message_(std::move(message)), location_(location) {}
  const std::string& message() const noexcept { return message_; }
  const std::source_location& location() const noexcept { return location_; }

 private:
  std::string message_;
  std::source_location location_;
};

// Runs the panic hook, then throws Panic. A panic raised while this thread is already inside the
// hook cannot be reported and aborts the process.
[[noreturn]] void panic(std::string message,
                        std::source_location location = std::source_location::current());

// The hook writes "panic in thread '<name>' at <file>:<line>:<column>: <message>" to standard error
// until another is installed.
PanicHook default_panic_hook();
void set_panic_hook(PanicHook hook);
// Returns the installed hook and puts the default one back, so that a new hook can wrap it.
PanicHook take_panic_hook();
// Calls the installed hook the way `panic` does, without throwing.
void report_panic(std::string_view message, std::source_location location);

}  // namespace vtr
