/*
 * Sets up a local HTTP bridge to a gateway and guards the way into it. create_bridge_app reads the
 * settings from the environment, checks them, and puts the authentication step in front of the
 * routes. Requests must pass the host, origin and token checks in that order before a route runs.
 * Access tokens live in the session under its lock and are refreshed through the gateway shortly
 * before they expire. Failures towards the caller are thrown as route errors, while settings that
 * cannot be accepted stop the start.
 */
#include "runtime/bridge/bridge_app.hpp"

#include <cstdlib>

#include "common/codec/codec.hpp"
#include "common/crypto/crypto.hpp"
#include "common/text/text.hpp"
#include "common/url/url.hpp"
#include "runtime/core/request_id.hpp"

namespace vtr::bridge {
namespace {

// The last argument turns parse exceptions off, so bad input comes back as a discarded value. The
// JSON text null is valid and yields a value, so callers must still check the type.
std::optional<nlohmann::json> parse_json(std::string_view body) {
  nlohmann::json v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Sets the request id itself, because a refused request returns before the line that adds it to
// normal replies.
Reply refusal(int status, std::string_view code, const std::string& request_id) {
  Reply r = Reply::json(status, nlohmann::ordered_json{{"error", {{"code", code}}}});
  r.set_header(std::string(core::request_id::kHeader), request_id);
  return r;
}

}  // namespace

// The port must be there and match: with local_port 8080, LOCALHOST:8080 passes, while localhost
// alone and localhost:9090 do not. This keeps out a web page whose own host name resolves to this
// machine, since the browser sends that name.
bool loopback_host(const Request& request) {
  std::size_t count = request.header_count("host");
  // HTTP/1.0 clients may send none.
  if (count == 0) return true;
  // With two headers it would be unclear which one counts.
  if (count > 1) return false;
  std::string host = vtr::text::ascii_lower(*request.header("host"));
  std::string port = ":" + std::to_string(request.local_port);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"})
    if (host == std::string(name) + port) return true;
  return false;
}

// Returns the origin without its trailing slashes, or an error code. Plain http passes for the
// three loopback names alone. The scheme and credentials are judged before the shape, so http to
// another host with a path gives bridge_requires_secure_gateway, and https with a path gives
// invalid_gateway_origin.
vtr::Result<std::string> validate_gateway_origin(std::string_view configured) {
  std::string origin(configured);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  auto url = vtr::url::parse(origin);
  if (!url) {
    // Without a parse the scheme is all that can be told.
    auto colon = origin.find(':');
    if (colon != std::string::npos && vtr::text::ascii_lower(origin.substr(0, colon)) == "https")
      return vtr::err("invalid_gateway_origin");
    return vtr::err("bridge_requires_secure_gateway");
  }
  std::string host = url->host.value_or("");
  bool local = host == "[::1]" || host == "127.0.0.1" || host == "localhost";
  bool secure = url->scheme == "https" || (url->scheme == "http" && local);
  if (!secure || !url->username.empty() || !url->password.empty()) return vtr::err("bridge_requires_secure_gateway");
  std::string path = url->pathname();
  bool has_path = !path.empty() && path != "/";
  bool has_query = url->query && !url->query->empty();
  bool has_fragment = url->fragment && !url->fragment->empty();
  if (has_path || has_query || has_fragment || host.empty()) return vtr::err("invalid_gateway_origin");
  return origin;
}

// An empty clock falls back to system_now. The session is given clock_ and not the parameter,
// which may have been moved from.
BridgeApp::BridgeApp(BridgeSettings settings, Transport transport, Clock clock)
    : settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : Clock(system_now)),
      session_(settings_.gateway, clock_),
      gateway_(settings_.gateway, std::move(transport)),
      http_(std::string(kAppTitle), std::string(kAppVersion)) {}

// access_token calls this with session_.lock already held, so that lock must be one the same
// thread can take twice. Holding it across the gateway call also keeps two threads from refreshing
// at the same time.
nlohmann::json BridgeApp::token_request(std::string_view path, const nlohmann::json& body) {
  std::lock_guard guard(session_.lock);
  auto reply = gateway_.request_gateway("POST", path, body);
  if (!reply) {
    session_.connected = false;
    session_.last_error = "gateway_unreachable";
    throw route_error(503, "gateway_unreachable");
  }
  long status = reply->status;
  if (status < 200 || status > 299) {
    session_.connected = false;
    session_.last_error = "device_authentication_failed";
    // These statuses tell the caller something about its own request and keep their number; others
    // become 502, so a 401 stays 401 and a 500 turns into 502.
    bool passed_on = status == 400 || status == 401 || status == 403 || status == 429;
    throw route_error(passed_on ? static_cast<int>(status) : 502, "device_authentication_failed");
  }
  auto parsed = parse_json(reply->body);
  if (!parsed || !parsed->is_object()) throw route_error(502, "invalid_device_token_response");
  return *parsed;
}

std::string BridgeApp::access_token() {
  std::lock_guard guard(session_.lock);
  session_.scope();
  // Refreshes once 15 or less is left: with expires_at 1000, a call at 985 refreshes and one at
  // 984 uses the token it has. In native-owned mode no refresh is made here, and an expired token
  // ends in the 401 below.
  if (!settings_.native_owned && session_.expires_at - now() <= 15 && session_.refresh_token) {
    try {
      nlohmann::json body{{"device_id", session_.device_id.value_or("")}, {"refresh_token", *session_.refresh_token}};
      nlohmann::json reply = token_request("/auth/device/refresh", body);
      session_.accept_tokens(reply, true);
    } catch (...) {
      // A failed refresh drops both tokens, so the next call answers 401 at once instead of trying
      // the same refresh token again.
      session_.access_token.reset();
      session_.refresh_token.reset();
      session_.connected = false;
      throw;
    }
  }
  if (!session_.access_token || session_.expires_at <= now()) {
    session_.connected = false;
    throw route_error(401, "device_authentication_required");
  }
  return *session_.access_token;
}

void BridgeApp::add_shutdown_step(std::function<void()> step) {
  std::lock_guard guard(shutdown_mu_);
  shutdown_steps_.push_back(std::move(step));
}

// The steps are swapped out under the lock and run without it in the order they were added, so a
// step may add another without a deadlock. A second call finds an empty list; a step added later
// waits for the next call.
void BridgeApp::shutdown() {
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard guard(shutdown_mu_);
    steps.swap(shutdown_steps_);
  }
  for (auto& step : steps) step();
}

