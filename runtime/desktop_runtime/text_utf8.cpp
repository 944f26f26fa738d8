#include "runtime/desktop_runtime/text_utf8.hpp"

namespace vtr::bridge::utf8 {
namespace {

bool continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

}  // namespace

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += !continuation(c);
  return n;
}

std::string head(std::string_view s, std::size_t chars) {
  std::size_t i = 0, seen = 0;
  for (; i < s.size(); ++i) {
    if (!continuation(static_cast<unsigned char>(s[i])) && seen++ == chars) break;
  }
  return std::string(s.substr(0, i));
}

std::string tail(std::string_view s, std::size_t chars) {
  std::size_t total = length(s);
  if (total <= chars) return std::string(s);
  std::size_t skip = total - chars, seen = 0, i = 0;
  for (; i < s.size(); ++i) {
    if (!continuation(static_cast<unsigned char>(s[i])) && seen++ == skip) break;
  }
  return std::string(s.substr(i));
}

std::string clip(std::string_view s, std::size_t limit) {
  if (length(s) <= limit) return std::string(s);
  return head(s, limit >= 3 ? limit - 3 : 0) + "...";
}

}  // namespace vtr::bridge::utf8
