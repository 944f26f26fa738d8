// Host parsing: IPv6, IPv4 (all its numeric forms), domains (IDNA to ASCII) and opaque hosts.
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/url/internal.hpp"

namespace vtr::url::detail {
namespace {

// Names up to this size go to ICU whole, longer ones a run of labels this size at a time.
constexpr size_t kDomainRunBytes = 1024;
// Far above any real name; a longer host is refused before it is mapped.
constexpr size_t kMaxDomainBytes = size_t{1} << 20;

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The IPv4 number parser. Values saturate just above 2^32, which every caller rejects anyway.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  constexpr uint64_t kCap = (uint64_t{1} << 33);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      digit = static_cast<unsigned>(hex_value(c));
    } else {
      if (!is_ascii_digit(c) || static_cast<unsigned>(c - '0') >= radix) return std::nullopt;
      digit = static_cast<unsigned>(c - '0');
    }
    value = value * radix + digit;
    if (value > kCap) value = kCap;
  }
  return value;
}

bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          int number = at(p) - '0';
          if (v4 == -1) {
            v4 = number;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + number;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<size_t> compress;
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    uint16_t v = a[i];
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v = static_cast<uint16_t>(v >> 4);
    } while (v != 0);
    out += hex;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

bool has_xn_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

bool has_xn_label(std::string_view domain) {
  for (auto label : split_dots(domain)) {
    if (has_xn_prefix(label)) return true;
  }
  return false;
}

// Opened once and shared: after opening, the object is immutable and safe across threads.
// Nontransitional, with Bidi and joiner checks and without STD3 rules; ICU has no switch for the
// hyphen and length checks, so their errors are set aside below.
const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// ICU reports hyphen placement and DNS lengths whatever the options; for a URL host they are not
// errors. An empty label is not one either: only an empty result fails.
constexpr uint32_t kIgnoredErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                                    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// One ICU name conversion into out, with the error bits it found; false when ICU could not run.
bool convert(bool to_ascii, std::string_view in, std::string& out, uint32_t& errors) {
  const UIDNA* idna = uts46();
  constexpr size_t kMax = std::numeric_limits<int32_t>::max() / 4;
  if (idna == nullptr || in.size() > kMax) return false;
  out.resize(std::max<size_t>(64, in.size() * 2));
  for (;;) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    auto run = to_ascii ? uidna_nameToASCII_UTF8 : uidna_nameToUnicodeUTF8;
    int32_t length = run(idna, in.data(), static_cast<int32_t>(in.size()), out.data(), static_cast<int32_t>(out.size()),
                         &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && static_cast<size_t>(length) > out.size()) {
      out.resize(static_cast<size_t>(length));
      continue;
    }
    if (U_FAILURE(status) || length < 0) return false;
    out.resize(static_cast<size_t>(length));
    errors = info.errors;
    return true;
  }
}

// ToASCII of a name in one ICU call, with the hyphen errors told apart: answers the ASCII form and
// the errors that count, or none when ICU could not run or a decoded label begins with "xn--".
std::optional<std::string> to_ascii_once(std::string_view name, uint32_t& errors) {
  std::string ascii;
  if (!convert(true, name, ascii, errors)) return std::nullopt;
  // With CheckHyphens off a decoded label still may not begin with "xn--"; ICU counts that only
  // as a hyphen error, so a hyphen error sends us to look at the decoded labels.
  if ((errors & UIDNA_ERROR_HYPHEN_3_4) != 0) {
    std::string unicode;
    uint32_t ignored = 0;
    if (!convert(false, ascii, unicode, ignored)) return std::nullopt;
    for (auto label : split_dots(unicode)) {
      if (has_xn_prefix(label)) return std::nullopt;
    }
  }
  errors &= ~kIgnoredErrors;
  return ascii;
}

// ICU's own instance, shared and immutable.
const icu::Normalizer2* uts46_mapping() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* mapping = icu::Normalizer2::getInstance(nullptr, "uts46", UNORM2_COMPOSE, status);
  return U_SUCCESS(status) ? mapping : nullptr;
}

