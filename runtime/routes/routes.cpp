/*
 * Answers the bridge's local HTTP routes for signing in and out, relaying notices and queueing
 * gateway writes. Registration recovers the store, then binds the methods of one shared handler
 * object to their paths. Handlers that use the session take its lock and keep it through their
 * gateway and store calls, so two of them cannot interleave. A queued write is stored first and
 * then sent by the delivery loop, which takes the session lock again on the same thread, so that
 * lock has to be re-entrant. Refusals leave as thrown route errors; successes are JSON with status
 * 200.
 */
#include "runtime/routes/routes.hpp"

#include <mutex>
#include <stdexcept>

#include "common/json/json.hpp"
#include "common/text/text.hpp"
#include "runtime/bridge/pkce.hpp"
#include "runtime/bridge/settings.hpp"
#include "runtime/routes/delivery.hpp"

namespace vtr::routes {
namespace {

using bridge::BridgeApp;
using bridge::BridgeSession;
using bridge::Reply;
using bridge::Request;
using bridge::route_error;
using bridge::Router;
namespace pkce = bridge::pkce;

using ojson = nlohmann::ordered_json;

// Compared with differences of BridgeApp::now(), so it is in the same unit as that clock.
constexpr double kVerifierLifetime = 300;
// The furthest ahead of now that a pushed session may expire.
constexpr double kLongestPushedSession = 3600;
constexpr std::size_t kMaxAccessTokenChars = 16384;
constexpr std::size_t kMaxAckIds = 20;
constexpr std::size_t kMaxAckIdChars = 100;

Reply ok_reply(const ojson& body) { return Reply::json(200, body); }

// Keeps the key in the answer with a JSON null when there is no value, so callers see a fixed set
// of fields.
ojson text_or_null(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(); }

// Length in characters, not bytes, after malformed UTF-8 has been replaced; the limits above are
// compared with this, so a two-byte "é" counts once.
std::size_t chars(const std::string& s) { return vtr::text::utf8_length(vtr::text::lossy_utf8(s)); }

// The type test has to come before get_ref, which throws when the value is not a string.
bool nonempty_string(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// A value the caller gave where text is wanted, as the text a Python str() would give for the
// simple kinds.
std::string as_text(const nlohmann::json& v) {
  // Strings go out without quotes; dumping them as JSON would add some.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return vtr::json::dump(v, vtr::json::python_default());
}

// Drops the parser's message, leaving the caller to choose which route error a malformed gateway
// body becomes.
std::optional<nlohmann::json> parse_json(const std::string& body) {
  auto parsed = vtr::json::parse(body);
  if (!parsed) return std::nullopt;
  return *parsed;
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// Holds references to the application and its session, so the application must outlive it; the
// store is its own.
class SessionRoutes {
 public:
  SessionRoutes(BridgeApp& app, store::Store store) : app_(app), session_(app.session()), store_(std::move(store)) {}

  // Shared with whoever registered the routes: a cancel_worker set on the returned object is the
  // one native_clear calls.
  std::shared_ptr<RouteHooks> hooks = std::make_shared<RouteHooks>();

  static void install(const std::shared_ptr<SessionRoutes>& self, Router& r) {
    r.add("GET", "/status", [self](Request&) { return self->status(); });
    r.add("POST", "/native/clear", [self](Request&) { return self->native_clear(); });
    r.add("POST", "/native/session", [self](Request& q) { return self->native_session(q); });
    r.add("GET", "/native/notices", [self](Request&) { return self->notices(); });
    r.add("POST", "/native/notices/ack", [self](Request& q) { return self->ack_notices(q); });
    r.add("POST", "/auth/pkce/start", [self](Request& q) { return self->pkce_start(q); });
    r.add("POST", "/auth/pkce/complete", [self](Request& q) { return self->pkce_complete(q); });
    r.add("POST", "/connect", [self](Request& q) { return self->connect(q); });
    r.add("POST", "/disconnect", [self](Request&) { return self->disconnect(); });
    r.add("POST", "/outbox", [self](Request& q) { return self->queue_outbox(q); });
    r.add("GET", "/outbox", [self](Request&) { return self->list_outbox(); });
    r.add("POST", "/outbox/replay", [self](Request&) { return self->replay(); });
    r.add("POST", "/dispatch", [](Request& q) -> Reply {
      (void)q.json_object_body();
      // The body is read first, so an error raised there takes precedence over this refusal.
      throw route_error(409, "remote_dispatch_requires_authorized_work_orders");
    });
  }

 private:
  // Rebuilds the session's scope as the store's type. Each caller holds the session lock, so
  // gateway and account belong to the same session.
  store::Scope scope() const {
    bridge::Scope s = session_.scope();
    return store::Scope{s.gateway, s.account_id};
  }

  // Wires the delivery loop to this bridge: the token comes from the application, and each row
  // goes through its gateway client with the row's own idempotency key. Returns the number of rows
  // delivered.
  int replay_outbox() {
    Delivery d{session_, [this] { return app_.access_token(); }, store_,
               [this](const store::OutboxItem& row, const std::string& bearer) {
                 std::optional<nlohmann::json> body;
                 // A null body means the request carries none, so a JSON null queued as the body
                 // is sent as no body at all.
                 if (!row.body.is_null()) body = row.body;
                 return app_.gateway().request_gateway(row.method, row.path, body, bearer, row.idempotency_key);
               }};
    // The namespace is spelled out because the member of the same name hides the free function;
    // without it this would not reach the delivery loop.
    return routes::replay_outbox(d);
  }

  Reply status() {
    std::lock_guard guard(session_.lock);
    std::size_t pending = 0;
    // Asking for the scope needs a signed-in account, so without one the count stays 0 and status
    // still answers. The count covers rows not yet delivered, which includes rejected and
    // uncertain ones.
    if (session_.account_id) pending = must(store_.pending(scope())).size();
    ojson r = ojson::object();
    r["connected"] = session_.connected.load();
    r["last_error"] = text_or_null(session_.last_error);
    r["account_id"] = text_or_null(session_.account_id);
    r["device_id"] = text_or_null(session_.device_id);
    r["pending"] = pending;
    return ok_reply(r);
  }

  // The inner block releases the session lock before the hook runs, so a worker that needs the
  // lock in order to stop is not held up by this request.
  Reply native_clear() {
    {
      std::lock_guard guard(session_.lock);
      session_.clear();
    }
    hooks->cancel_worker();
    return ok_reply(ojson{{"ok", true}});
  }

  // Checks the shape of a pushed session before the gateway is asked about it. find and the type
  // tests come before each typed read, so a missing or wrongly typed field gives false and not an
  // exception.
  bool valid_native_session(const nlohmann::json& b) const {
    auto token = b.find("access_token");
    if (token == b.end() || !token->is_string() || token->get_ref<const std::string&>().empty() ||
        chars(token->get<std::string>()) > kMaxAccessTokenChars)
      return false;
    auto account = b.find("account_id");
    if (account == b.end() || !account->is_string() || account->get_ref<const std::string&>().rfind("usr_", 0) != 0)
      return false;
    if (!nonempty_string(b, "device_id")) return false;
    auto expires = b.find("expires_at");
    if (expires == b.end() || !expires->is_number()) return false;
    double at = expires->get<double>(), now = app_.now();
    // Expiry must lie after now and at most 3600 ahead: with now at 1000, 1001 and 4600 pass,
    // while 1000 and 4601 do not. Writing the test as a negated range also refuses a NaN.
    if (!(now < at && at <= now + kLongestPushedSession)) return false;
    // A pushed session may not bring a refresh token, not even a null one; native_session leaves
    // that field empty.
    return !b.contains("refresh_token");
  }

  // Takes a session signed in elsewhere, but stores it after the gateway has confirmed that the
  // token belongs to the claimed account. Nothing from the body reaches the session before that
  // check.
  Reply native_session(Request& q) {
    nlohmann::json b = q.json_object_body();
    std::lock_guard guard(session_.lock);
    // A refused push leaves the bridge signed out.
    session_.clear();
    if (!valid_native_session(b)) throw route_error(400, "invalid_native_session");
    std::string token = b["access_token"].get<std::string>();
    std::string account = b["account_id"].get<std::string>();

    auto reply = app_.gateway().request_gateway("GET", "/auth/session", std::nullopt, token);
    if (!reply) throw route_error(503, "gateway_unreachable");
    nlohmann::json identity;
    // An answer outside 2xx leaves identity null, which fails the check below and ends as 401; a
    // 2xx body that does not parse counts as an unreachable gateway.
    if (is_2xx(reply->status)) {
      auto parsed = parse_json(reply->body);
      if (!parsed) throw route_error(503, "gateway_unreachable");
      identity = *parsed;
    }
    // Strict on purpose of the comparison: "authenticated" must be the boolean true, so 1 or
    // "true" is not enough, and a missing field reads as null and fails.
    bool confirmed = identity.is_object() && identity.value("authenticated", nlohmann::json()) == true &&
                     identity.value("subject", nlohmann::json()) == account;
    if (!confirmed) throw route_error(401, "native_session_identity_mismatch");

    session_.account_id = account;
    session_.device_id = b["device_id"].get<std::string>();
    session_.access_token = token;
    session_.refresh_token.reset();
    session_.expires_at = b["expires_at"].get<double>();
    session_.connected = true;
    ojson r{{"ok", true}, {"account_id", account}, {"device_id", *session_.device_id}};
    return ok_reply(r);
  }

  // A notices exchange: the gateway's object, or the route's failure.
  Reply relay_notices(const char* method, const char* path, const std::optional<nlohmann::json>& body,
                      const char* failure) {
    std::lock_guard guard(session_.lock);
    std::string token = app_.access_token();
    auto reply = app_.gateway().request_gateway(method, path, body, token);
    if (!reply) throw route_error(503, "gateway_unreachable");
    // Parsing comes before the status test, so an error answer whose body is not JSON is reported
    // as 503 whatever its status. The ordered parser keeps the gateway's field order in the reply.
    auto parsed = vtr::json::parse_ordered(reply->body);
    if (!parsed) throw route_error(503, "gateway_unreachable");
    long status = reply->status;
    if (!is_2xx(status) || !parsed->is_object()) {
      // These three keep their status because the caller can act on them; other failures become
      // 502, as does a 2xx body that is not an object. A 429 stays 429, a 500 turns into 502.
      bool passed_on = status == 401 || status == 403 || status == 429;
      throw route_error(passed_on ? static_cast<int>(status) : 502, failure);
    }
    return ok_reply(*parsed);
  }

  Reply notices() { return relay_notices("GET", "/api/desktop/notices", std::nullopt, "notice_delivery_failed"); }

  // Accepts up to 20 ids of 1 to 100 characters each; an empty list passes and duplicates are
  // forwarded as they are. The list is checked in full before anything is sent, and other fields
  // of the body are dropped.
  Reply ack_notices(Request& q) {
    nlohmann::json b = q.json_object_body();
    auto ids = b.find("ids");
    bool valid = ids != b.end() && ids->is_array() && ids->size() <= kMaxAckIds;
    if (valid) {
      for (const auto& id : *ids) {
        valid = valid && id.is_string() && !id.get_ref<const std::string&>().empty() &&
                chars(id.get<std::string>()) <= kMaxAckIdChars;
      }
    }
    if (!valid) throw route_error(400, "invalid_notice_ack");
    return relay_notices("POST", "/api/desktop/notices/ack", nlohmann::json{{"ids", *ids}}, "notice_ack_failed");
  }

  // When the native side owns signing in, the PKCE routes and "/disconnect" answer 409; the
  // "/native/" routes do not ask.
  void refuse_when_native_owned() const {
    if (app_.settings().native_owned) throw route_error(409, "native_auth_required");
  }

  // Begins a sign-in by replacing the current session with a fresh verifier. The verifier stays in
  // the bridge and its challenge goes into the authorize URL, so pkce_complete can later prove
  // that both steps came from here.
  Reply pkce_start(Request& q) {
    nlohmann::json b = q.json_object_body(true);
    refuse_when_native_owned();
    std::string device_name = "Quorlin Desktop";
    // A missing, null, empty, zero or false name keeps the default; a number such as 7 becomes the
    // text "7".
    if (auto it = b.find("device_name"); it != b.end() && truthy(*it)) device_name = as_text(*it);
    std::lock_guard guard(session_.lock);
    session_.clear();
    std::string verifier = pkce::new_verifier();
    session_.verifier = verifier;
    session_.verifier_created = app_.now();
    std::string challenge = pkce::challenge(verifier);
    ojson r{{"authorize_url", pkce::authorize_url(session_.gateway, challenge, device_name)},
            {"code_challenge", challenge}};
    return ok_reply(r);
  }

  // Trades the code for tokens using the verifier kept by pkce_start, so that route has to run
  // first.
  Reply pkce_complete(Request& q) {
    nlohmann::json b = q.json_object_body();
    refuse_when_native_owned();
    std::lock_guard guard(session_.lock);
    auto code = b.find("code");
    // An age equal to the lifetime still passes: a verifier made at 1000 works at 1300 but not at
    // 1301. Testing for the verifier first also guards the dereference below.
    bool usable = session_.verifier && app_.now() - session_.verifier_created <= kVerifierLifetime &&
                  code != b.end() && truthy(*code);
    if (!usable) throw route_error(400, "pkce_incomplete_or_expired");
    nlohmann::json reply = app_.token_request(
        "/auth/device/token", nlohmann::json{{"code", as_text(*code)}, {"code_verifier", *session_.verifier}});
    session_.accept_tokens(reply);
    ojson r{{"ok", true},
            {"account_id", text_or_null(session_.account_id)},
            {"device_id", text_or_null(session_.device_id)},
            {"gateway", session_.gateway}};
    return ok_reply(r);
  }

  // Confirms the present token with the gateway, marks the session connected and then delivers
  // what is queued.
  Reply connect(Request& q) {
    nlohmann::json b = q.json_object_body(true);
    std::lock_guard guard(session_.lock);
    if (auto ws = b.find("ws_url"); ws != b.end() && truthy(*ws))
      throw route_error(409, "remote_dispatch_requires_authorized_work_orders");
    std::string token = app_.access_token();
    auto reply = app_.gateway().request_gateway("GET", "/auth/session", std::nullopt, token);
    nlohmann::json identity;
    bool reached = static_cast<bool>(reply);
    if (reached && is_2xx(reply->status)) {
      auto parsed = parse_json(reply->body);
      // "Reached" means a usable answer: a 2xx body that does not parse counts as unreachable and
      // keeps the session, while a status outside 2xx counts as reached and fails the identity
      // check, which clears it.
      reached = parsed.has_value();
      if (parsed) identity = *parsed;
    }
    if (!reached) {
      session_.connected = false;
      session_.last_error = "gateway_unreachable";
      throw route_error(503, "gateway_unreachable");
    }
    bool confirmed = identity.is_object() && truthy(identity.value("authenticated", nlohmann::json())) &&
                     identity.value("subject", nlohmann::json()) == text_or_null(session_.account_id);
    if (!confirmed) {
      session_.clear();
      throw route_error(401, "device_authentication_required");
    }
    session_.connected = true;
    // Reset before the replay, because delivery may set a new error that must remain.
    session_.last_error.reset();
    int delivered = replay_outbox();
    // Read again after the replay: a failed delivery can have set connected back to false, even
    // though this route answers ok.
    ojson r{{"ok", true}, {"connected", session_.connected.load()}, {"replayed", delivered}};
    return ok_reply(r);
  }

  Reply disconnect() {
    refuse_when_native_owned();
    std::lock_guard guard(session_.lock);
    session_.clear();
    return ok_reply(ojson{{"ok", true}});
  }

  // Validates a write, stores it, then tries to send it at once. Storing comes first, so a failed
  // send still leaves the row to be listed and inspected.
  Reply queue_outbox(Request& q) {
    nlohmann::json b = q.json_object_body();
    std::string key = q.header("idempotency-key").value_or("");
    bool key_is_text = true;
    // The header wins; the body's key counts when the header is missing or empty. A body key such
    // as 12 is refused instead of being turned into text, and an empty result fails validation.
    if (key.empty()) {
      auto it = b.find("idempotency_key");
      if (it != b.end() && truthy(*it)) {
        key_is_text = it->is_string();
        if (key_is_text) key = it->get<std::string>();
      }
    }
    if (!key_is_text || !valid_idempotency_key(key)) throw route_error(400, "idempotency_required");

    std::string method = "POST";
    if (auto it = b.find("method"); it != b.end() && truthy(*it)) {
      method = as_text(*it);
      // Uppercases ASCII letters without the locale, so "patch" matches the list below and is
      // stored in the same form as "PATCH"; a repeat in the other case is then no conflict.
      for (char& c : method)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    std::string path;
    bool path_is_text = true;
    if (auto it = b.find("path"); it != b.end()) {
      path_is_text = it->is_string();
      if (path_is_text) path = it->get<std::string>();
    }
    bool method_ok = method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
    if (!method_ok || !path_is_text || !valid_outbox_path(path)) throw route_error(400, "invalid_outbox_operation");
    nlohmann::json body = b.contains("body") ? b["body"] : nlohmann::json();

    std::lock_guard guard(session_.lock);
    // Taken once, so the lookup after the replay uses the scope the row was stored under, whatever
    // delivery did to the session.
    store::Scope s = scope();
    auto queued = store_.enqueue(method, path, body, key, s);
    if (!queued) {
      // The store reports refusals by code; this one means the key already belongs to a different
      // method, path or body.
      if (queued.error() == store::kIdempotencyConflict) throw route_error(409, "idempotency_conflict");
      throw std::runtime_error("outbox store: " + queued.error());
    }
    // A repeat of a row that is still undelivered also triggers a delivery round; one already sent
    // does not.
    if (session_.connected && !queued->already_sent) {
      try {
        replay_outbox();
      } catch (const std::exception&) {
        // The write is queued; the next delivery takes it up.
      }
    }
    std::optional<store::OutboxItem> row;
    // The outcome is read back from the store, since the delivery count does not say which rows
    // went. If an earlier row stops the loop, this one is still found here as "queued"; if it is
    // absent, it was delivered.
    for (auto& item : must(store_.pending(s)))
      if (item.idempotency_key == key) row = std::move(item);
    ojson r = ojson::object();
    r["idempotency_key"] = queued->idempotency_key;
    r["replayed"] = queued->replayed;
    r["already_sent"] = queued->already_sent;
    r["state"] = row ? row->state : std::string("delivered");
    r["sent"] = !row.has_value();
    if (row && row->last_error) r["error"] = *row->last_error;
    return ok_reply(r);
  }

  Reply list_outbox() {
    std::lock_guard guard(session_.lock);
    ojson items = ojson::array();
    // Lists rejected, uncertain and unreadable rows as well, since what is selected is undelivered
    // rows of any state.
    for (const auto& item : must(store_.pending(scope()))) items.push_back(store::to_json(item));
    return ok_reply(ojson{{"items", items}});
  }

  Reply replay() {
    std::lock_guard guard(session_.lock);
    int delivered = replay_outbox();
    // Counted after the delivery round, under the same lock, so both numbers describe one moment.
    // Rows that delivery will not claim again still count as remaining.
    std::size_t remaining = must(store_.pending(scope())).size();
    return ok_reply(ojson{{"replayed", delivered}, {"remaining", remaining}});
  }

  BridgeApp& app_;
  BridgeSession& session_;
  store::Store store_;
};

}  // namespace

// Has to finish before requests are served: recovery treats each row marked as sending as cut off,
// which holds while no delivery is running.
std::shared_ptr<RouteHooks> register_session_routes(BridgeApp& app, std::optional<std::filesystem::path> folder) {
  if (!folder) {
    auto root = bridge::data_root(true);
    if (!root) throw std::runtime_error(root.error());
    folder = *root;
  }
  store::Store store(*folder);
  // Also the first use of the store, so a folder or database that cannot be opened stops the start
  // here and not at the first request.
  auto recovered = store.recover_interrupted();
  if (!recovered) throw std::runtime_error("outbox store: " + recovered.error());
  // Each handler holds the routes, so they live as long as the application's route table.
  auto routes = std::make_shared<SessionRoutes>(app, std::move(store));
  SessionRoutes::install(routes, app.http().routes());
  return routes->hooks;
}

}  // namespace vtr::routes
