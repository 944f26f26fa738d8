#pragma once
// The exact JSON text forms the runtime writes.
#include <string>

#include <nlohmann/json.hpp>

namespace vtr::core::json_forms {

// Keys sorted, "," and ":", non-ASCII as is.
std::string compact_sorted(const nlohmann::json& v);
// Keys sorted, "," and ":", non-ASCII escaped.
std::string compact_sorted_ascii(const nlohmann::json& v);
// Insertion order, "," and ":", non-ASCII as is (the server's JSON answers).
std::string compact(const nlohmann::ordered_json& v);
// Insertion order, "," and ":", non-ASCII escaped.
std::string compact_ascii(const nlohmann::ordered_json& v);
// Insertion order, ", " and ": " on one line, non-ASCII as is.
std::string spaced_line(const nlohmann::ordered_json& v);
// Indented by two, non-ASCII escaped, trailing newline.
std::string indent2_ascii_newline(const nlohmann::ordered_json& v);

}  // namespace vtr::core::json_forms
