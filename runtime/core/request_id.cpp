#include "runtime/core/request_id.hpp"

#include "runtime/core/ids.hpp"

namespace vtr::core::request_id {
namespace {

// White space of a Latin-1 text, as a general-purpose strip removes it.
bool latin1_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0;
}

bool id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

}  // namespace

std::string resolve_request_id(std::optional<std::string_view> incoming) {
  if (incoming) {
    std::string_view v = *incoming;
    while (!v.empty() && latin1_space(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && latin1_space(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    bool valid = v.size() >= 8 && v.size() <= 128;
    for (char c : v) valid = valid && id_char(c);
    if (valid) return std::string(v);
  }
  return ids::new_id("req").value();
}

}  // namespace vtr::core::request_id
