/*
 * Converts between SystemTime, Unix seconds and ISO-8601 text. Parsing reads the fixed-position
 * date and time, then an optional fraction and an optional zone, and checks the calendar and the
 * representable range before building the result. The zone offset is returned beside the time and
 * not applied to it; parse_iso8601_utc builds on this by accepting only text whose zone means UTC.
 */
#include "common/time/time.hpp"

#include <cstdio>

namespace vtr::time {
namespace {

using namespace std::chrono;

// The span of seconds a SystemTime can hold.
constexpr std::int64_t kMaxSeconds = duration_cast<seconds>(SystemTime::duration::max()).count();
constexpr std::int64_t kMinSeconds = duration_cast<seconds>(SystemTime::duration::min()).count();

// On failure out may hold a partial number, so callers must use it only after a true result.
bool read_digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::int64_t unix_seconds(SystemTime t) {
  // Times before the epoch are reported as 0.
  auto s = duration_cast<seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

std::int64_t unix_seconds(const Clock& clock) { return unix_seconds(clock.now()); }

std::int64_t unix_seconds() { return unix_seconds(system_clock::now()); }

SystemTime from_unix_seconds(std::int64_t s) {
  // Clamped before the cast, because converting an out-of-range count to the clock's finer unit
  // would overflow.
  if (s > kMaxSeconds) s = kMaxSeconds;
  if (s < kMinSeconds) s = kMinSeconds;
  return SystemTime(duration_cast<SystemTime::duration>(seconds(s)));
}

std::string iso8601_utc(SystemTime t, int fraction_digits) {
  // floor rounds to the earlier day even for negative times: one second before the epoch gives
  // 1969-12-31 with 86399 seconds into the day, printed as 23:59:59.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto in_day = t - day;  // never negative, also before the epoch
  auto secs = duration_cast<seconds>(in_day);
  auto nanos = duration_cast<nanoseconds>(in_day - secs).count();
  long s = static_cast<long>(secs.count());
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        s / 3600, s / 60 % 60, s % 60);
  std::string out(buf, static_cast<size_t>(n));
  if (fraction_digits > 9) fraction_digits = 9;
  if (fraction_digits > 0) {
    char frac[16];
    // Padded to nine digits so that a prefix is the fraction, cut and not rounded: 5000000 ns with
    // three digits prints ".005".
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    out += '.';
    out.append(frac, static_cast<size_t>(fraction_digits));
  }
  out += 'Z';
  return out;
}

vtr::Result<Iso8601Reading> parse_iso8601(std::string_view text) {
  auto bad = [&] { return vtr::err("invalid ISO-8601 time: \"" + std::string(text) + "\""); };
  int y, mo, d, h, mi, s;
  // The length test stands before the first direct index, so every fixed position up to 18 exists
  // when it is read.
  if (!read_digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' ||
      !read_digits(text, 5, 2, mo) || text[7] != '-' || !read_digits(text, 8, 2, d) ||
      (text[10] != 'T' && text[10] != 't') || !read_digits(text, 11, 2, h) || text[13] != ':' ||
      !read_digits(text, 14, 2, mi) || text[16] != ':' || !read_digits(text, 17, 2, s))
    return bad();
  size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    int scale = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but dropped. ".5" leaves scale at 1, and the padding
      // loop below turns 5 into 500000000.
      if (scale < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return bad();
    for (; scale < 9; ++scale) nanos *= 10;
  }
  std::string_view zone = text.substr(pos);
  // Stays empty when the text names no zone, which callers can tell apart from an offset of 0.
  std::optional<int> offset;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (!zone.empty()) {
    int oh, om;
    // Both "+05:30" and "+0530" are accepted, and each gives 5 * 3600 + 30 * 60 = 19800 seconds.
    bool colon = zone.size() == 6 && zone[3] == ':';
    if ((zone[0] != '+' && zone[0] != '-') || !(colon || zone.size() == 5) || !read_digits(zone, 1, 2, oh) ||
        !read_digits(zone, colon ? 4 : 3, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() rejects days the month lacks, such as 30 February; a leap second written as 60 is refused
  // too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  std::int64_t secs = static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                      h * 3600 + mi * 60 + s;
  // A day of margin on each side keeps the shift by the offset inside the range too.
  if (secs >= kMaxSeconds - 86400 || secs <= kMinSeconds + 86400)
    return vtr::err("ISO-8601 time out of range: \"" + std::string(text) + "\"");
  return Iso8601Reading{SystemTime(duration_cast<SystemTime::duration>(seconds(secs) + nanoseconds(nanos))), offset};
}

vtr::Result<SystemTime> parse_iso8601_utc(std::string_view text) {
  auto reading = parse_iso8601(text);
  std::string_view tail = text.size() >= 6 ? text.substr(text.size() - 6) : text;
  // Only Z, z and "+00:00" pass, so the offset is zero and the wall reading is already UTC.
  // "+0000" or a missing zone parses above but is refused here.
  bool utc = !text.empty() && (text.back() == 'Z' || text.back() == 'z' || tail == "+00:00");
  if (!reading || !utc) return vtr::err("invalid ISO-8601 UTC time: \"" + std::string(text) + "\"");
  return reading->wall;
}

}  // namespace vtr::time
