/*
 * Supplies the waits of the session threads: each function starts from the struct's defaults and
 * overwrites just the fields for which hook finds a number.
 */
#include "desktop/workstation/ide_timing.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "common/json/json.hpp"

namespace vtr::workstation::ide {
namespace {

// The variable is read and parsed anew for each key, so a change shows at the next call. Unset,
// empty or malformed text and non-integer values such as 1.5 or "10" give none, which keeps the
// default.
std::optional<long long> hook(const char* key) {
#ifdef VELTRANE_TEST_HOOKS
  const char* raw = std::getenv("VELTRANE_TEST_IDE_TIMING");
  if (!raw || !*raw) return std::nullopt;
  auto doc = vtr::json::parse(raw);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find(key);
  if (it == doc->end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
#else
  (void)key;
  return std::nullopt;
#endif
}

}  // namespace

WatchTiming watch_timing() {
  WatchTiming t;
  if (auto v = hook("watch_pause_ms")) t.pause = std::chrono::milliseconds(*v);
  if (auto v = hook("watch_passes")) t.passes = static_cast<int>(*v);
  if (auto v = hook("watch_quiet_ms")) t.quiet = std::chrono::milliseconds(*v);
  return t;
}

PromptTiming prompt_timing() {
  PromptTiming t;
  if (auto v = hook("prompt_tries")) t.tries = static_cast<int>(*v);
  if (auto v = hook("prompt_pause_ms")) t.pause = std::chrono::milliseconds(*v);
  return t;
}

}  // namespace vtr::workstation::ide
