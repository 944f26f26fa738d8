#pragma once
// The request id of every bridge request: a valid incoming id is kept, anything else replaced.
#include <optional>
#include <string>
#include <string_view>

namespace vtr::core::request_id {

inline constexpr std::string_view kHeader = "x-request-id";

// The incoming value is read byte-wise as Latin-1.
std::string resolve_request_id(std::optional<std::string_view> incoming);

}  // namespace vtr::core::request_id
