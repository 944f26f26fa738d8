#pragma once
// What may be relayed to the gateway on the device's session: the guard shared by the JSON and
// raw relays, the JSON relay's checked call, and the query filter of event-stream paths.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/account/http.hpp"
#include "desktop/account/native_auth.hpp"

namespace vtr::account {

inline constexpr const char* kRequestDenied = "native_request_denied";
inline constexpr const char* kOutcomeUnconfirmedMessage =
    "Request outcome is unconfirmed. Check its status before repeating a change.";
// Never contacted: paths are resolved against it only to see where a parser would take them.
inline constexpr const char* kPlaceholderOrigin = "https://relay.invalid";
inline constexpr std::size_t kMaxDecodedPath = 8192;
inline constexpr std::size_t kMaxHeaderValue = 512;

// A "." or ".." segment in the part before the first "?".
bool has_dot_segment(std::string_view path);

// Method, headers and path that the relays may send on the device's behalf. The path is checked
// as given and once percent-decoded; it is sent as given.
bool allowed_request(std::string_view method, std::string_view path, const HeaderMap& headers);

// The form pairs of an event-stream query whose decoded key is "venture_id", in order.
std::vector<std::pair<std::string, std::string>> stream_query_filter(std::string_view query);

// A relayed JSON call that passed the guard, with the session it goes out on.
struct PreparedApi {
  RequestIdentity identity;
  std::string method;
  std::string path;
  std::optional<nlohmann::json> body;
  std::shared_ptr<Http> http;
  HeaderMap headers;
};

using SendOutcome = vtr::Result<auth::Reply, NetworkError>;

}  // namespace vtr::account
