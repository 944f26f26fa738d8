#pragma once
// Text helpers over UTF-8 byte strings.
#include <cstddef>
#include <string>
#include <string_view>

namespace vtr::text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
bool is_valid_utf8(std::string_view bytes);

// Valid text unchanged; each maximal invalid subpart becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Code-point views of valid UTF-8 (lossy_utf8 makes it): count, first and last `chars`
// characters, and a clip to `limit` characters (the first limit - 3 and "..." when longer).
std::size_t utf8_length(std::string_view text);
std::string utf8_head(std::string_view text, std::size_t chars);
std::string utf8_tail(std::string_view text, std::size_t chars);
std::string utf8_clip(std::string_view text, std::size_t limit);

// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
bool is_ascii_space(char c);
std::string_view trim_ascii(std::string_view text);
std::string_view trim_ascii_start(std::string_view text);
std::string_view trim_ascii_end(std::string_view text);

// Unicode White_Space characters (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either end.
bool is_unicode_space(char32_t c);
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

// Every byte found in `set`, at either end.
std::string_view trim_chars(std::string_view text, std::string_view set);

// Only A-Z change; other bytes, UTF-8 included, stay as they are.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);
bool ends_with_ignore_ascii_case(std::string_view text, std::string_view suffix);

// The operating system's description of errno value `errnum` and its number:
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace vtr::text