Middleware authenticate(BridgeSettings settings) {
  return [settings = std::move(settings)](Request& request, const Next& next) -> Reply {
    // Settled first, so that the refusals below carry the id too.
    std::string request_id = core::request_id::resolve_request_id(request.header(core::request_id::kHeader));
    request.state["request_id"] = request_id;

    if (!loopback_host(request)) return refusal(403, "bridge_host_denied", request_id);

    std::string origin = request.header("origin").value_or("");
    // With two the check could read one and a browser the other.
    if (request.header_count("origin") > 1) return refusal(403, "bridge_origin_denied", request_id);
    if (!origin.empty()) {
      bool allowed = false;
      for (std::string_view o : kAllowedOrigins) allowed = allowed || origin == o;
      if (!allowed) return refusal(403, "bridge_origin_denied", request_id);
    }

    const std::string& path = request.path;
    if (path.rfind("/native/", 0) == 0) {
      std::string supplied = request.header("x-native-token").value_or("");
      bool token_ok = vtr::crypto::constant_time_equal(supplied, settings.native_token);
      // Three things must hold: no Origin header, as browsers send one with cross-origin requests,
      // native_owned set, and a matching token. With native_owned set, create_bridge_app has made
      // sure that the token has at least 32 characters.
      if (!origin.empty() || !settings.native_owned || !token_ok)
        return refusal(401, "native_auth_required", request_id);
    } else if (path != "/health" && path != "/ready" && path != "/config") {
      // x-bridge-token goes first; the Authorization header is read when that is missing or empty.
      // The 7 is the length of the word bearer with its space, matched in either case.
      std::string supplied = request.header("x-bridge-token").value_or("");
      if (supplied.empty()) {
        std::string authorization = request.header("authorization").value_or("");
        if (authorization.size() >= 7 && vtr::text::equals_ignore_ascii_case(authorization.substr(0, 7), "bearer "))
          supplied = authorization.substr(7);
      }
      if (!vtr::crypto::constant_time_equal(supplied, settings.bridge_token))
        return refusal(401, "bridge_unauthorized", request_id);
    }

    Reply reply = next(request);
    reply.set_header(std::string(core::request_id::kHeader), request_id);
    // Replies can hold private data, so caches are told not to keep them.
    reply.set_header("Cache-Control", "no-store");
    return reply;
  };
}

std::unique_ptr<BridgeApp> create_bridge_app(BridgeOptions options) {
  BridgeSettings settings;
  settings.bridge_token = trim(env("BRIDGE_TOKEN").value_or(""));
  if (settings.bridge_token.empty()) {
    auto bytes = vtr::crypto::random_bytes(32);
    // Without random bytes there is no token to guard the routes, so the start fails.
    if (!bytes) throw std::runtime_error(bytes.error());
    settings.bridge_token = vtr::codec::base64url_encode(*bytes);
    ::setenv("BRIDGE_TOKEN", settings.bridge_token.c_str(), 1);
  }
  // An unset variable is an empty optional and does not equal the value, so native ownership has
  // to be asked for.
  settings.native_owned = env("BRIDGE_AUTH_OWNER") == std::optional<std::string>("native");
  settings.native_token = env("BRIDGE_NATIVE_TOKEN").value_or("");
  // Counts characters, not bytes: 16 two-byte characters make 32 bytes but are too short.
  if (settings.native_owned && vtr::text::utf8_length(vtr::text::lossy_utf8(settings.native_token)) < 32)
    throw StartRefusal("native_bridge_secret_required");

  auto configured = gateway_url();
  if (!configured) throw std::runtime_error(configured.error());
  auto gateway = validate_gateway_origin(*configured);
  if (!gateway) throw StartRefusal(gateway.error());
  // The checked form without trailing slashes is kept, not the text as configured.
  settings.gateway = *gateway;

  // The data folder with its "ventures" and "backups" exists from here on.
  if (auto root = data_root(true); !root) throw std::runtime_error(root.error());

  // The app and the authentication step are both built from settings, so its fields must be
  // complete by here.
  auto app = std::make_unique<BridgeApp>(settings, std::move(options.transport), std::move(options.clock));
  app->http().use(authenticate(settings));
  register_routes(*app);
  return app;
}

}  // namespace vtr::bridge
