/*
 * Compares the account's access token with the one last pushed and, when they differ or the
 * connected flag disagrees, posts the session or a clear to the bridge. The outcome is written
 * back to the account, where it decides whether the next call sends anything.
 */
#include "desktop/account/bridge_push.hpp"

#include <exception>

#include "common/http/http.hpp"
#include "common/json/json.hpp"
#include "desktop/version/version.hpp"

namespace vtr::account {
namespace {

// With a session it posts the JSON; without one, an empty body to the clear path. Only a 2xx reply
// counts as accepted; a failed dump, a failed send and a thrown std::exception all come back as
// false.
bool pushed(supervisor::Supervisor& supervisor, const std::optional<nlohmann::ordered_json>& session) {
  http::Request req;
  req.method = "POST";
  req.url = supervisor.bridge_url() + (session ? "/native/session" : "/native/clear");
  req.user_agent = version::user_agent();
  req.timeout = kBridgePushTimeout;
  // No proxy and no redirects, so the token header and the session go straight to the bridge's own
  // URL.
  req.proxy = http::Proxy::none;
  req.redirects = http::Redirects::none();
  req.body_cap = 65536;
  req.cap_mode = http::CapMode::truncate;
  req.headers.emplace_back("x-native-token", supervisor.native_bridge_token());
  if (session) {
    auto text = json::try_dump(*session, json::compact());
    if (!text) return false;
    req.body = std::move(*text);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  try {
    auto sent = http::Client().send(req);
    return sent.ok() && sent->status >= 200 && sent->status <= 299;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void sync_auth_bridge(NativeAuth& auth, supervisor::Supervisor& supervisor) {
  if (supervisor.runtime_mode() != "hosted" || !supervisor.is_ready()) return;
  auto session = auth.bridge_session();
  std::optional<std::string> token;
  if (session && session->contains("access_token") && (*session)["access_token"].is_string())
    token = (*session)["access_token"].get<std::string>();
  const auto& last = auth.last_pushed_token();
  // Last "A" and token "B" sends, and so does last "A" with no token, as a clear. "A" against "A"
  // is left to the connected flag below.
  bool send = token ? (!last || *last != *token) : last.has_value();
  // A failed session push sets the flag to false, so the same token is tried again on the next
  // call.
  if (!send) send = auth.status().bridge_connected != token.has_value();
  if (!send) return;
  // A bridge that is gone may have left its port to another program: it is sent nothing.
  bool accepted = supervisor.bridge_running() && pushed(supervisor, token ? session : std::nullopt);
  if (accepted) {
    auth.set_bridge_connected(token.has_value());
    auth.set_last_pushed_token(token);
    return;
  }
  auth.set_bridge_connected(false);
  // Once the bridge is stopped, forgetting the token leaves no clear outstanding for the next
  // call.
  if (!token) {
    supervisor.stop_bridge();
    auth.set_last_pushed_token(std::nullopt);
  }
}

}  // namespace vtr::account
