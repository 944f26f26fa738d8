#pragma once
// Canonical JSON (sorted keys, no blanks, non-ASCII as is), the ASCII-escaped digest form, and
// their SHA-256 digests.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vtr::core::canonical {

std::string canonical_json(const nlohmann::json& value);
// Like canonical_json with every non-ASCII character escaped as \uXXXX (lower-case hex).
std::string digest_form(const nlohmann::json& value);
std::string sha256_hex(std::string_view data);
// sha256_hex(canonical_json(value))
std::string digest(const nlohmann::json& value);
// sha256_hex(digest_form(value)): the form of observation, effect, evidence and gate digests.
std::string form_digest(const nlohmann::json& value);

}  // namespace vtr::core::canonical
