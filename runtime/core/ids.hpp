#pragma once
// Identifiers: a prefix, "_" and 12 lower-case Crockford base-32 characters (60 random bits).
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result/result.hpp"

namespace vtr::core::ids {

inline constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

vtr::Result<std::string> encode_crockford(std::int64_t n, int length = 12);
vtr::Result<std::string> new_id(std::string_view prefix);
vtr::Result<std::string> parse_prefix(std::string_view identifier);

}  // namespace vtr::core::ids
