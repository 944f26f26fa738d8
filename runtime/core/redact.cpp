#include "runtime/core/redact.hpp"

#include <array>

namespace vtr::core::redact {
namespace {

using Matcher = std::size_t (*)(std::string_view s, std::size_t pos);

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool hexdigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool upper_or_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }
bool alnum_dash(char c) { return alnum(c) || c == '-'; }
bool token_char(char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; }
bool b64url(char c) { return alnum(c) || c == '_' || c == '-'; }
bool label_char(char c) { return (c >= 'A' && c <= 'Z') || c == ' '; }

bool at(std::string_view s, std::size_t pos, std::string_view lit) { return s.substr(pos, lit.size()) == lit; }

template <class Pred>
std::size_t run(std::string_view s, std::size_t pos, Pred p) {
  std::size_t n = 0;
  while (pos + n < s.size() && p(s[pos + n])) ++n;
  return n;
}

// Byte length of the white-space character at pos (Unicode white space in UTF-8), else 0.
std::size_t space_len(std::string_view s, std::size_t pos) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  std::size_t left = s.size() - pos;
  unsigned char c = u(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
  if (c == 0xc2 && left >= 2 && (u(1) == 0x85 || u(1) == 0xa0)) return 2;
  if (left >= 3) {
    if (c == 0xe1 && u(1) == 0x9a && u(2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && u(1) == 0x80 && ((u(2) >= 0x80 && u(2) <= 0x8a) || u(2) == 0xa8 || u(2) == 0xa9 || u(2) == 0xaf))
      return 3;
    if (c == 0xe2 && u(1) == 0x81 && u(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// prefix + at least `min` characters of a class, greedy.
template <bool (*P)(char)>
std::size_t prefixed_run(std::string_view s, std::size_t pos, std::string_view prefix, std::size_t min) {
  if (!at(s, pos, prefix)) return 0;
  std::size_t n = run(s, pos + prefix.size(), P);
  return n >= min ? prefix.size() + n : 0;
}

std::size_t stripe_secret(std::string_view s, std::size_t p) {
  if (auto n = prefixed_run<alnum>(s, p, "sk_live_", 16)) return n;
  return prefixed_run<alnum>(s, p, "sk_test_", 16);
}
std::size_t stripe_publishable(std::string_view s, std::size_t p) {
  if (auto n = prefixed_run<alnum>(s, p, "pk_live_", 16)) return n;
  return prefixed_run<alnum>(s, p, "pk_test_", 16);
}
std::size_t openai_key(std::string_view s, std::size_t p) { return prefixed_run<alnum>(s, p, "sk-", 20); }
std::size_t hex_keys(std::string_view s, std::size_t p) {
  if (auto n = prefixed_run<hexdigit>(s, p, "sk_", 16)) return n;
  return prefixed_run<hexdigit>(s, p, "rk_", 16);
}
std::size_t linear_key(std::string_view s, std::size_t p) { return prefixed_run<alnum>(s, p, "lin_api_", 16); }
std::size_t razorpay_key(std::string_view s, std::size_t p) {
  if (auto n = prefixed_run<alnum>(s, p, "rzp_live_", 10)) return n;
  return prefixed_run<alnum>(s, p, "rzp_test_", 10);
}
std::size_t github_pat(std::string_view s, std::size_t p) {
  if (!at(s, p, "ghp_")) return 0;
  return run(s, p + 4, alnum) >= 36 ? 4 + 36 : 0;
}
std::size_t aws_key(std::string_view s, std::size_t p) {
  if (!at(s, p, "AKIA")) return 0;
  return run(s, p + 4, upper_or_digit) >= 16 ? 4 + 16 : 0;
}
std::size_t slack_token(std::string_view s, std::size_t p) {
  if (!at(s, p, "xox") || p + 4 >= s.size()) return 0;
  char t = s[p + 3];
  if (t != 'a' && t != 'b' && t != 'p' && t != 's' && t != 'r') return 0;
  if (s[p + 4] != '-') return 0;
  std::size_t n = run(s, p + 5, alnum_dash);
  return n >= 10 ? 5 + n : 0;
}
std::size_t bearer(std::string_view s, std::size_t p) {
  if (!at(s, p, "Bearer")) return 0;
  std::size_t i = p + 6, spaces = 0;
  while (i < s.size()) {
    std::size_t w = space_len(s, i);
    if (!w) break;
    i += w;
    ++spaces;
  }
  if (!spaces) return 0;
  std::size_t n = run(s, i, token_char);
  return n >= 20 ? i + n - p : 0;
}

// "-----<word> " [A-Z ]* "PRIVATE KEY-----" at pos; its length or 0.
std::size_t key_marker(std::string_view s, std::size_t p, std::string_view word) {
  if (!at(s, p, word)) return 0;
  std::size_t start = p + word.size();
  std::size_t n = run(s, start, label_char);
  std::string_view label = s.substr(start, n);
  constexpr std::string_view tail = "PRIVATE KEY";
  if (label.size() < tail.size() || label.substr(label.size() - tail.size()) != tail) return 0;
  if (!at(s, start + n, "-----")) return 0;
  return word.size() + n + 5;
}
std::size_t begin_marker(std::string_view s, std::size_t p) { return key_marker(s, p, "-----BEGIN "); }
std::size_t pem_block(std::string_view s, std::size_t p) {
  std::size_t b = begin_marker(s, p);
  if (!b) return 0;
  for (std::size_t e = s.find("-----END ", p + b); e != std::string_view::npos; e = s.find("-----END ", e + 1)) {
    if (std::size_t n = key_marker(s, e, "-----END ")) return e + n - p;
  }
  return 0;
}
std::size_t jwt(std::string_view s, std::size_t p) {
  if (!at(s, p, "eyJ")) return 0;
  std::size_t i = p + 3, n = run(s, i, b64url);
  if (n < 7) return 0;
  i += n;
  for (int seg = 0; seg < 2; ++seg) {
    if (i >= s.size() || s[i] != '.') return 0;
    n = run(s, ++i, b64url);
    if (n < 10) return 0;
    i += n;
  }
  return i - p;
}

constexpr Matcher kPatterns[] = {stripe_secret, stripe_publishable, openai_key, hex_keys,
                                linear_key,    razorpay_key,       github_pat, aws_key,
                                               slack_token,   bearer,             pem_block,  begin_marker,
                                               jwt};

std::string replace_matches(std::string_view s, Matcher m) {
  std::string out;
  std::size_t i = 0, last = 0;
  while (i < s.size()) {
    if (std::size_t n = m(s, i)) {
      out.append(s.substr(last, i - last));
      out.append(kMarker);
      i += n;
      last = i;
    } else {
      ++i;
    }
  }
  if (last == 0) return std::string(s);
  out.append(s.substr(last));
  return out;
}

std::string replace_all(std::string text, std::string_view needle) {
  std::string out;
  std::size_t last = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, last)) {
    out.append(text, last, at - last);
    out.append(kMarker);
    last = at + needle.size();
  }
  if (last == 0) return text;
  out.append(text, last, std::string::npos);
  return out;
}

template <class J>
J redact_value(const J& value, const std::vector<std::string>& exact) {
  if (value.is_string()) return redact_string(value.template get_ref<const std::string&>(), exact);
  if (value.is_object()) {
    J out = J::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = redact_value(it.value(), exact);
    return out;
  }
  if (value.is_array()) {
    J out = J::array();
    for (const auto& v : value) out.push_back(redact_value(v, exact));
    return out;
  }
  return value;
}

}  // namespace

std::string redact_string(std::string_view text, const std::vector<std::string>& exact_values) {
  std::string out(text);
  for (Matcher m : kPatterns) out = replace_matches(out, m);
  for (const auto& v : exact_values)
    if (!v.empty()) out = replace_all(std::move(out), v);
  return out;
}

nlohmann::json redact(const nlohmann::json& value, const std::vector<std::string>& exact_values) {
  return redact_value(value, exact_values);
}
nlohmann::ordered_json redact(const nlohmann::ordered_json& value, const std::vector<std::string>& exact_values) {
  return redact_value(value, exact_values);
}

}  // namespace vtr::core::redact