// The UTS #46 mapping alone (case folding, compatibility forms, ignored code points, every full
// stop to "."), which ICU applies before it splits a name into labels.
std::optional<std::string> uts46_map(std::string_view name) {
  const icu::Normalizer2* mapping = uts46_mapping();
  if (mapping == nullptr) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::string out;
  out.reserve(name.size());
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(name.size()));
  mapping->normalizeUTF8(0, icu::StringPiece(name.data(), static_cast<int32_t>(name.size())), sink, nullptr, status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

// Normalising sorts each run of combining marks by insertion, in time quadratic in the run. A run
// this long stays marks after the mapping and makes a label longer than the 1,000 code points
// ICU encodes as Punycode, so such a name fails either way; it is refused before it is sorted.
constexpr size_t kMaxMarkRun = 1100;

bool has_long_mark_run(std::string_view name) {
  const icu::Normalizer2* mapping = uts46_mapping();
  if (mapping == nullptr) return false;
  size_t run = 0;
  for (size_t i = 0; i < name.size();) {
    UChar32 c;
    U8_NEXT(name.data(), i, name.size(), c);
    // A mark that the mapping turns into a letter (U+0345) begins a new run.
    run = u_getCombiningClass(c) != 0 && !mapping->hasBoundaryBefore(c) ? run + 1 : 0;
    if (run > kMaxMarkRun) return true;
  }
  return false;
}

bool has_right_to_left(std::string_view mapped) {
  for (size_t i = 0; i < mapped.size();) {
    UChar32 c;
    U8_NEXT(mapped.data(), i, mapped.size(), c);
    auto d = u_charDirection(c);
    if (d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC || d == U_ARABIC_NUMBER) return true;
  }
  return false;
}

bool has_bidi_error(std::string_view name) {
  std::string ignored;
  uint32_t errors = 0;
  return convert(true, name, ignored, errors) && (errors & UIDNA_ERROR_BIDI) != 0;
}

// ToASCII of a long name, a run of whole labels at a time. ICU rewrites the rest of the name for
// each label it encodes, so a single call is quadratic in the labels; the mapping comes first,
// since it decides where labels end. Runs meet in one rule only: in a name with a right-to-left
// label every label must keep the Bidi rule, which ICU is asked of each run beside a label of the
// missing kind.
std::optional<std::string> to_ascii_in_runs(std::string_view domain, size_t run_bytes) {
  if (!is_valid_utf8(domain)) return std::nullopt;  // ICU reads U+FFFD, which is disallowed
  if (has_long_mark_run(domain)) return std::nullopt;
  auto mapped = uts46_map(domain);
  if (!mapped) return std::nullopt;
  std::vector<std::string_view> runs;
  for (size_t start = 0;;) {
    size_t end = start + std::min(run_bytes, mapped->size() - start);
    end = end >= mapped->size() ? std::string::npos : mapped->find('.', end);
    runs.push_back(std::string_view(*mapped).substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string ascii;
  bool right_to_left = false;
  std::vector<std::string_view> maybe_right_to_left;  // Punycode labels may decode to one
  for (size_t i = 0; i < runs.size(); ++i) {
    std::string_view run = runs[i];
    uint32_t errors = 0;
    auto part = to_ascii_once(run, errors);
    if (!part || errors != 0) return std::nullopt;
    if (i > 0) ascii.push_back('.');
    ascii += *part;
    if (!right_to_left && has_right_to_left(run)) right_to_left = true;
    else if (!right_to_left && has_xn_label(run)) maybe_right_to_left.push_back(run);
  }
  // "0a" breaks the Bidi rule exactly when the name is a Bidi name.
  for (size_t i = 0; !right_to_left && i < maybe_right_to_left.size(); ++i)
    right_to_left = has_bidi_error(std::string(maybe_right_to_left[i]) + ".0a");
  // "\u05d0" keeps the rule and makes any name a Bidi name.
  if (right_to_left && runs.size() > 1)
    for (auto run : runs)
      if (has_bidi_error(std::string(run) + ".\u05d0")) return std::nullopt;
  if (ascii.empty()) return std::nullopt;
  return ascii;
}

}  // namespace

std::optional<std::string> domain_to_ascii_uts46(std::string_view domain, size_t run_bytes) {
  if (domain.size() > kMaxDomainBytes) return std::nullopt;
  if (domain.size() > run_bytes) return to_ascii_in_runs(domain, run_bytes);
  uint32_t errors = 0;
  auto ascii = to_ascii_once(domain, errors);
  if (!ascii || errors != 0 || ascii->empty()) return std::nullopt;
  return ascii;
}

std::optional<std::string> domain_to_ascii_uts46(std::string_view domain) {
  return domain_to_ascii_uts46(domain, kDomainRunBytes);
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (domain.size() > kMaxDomainBytes) return std::nullopt;
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // For such a domain every rule UTS #46 could break is one that is off here, so ToASCII
  // amounts to lowercasing.
  if (ascii && !has_xn_label(domain)) {
    if (domain.empty()) return std::nullopt;
    std::string out(domain);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  return domain_to_ascii_uts46(domain);
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return serialize_ipv6(*v6);
  }
  if (is_opaque) {
    std::string out;
    for (char ch : input) {
      auto c = static_cast<unsigned char>(ch);
      if (is_forbidden_host_code_point(c)) return std::nullopt;
      append_encoded(out, c, EncodeSet::c0_control);
    }
    return out;
  }
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return std::nullopt;  // U+FFFD would be refused by IDNA anyway
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace vtr::url::detail
