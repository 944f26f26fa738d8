/*
 * Makes and splits identifiers of the form prefix, underscore, body. new_id checks the prefix,
 * draws random bits and has encode_crockford write them as the body; parse_prefix returns what
 * stands before the first underscore.
 */
#include "runtime/core/ids.hpp"

#include <algorithm>

#include "common/crypto/crypto.hpp"

namespace vtr::core::ids {
namespace {

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

vtr::Result<std::string> encode_crockford(std::int64_t n, int length) {
  if (n < 0) return vtr::err("n must be non-negative");
  std::string out;
  auto u = static_cast<std::uint64_t>(n);
  // Takes five bits at a time from the low end, hence the reversal afterwards: 34 in length 2
  // gives alphabet positions 1 and 2. Bits left over, as for 32 in length 1, are an error and not
  // cut off.
  for (int i = 0; i < length; ++i) {
    out.push_back(kAlphabet[u & 31]);
    u >>= 5;
  }
  if (u != 0) return vtr::err("value does not fit in length");
  std::reverse(out.begin(), out.end());
  return out;
}

vtr::Result<std::string> new_id(std::string_view prefix) {
  std::string bare;
  for (char c : prefix)
    if (c != '_') bare.push_back(c);
  if (prefix.empty() || bare.empty() || !std::all_of(bare.begin(), bare.end(), is_ascii_alnum))
    return vtr::err("invalid prefix: " + quoted(prefix));
  std::string_view head = prefix;
  while (!head.empty() && head.back() == '_') head.remove_suffix(1);
  auto bytes = vtr::crypto::random_bytes(8);
  if (!bytes) return vtr::err(bytes.error());
  std::uint64_t v = 0;
  for (unsigned char b : *bytes) v = v << 8 | b;
  // Sixty bits fill twelve characters exactly, and the cleared top bits keep the signed cast
  // non-negative.
  v >>= 4;  // 60 bits
  auto body = encode_crockford(static_cast<std::int64_t>(v));
  return std::string(head) + "_" + body.value();
}

vtr::Result<std::string> parse_prefix(std::string_view identifier) {
  auto pos = identifier.find('_');
  if (pos == std::string_view::npos || pos == 0 || pos + 1 == identifier.size())
    return vtr::err("invalid identifier: " + quoted(identifier));
  return std::string(identifier.substr(0, pos));
}

}  // namespace vtr::core::ids
