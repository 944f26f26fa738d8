#pragma once
// Pieces shared by the parser, the host parser and the encoders; not part of the public API.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/url/url.hpp"

namespace vtr::url::detail {

inline bool is_ascii_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(unsigned char c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline bool is_ascii_alnum(unsigned char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline int hex_value(unsigned char c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool in_encode_set(unsigned char c, EncodeSet set);
// Appends c, percent-encoded when it is in the set.
void append_encoded(std::string& out, unsigned char c, EncodeSet set);

// Replaces each maximal invalid subsequence with U+FFFD, as the Encoding Standard's decoder.
std::string lossy_utf8(std::string_view);
bool is_valid_utf8(std::string_view);

// Domain to ASCII for a URL host (UTS #46 with CheckHyphens, UseSTD3ASCIIRules and
// VerifyDnsLength off), or none on failure. The first takes a shortcut for plain ASCII domains;
// the second never does, so that the two can be held to the same answers.
std::optional<std::string> domain_to_ascii(std::string_view domain);
std::optional<std::string> domain_to_ascii_uts46(std::string_view domain);
// The same, with names longer than run_bytes taken a run of whole labels at a time, as a
// long name is; tests shorten the runs to hold them to the answers of one call.
std::optional<std::string> domain_to_ascii_uts46(std::string_view domain, std::size_t run_bytes);

// Host parser: the serialised host ("[v6]" bracketed), or none on failure.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace vtr::url::detail
