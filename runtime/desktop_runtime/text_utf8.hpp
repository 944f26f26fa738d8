#pragma once
// Character-wise (code point) views of UTF-8 text.
#include <cstddef>
#include <string>
#include <string_view>

namespace vtr::bridge::utf8 {

// All take valid UTF-8 (vtr::text::lossy_utf8 makes it).
std::size_t length(std::string_view s);
std::string head(std::string_view s, std::size_t chars);
std::string tail(std::string_view s, std::size_t chars);
// Longer than `limit`: the first limit - 3 characters and "...".
std::string clip(std::string_view s, std::size_t limit);

}  // namespace vtr::bridge::utf8
