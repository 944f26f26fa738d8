/*
 * Checks, repairs, trims, compares and cuts byte strings that hold UTF-8. Validation, repair and
 * Unicode trimming share one scanner, which measures the sequence at a position; its result must
 * be positive before the code point is decoded. The character-counting functions do not validate:
 * they only tell lead bytes from continuation bytes. Trimming returns views into the caller's
 * text, so that text must outlive them, while the functions that change or cut text return new
 * strings.
 */
#include "common/text/text.hpp"

#include <cstring>

namespace vtr::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or, when there is none, the length of the maximal
// subpart (at least 1) negated.
int sequence_at(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  int need;
  // Only the second byte ever has a narrower range, which is enough to shut out the forbidden
  // forms: E0 80 80 fails because 80 lies below A0.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Continuation bytes cannot start a sequence, C0 and C1 could only start overlong forms, and
    // F5 and up would exceed U+10FFFF.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // The k bytes before the failure form the subpart: E2 82 at the end of the text gives -2, so
    // lossy_utf8 writes one replacement for both bytes.
    if (i + k >= s.size()) return -k;
    unsigned char b = byte(i + k);
    bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -k;
  }
  return need + 1;
}

// Needs a positive len from sequence_at for the same position, since nothing is checked here. E2
// 82 AC with length 3 gives 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t decode_at(std::string_view s, size_t i, int len) {
  auto byte = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 1: return byte(i);
    case 2: return (byte(i) & 0x1F) << 6 | (byte(i + 1) & 0x3F);
    case 3: return (byte(i) & 0x0F) << 12 | (byte(i + 1) & 0x3F) << 6 | (byte(i + 2) & 0x3F);
    default:
      return (byte(i) & 0x07) << 18 | (byte(i + 1) & 0x3F) << 12 | (byte(i + 2) & 0x3F) << 6 |
             (byte(i + 3) & 0x3F);
  }
}

// Plain range tests do not depend on the locale, as std::tolower does, and leave the bytes of
// multi-byte characters alone.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    int len = sequence_at(bytes, i);
    if (len < 0) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Enough for valid input; a single bad byte grows to three, so the string may still reallocate.
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    int len = sequence_at(bytes, i);
    if (len > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(len)));
      i += static_cast<size_t>(len);
    } else {
      out.append(kReplacement);
      i += static_cast<size_t>(-len);
    }
  }
  return out;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_ascii_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_ascii_space(text[i])) ++i;
  return text.substr(i);
}

std::string_view trim_ascii_end(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && is_ascii_space(text[n - 1])) --n;
  return text.substr(0, n);
}

std::string_view trim_ascii(std::string_view text) { return trim_ascii_end(trim_ascii_start(text)); }

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    int len = sequence_at(text, i);
    // Malformed bytes end the trim and stay in the result.
    if (len < 0 || !is_unicode_space(decode_at(text, i, len))) break;
    i += static_cast<size_t>(len);
  }
  return text.substr(i);
}

std::string_view trim_unicode_end(std::string_view text) {
  size_t n = text.size();
  while (n > 0) {
    // Step back to the lead byte of the last character (at most four bytes).
    size_t start = n - 1;
    while (start > 0 && n - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    int len = sequence_at(text, start);
    // The sequence must end exactly at n. For a space followed by a stray 0x80, the step back
    // reaches the space, whose length of 1 falls short of n, so trimming stops and both bytes
    // stay.
    if (len < 0 || start + static_cast<size_t>(len) != n ||
        !is_unicode_space(decode_at(text, start, len)))
      break;
    n = start;
  }
  return text.substr(0, n);
}

std::string_view trim_unicode(std::string_view text) {
  return trim_unicode_end(trim_unicode_start(text));
}

std::string_view trim_chars(std::string_view text, std::string_view set) {
  size_t first = text.find_first_not_of(set);
  // Empty text, or text made up wholly of set bytes, gives an empty view placed at the end of
  // text.
  if (first == std::string_view::npos) return text.substr(text.size());
  size_t last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool ends_with_ignore_ascii_case(std::string_view text, std::string_view suffix) {
  // The size test must come first: with a longer suffix the subtraction would wrap around.
  return text.size() >= suffix.size() &&
         equals_ignore_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU form may return a static string instead of filling buf.
  const char* desc = strerror_r(errnum, buf, sizeof buf);
  return std::string(desc) + " (os error " + std::to_string(errnum) + ")";
}

namespace {
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += !is_continuation(c);
  return n;
}

std::string utf8_head(std::string_view text, std::size_t chars) {
  std::size_t i = 0, seen = 0;
  for (; i < text.size(); ++i) {
    // Breaks on the lead byte after the last wanted character, so the cut never splits one. For
    // "aéb" and chars 2 it stops at index 3, the b; shorter text runs to its end and is returned
    // whole.
    if (!is_continuation(static_cast<unsigned char>(text[i])) && seen++ == chars) break;
  }
  return std::string(text.substr(0, i));
}

std::string utf8_tail(std::string_view text, std::size_t chars) {
  std::size_t total = utf8_length(text);
  if (total <= chars) return std::string(text);
  // The early return above keeps this subtraction from wrapping. With 5 characters and chars 2,
  // skip is 3 and the copy starts at the fourth lead byte.
  std::size_t skip = total - chars, seen = 0, i = 0;
  for (; i < text.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i])) && seen++ == skip) break;
  }
  return std::string(text.substr(i));
}

std::string utf8_clip(std::string_view text, std::size_t limit) {
  if (utf8_length(text) <= limit) return std::string(text);
  // The dots count towards the limit: ten characters clipped to 8 keep five and "...". Below 3 the
  // subtraction would wrap, so no text is kept.
  return utf8_head(text, limit >= 3 ? limit - 3 : 0) + "...";
}

}  // namespace vtr::text
