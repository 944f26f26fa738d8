#pragma once
// Redaction of secrets in text and JSON values. The scanners are hand-written so that long
// inputs cost linear time.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vtr::core::redact {

inline constexpr std::string_view kMarker = "[REDACTED]";

std::string redact_string(std::string_view text, const std::vector<std::string>& exact_values = {});
// Strings are redacted, object values and array elements recursively; keys stay.
nlohmann::json redact(const nlohmann::json& value, const std::vector<std::string>& exact_values = {});
nlohmann::ordered_json redact(const nlohmann::ordered_json& value, const std::vector<std::string>& exact_values = {});

}  // namespace vtr::core::redact
