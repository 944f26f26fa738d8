// Percent-encoding, UTF-8 repair and application/x-www-form-urlencoded.
#include <cstdint>

#include "common/url/internal.hpp"
#include "common/url/url.hpp"

namespace vtr::url {
namespace detail {

// Turns text into %XX escapes and back, and repairs malformed UTF-8. The encoders hand bytes to
// append_encoded, which asks in_encode_set whether the URL part being written can hold the byte as
// it is. form_parse splits its input first and decodes each piece after, ending with lossy_utf8 so
// that its strings are valid UTF-8. Validation and repair share one sequence scanner and so agree
// on what is malformed. Malformed input is no failure: a broken escape stays as written, and
// broken UTF-8 becomes U+FFFD.
bool in_encode_set(unsigned char c, EncodeSet set) {
  // Each set is its predecessor plus a few characters; fall through the chain.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    // Outside the chain: this set has the backquote, which query lacks, and leaves '#' alone.
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::special_query:
      if (c == '\'') return true;
      [[fallthrough]];
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::path_segment:
      // Escaping '%' lets any text survive as one segment: "a%2Fb" becomes "a%252Fb" and decodes
      // back to "a%2Fb". The path set leaves '%' alone, so escapes already in a path are not
      // doubled.
      if (c == '/' || c == '\\' || c == '%') return true;
      [[fallthrough]];
    case EncodeSet::path:
      return in_encode_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::form_urlencoded:
      if (c == '!' || (c >= '\'' && c <= ')') || c == '~') return true;
      [[fallthrough]];
    case EncodeSet::component:
      if ((c >= '$' && c <= '&') || c == '+' || c == ',') return true;
      [[fallthrough]];
    case EncodeSet::userinfo:
      return in_encode_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// A multi-byte character becomes one escape per byte: U+00E9, bytes C3 A9, gives "%C3%A9".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the number of bytes that
// make up the maximal invalid subpart (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  auto b0 = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  // Bounds for the second byte only. The raised lows after E0 and F0 exclude overlong forms, the
  // lowered high after ED excludes surrogates, and the one after F4 stops at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      // The offending byte is not counted, so it is read again as a possible start: in E2 82 41
      // the first two bytes are bad and the "A" is kept.
      bad = k;
      return 0;
    }
    auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) {
      bad = k;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t bad;
    size_t n = utf8_sequence(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t bad;
    size_t n = utf8_sequence(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace detail

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Both digits must be present, so "%4" at the end and "%zz" are copied as they are. Output is
    // not decoded again: "%2541" gives "%41".
    if (c == '%' && i + 2 < s.size() && detail::is_ascii_hex(static_cast<unsigned char>(s[i + 1])) &&
        detail::is_ascii_hex(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(detail::hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                                      detail::hex_value(static_cast<unsigned char>(s[i + 2]))));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string percent_encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // A literal '+' is in the form set and becomes "%2B", so it stays distinct from a space.
    if (set == EncodeSet::form_urlencoded && c == ' ') {
      out.push_back('+');
    } else {
      detail::append_encoded(out, c, set);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_parse(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view raw) {
    std::string plus(raw);
    for (char& c : plus) {
      // This must come before percent-decoding, or the plus from "%2B" would turn into a space
      // too.
      if (c == '+') c = ' ';
    }
    return detail::lossy_utf8(percent_decode(plus));
  };
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view piece = input.substr(start, end - start);
    if (!piece.empty()) {
      // Only the first '=' separates: "a=b=c" gives "a" and "b=c".
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(decode(piece), std::string());
      } else {
        out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return out;
}

// '&' and '=' inside names and values are escaped, so the separators stay unambiguous. An empty
// pair is written "=", which form_parse reads back as an empty pair.
std::string form_serialize(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out.push_back('&');
    first = false;
    out += percent_encode(name, EncodeSet::form_urlencoded);
    out.push_back('=');
    out += percent_encode(value, EncodeSet::form_urlencoded);
  }
  return out;
}

}  // namespace vtr::url
