/*
 * Checks the conversions between time points, Unix seconds and ISO 8601 text, and a clock that is
 * moved by hand. Expected instants are built with at() from seconds and nanoseconds since the
 * epoch, and many cases share the instant 1797408566. parse_iso8601_utc() takes only text marked
 * as UTC, while parse_iso8601() also takes other offsets or no zone and tells which it found.
 */
#include "common/time/time.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vtr::time;
using namespace std::chrono;

// The cast is needed where the system clock counts in coarser steps than nanoseconds. A negative
// part counts backwards, so at(0, -1) is just before the epoch.
SystemTime at(std::int64_t secs, std::int64_t nanos = 0) {
  return SystemTime(duration_cast<SystemTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(UnixSeconds, RoundsDownAndClampsBeforeTheEpoch) {
  EXPECT_EQ(unix_seconds(at(1797408566, 999'999'999)), 1797408566);
  EXPECT_EQ(unix_seconds(at(0)), 0);
  // Rounding down alone would give -1 here; times before the epoch are held at 0.
  EXPECT_EQ(unix_seconds(at(0, -1)), 0);
  EXPECT_EQ(unix_seconds(at(-86400 * 365)), 0);
  EXPECT_EQ(from_unix_seconds(1797408566), at(1797408566));
  ManualClock clock(at(42, 500));
  EXPECT_EQ(unix_seconds(clock), 42);
  auto real = unix_seconds();
  EXPECT_GT(real, 1'700'000'000);
  // real was read first, so the later reading may be equal or greater.
  EXPECT_LE(real, unix_seconds(real_clock()));
}

TEST(Iso8601, WritesUtcWithTheAskedFraction) {
  struct Case {
    SystemTime t;
    int digits;
    const char* text;
  };
  // Extra digits are cut, not rounded: 123456789 ns with 6 digits gives .123456. Short values are
  // padded on the left, so 5000 ns gives .000005. One nanosecond before the epoch belongs to the
  // second before it, with fraction .999999999.
  const Case cases[] = {
      {at(1797408566), 0, "2026-12-16T08:09:26Z"},
      {at(1797408566, 123'456'789), 0, "2026-12-16T08:09:26Z"},
      {at(1797408566, 123'456'789), 6, "2026-12-16T08:09:26.123456Z"},
      {at(1797408566, 123'456'789), 3, "2026-12-16T08:09:26.123Z"},
      {at(1797408566, 999'999'999), 9, "2026-12-16T08:09:26.999999999Z"},
      {at(1797408566, 5'000), 6, "2026-12-16T08:09:26.000005Z"},
      {at(951868799), 0, "2000-02-29T23:59:59Z"},
      {at(0), 6, "1970-01-01T00:00:00.000000Z"},
      {at(0, -1), 9, "1969-12-31T23:59:59.999999999Z"},
      {at(-2203891200), 0, "1900-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso8601_utc(c.t, c.digits), c.text);
}

TEST(Iso8601, ParsesUtcTextBack) {
  struct Case {
    const char* text;
    SystemTime t;
  };
  // A fraction is scaled by its number of digits, so .5 means 500000000 ns. Digits after the ninth
  // are dropped, as in the case with ten.
  const Case cases[] = {
      {"2026-12-16T08:09:26Z", at(1797408566)},
      {"2026-12-16T08:09:26+00:00", at(1797408566)},
      {"2026-12-16t08:09:26z", at(1797408566)},
      {"2026-12-16T08:09:26.123456Z", at(1797408566, 123'456'000)},
      {"2026-12-16T08:09:26.5+00:00", at(1797408566, 500'000'000)},
      {"2026-12-16T08:09:26.1234567891Z", at(1797408566, 123'456'789)},
      {"2000-02-29T23:59:59Z", at(951868799)},
      {"1900-03-01T00:00:00Z", at(-2203891200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_iso8601_utc(c.text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.t);
  }
  auto t = at(1797408566, 987'654'321);
  // Nine digits keep the full precision, so writing and parsing must give back the same instant.
  EXPECT_EQ(parse_iso8601_utc(iso8601_utc(t, 9)).value(), t);
}

TEST(Iso8601, RefusesOtherForms) {
  // The last entry is well formed, but a signed 64-bit count of nanoseconds reaches only about 292
  // years from 1970, so it has to be refused rather than overflow.
  const char* refused[] = {
      "",
      "2026-12-16T08:09:26",        // no zone
      "2026-12-16T08:09:26+01:00",  // not UTC
      "2026-12-16T08:09:26-00:00",
      "2026-12-16 08:09:26Z",
      "2026-12-16T08:09Z",
      "2026-12-16T08:09:26.Z",
      "2026-12-16T08:09:26Zjunk",
      "2026-02-29T00:00:00Z",  // not a leap year
      "2026-13-01T00:00:00Z",
      "2026-12-16T24:00:00Z",
      "2026-12-16T08:60:00Z",
      "2026-12-16T08:09:60Z",
      "2026-1-16T08:09:26Z",
      "9999-12-31T00:00:00Z",  // beyond what a time point holds
  };
  for (const char* text : refused) EXPECT_FALSE(parse_iso8601_utc(text).ok()) << text;
}

TEST(Iso8601, ReadsAnyOffsetAndNoZone) {
  // UTC is the written time minus the offset: 10:09:26 less 7200 s and 06:39:26 plus 5400 s both
  // give 08:09:26. Without a zone the time is taken as UTC, and the empty offset keeps that apart
  // from Z, which gives 0.
  struct Case {
    const char* text;
    std::int64_t utc_seconds;
    std::optional<int> offset;
  } cases[] = {
      {"2026-12-16T10:09:26+02:00", 1797408566, 7200},
      {"2026-12-16T06:39:26-0130", 1797408566, -5400},
      {"2026-12-16T08:09:26Z", 1797408566, 0},
      {"2026-12-16T08:09:26", 1797408566, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_iso8601(c.text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->utc(), at(c.utc_seconds));
    EXPECT_EQ(r->offset_seconds, c.offset);
  }
  // An offset needs two digits each for hours and minutes, hours below 24, minutes below 60 and no
  // space before it.
  for (const char* text : {"2026-12-16T08:09:26+24:00", "2026-12-16T08:09:26+2:00", "2026-12-16T08:09:26+02:0",
                           "2026-12-16T08:09:26 +02:00", "2026-12-16T08:09:26+02:60"})
    EXPECT_FALSE(parse_iso8601(text).ok()) << text;
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock;
  // Readings go through the const base reference, while changes are made through the ManualClock
  // itself; both are one object.
  const Clock& c = clock;
  auto wall = c.now();
  auto mono = c.steady();
  EXPECT_EQ(c.now(), wall);
  // Advancing moves the wall clock and the monotonic clock by the same amount.
  clock.advance(seconds(90));
  EXPECT_EQ(c.now() - wall, seconds(90));
  EXPECT_EQ(c.steady() - mono, seconds(90));
  // A wall-clock jump leaves the monotonic reading alone.
  clock.set_now(at(5));
  EXPECT_EQ(c.now(), at(5));
  EXPECT_EQ(c.steady() - mono, seconds(90));
}

}  // namespace
