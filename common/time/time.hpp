#pragma once
// Wall-clock conversions and the clock that modules take so tests can drive time.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result/result.hpp"

namespace vtr::time {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time: for stamps and expiries. May jump.
  virtual SystemTime now() const = 0;
  // Monotonic time: for time-outs and intervals.
  virtual SteadyTime steady() const = 0;
};

class SystemClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady() const override { return std::chrono::steady_clock::now(); }
};

// The process's real clock, for modules given no other.
const Clock& real_clock();

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  // 2023-11-14T22:13:20Z: a fixed, recent start so that tests read alike on every run.
  explicit ManualClock(SystemTime start = SystemTime(std::chrono::seconds(1'700'000'000)));
  SystemTime now() const override;
  SteadyTime steady() const override;
  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds by);
  // Moves the wall clock only (forwards or backwards), as a user changing the system time would.
  void set_now(SystemTime t);

 private:
  mutable std::mutex mu_;
  SystemTime wall_;
  SteadyTime mono_;
};

// Whole seconds since the Unix epoch, rounded down; 0 for any time before the epoch.
std::int64_t unix_seconds(SystemTime t);
std::int64_t unix_seconds(const Clock& clock);
std::int64_t unix_seconds();
SystemTime from_unix_seconds(std::int64_t seconds);

// "2026-12-16T08:09:26Z", or with `fraction_digits` (1..9, truncated) digits of the second:
// "2026-12-16T08:09:26.123456Z".
std::string iso8601_utc(SystemTime t, int fraction_digits = 0);

// A date-time text as written: the clock reading, and the zone's offset from UTC when it names one.
struct Iso8601Reading {
  SystemTime wall;                      // the reading taken as if it were UTC
  std::optional<int> offset_seconds;    // "Z" is 0; none when the text names no zone
  SystemTime utc() const { return wall - std::chrono::seconds(offset_seconds.value_or(0)); }
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction]" with an optional zone: "Z", "+HH:MM" or "+HHMM" (either
// sign, below 24 hours); "t" and "z" also accepted; digits beyond nanoseconds are dropped.
vtr::Result<Iso8601Reading> parse_iso8601(std::string_view text);

// As parse_iso8601, but the text must end in "Z" or "+00:00".
vtr::Result<SystemTime> parse_iso8601_utc(std::string_view text);

}  // namespace vtr::time
