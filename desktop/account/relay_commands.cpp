/*
 * Carries page requests to the gateway in three steps: prepare while holding the account, send
 * without holding it, then acquire it again to judge the reply. The session captured in the first
 * step travels with the request, so the last step can tell whether the account changed meanwhile.
 * Failing to get the account before the send gives a plain 503, and after it a reply saying the
 * request was sent but is unconfirmed. The command bodies at the end unpack arguments and hand
 * them to these relays or to the event hub.
 */
#include "desktop/account/relay_commands.hpp"

#include "desktop/account/bridge_push.hpp"
#include "desktop/account/events.hpp"

namespace vtr::account {
namespace {

using commands::Call;
using Json = nlohmann::json;

// Each holding step gets a new flag, passed to both run_holding and await_store, so the completion
// step does not start with a flag left over from the preparation.
std::shared_ptr<std::atomic<bool>> fresh_live() { return std::make_shared<std::atomic<bool>>(true); }

// Lenient by design of the loop: a missing or non-object argument gives an empty map, and entries
// whose value is not a string are dropped without an error.
HeaderMap header_map(const Json* given) {
  HeaderMap out;
  if (given && given->is_object())
    for (const auto& [k, v] : given->items())
      if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

}  // namespace

// Refusals and network failures come back as replies with a status; the error side of the result
// is used when the send step throws.
vtr::Result<auth::Reply, std::string> relay_api(const SharedAuth& shared,
                                                const std::shared_ptr<supervisor::Supervisor>& sup,
                                                ApiRequest request) {
  auto first = shared.acquire();
  if (!first) return auth::Reply::error(503, first.error());

  auto live = fresh_live();
  auto prepare = run_holding(std::move(*first), live, [sup, request = std::move(request)](AuthAccess& access) mutable {
    auto prepared = access->prepare_api(request.method, request.path, std::move(request.body), std::move(request.headers));
    // Runs while the account is still held and also when prepare_api refused, so the bridge
    // follows whatever state the preparation left. Without a supervisor there is no bridge to
    // update.
    if (sup) sync_auth_bridge(*access, *sup);
    access.release();
    return prepared;
  });
  auto prepared = await_store(shared, live, prepare);
  // Two layers: the outer error means the account step itself could not be finished, the inner one
  // is the account's own refusal and is passed on as it is.
  if (!prepared) return auth::Reply::error(503, prepared.error());
  if (!*prepared) return std::move(prepared->error());

  // Shared because both the send and the completion step need it: the first for the token and
  // path, the second for the captured identity.
  auto call = std::make_shared<PreparedApi>(std::move(**prepared));
  auto send = run_blocking([call]() -> SendOutcome {
    // A HEAD carries no body: the client would refuse one, and that is no lost request.
    std::optional<Json> body = call->method == "HEAD" ? std::nullopt : call->body;
    return call->http->send(call->identity.gateway, call->method, call->path, call->identity.access_token, body,
                            call->headers);
  });
  // A starting value so that the variable outlives the try block; it is not read, since a throw
  // returns from the function.
  SendOutcome outcome = vtr::err(NetworkError{});
  try {
    outcome = send.get();
  } catch (...) {
    // An exception ends the call here, so complete_api is not run and the account status stays as
    // it was.
    return vtr::err(std::string(kTransportUnavailable));
  }

  auto second = shared.acquire_patient();
  // The send has been tried by now and may have changed something at the gateway, so the outcome
  // is dropped in favour of a reply that warns against repeating it.
  if (!second) return auth::Reply::sent_unconfirmed(second.error());
  live = fresh_live();
  auto complete = run_holding(std::move(*second), live,
                              [sup, call, outcome = std::move(outcome)](AuthAccess& access) mutable {
                                // complete_api may end the session, so the bridge is synchronised
                                // after it and before the account is released.
                                auth::Reply reply = access->complete_api(*call, std::move(outcome));
                                if (sup) sync_auth_bridge(*access, *sup);
                                access.release();
                                return reply;
                              });
  auto completed = await_store(shared, live, complete);
  if (!completed) return auth::Reply::sent_unconfirmed(completed.error());
  return std::move(*completed);
}

// The raw counterpart of relay_api, with the same three steps. It judges the reply here and not
// through complete_api, so a network failure does not set the account offline in this function,
// and a reply for the same account is otherwise passed on unchanged.
vtr::Result<transport::RawReply, std::string> relay_http(const SharedAuth& shared,
                                                         const std::shared_ptr<supervisor::Supervisor>& sup,
                                                         std::string method, std::string path, HeaderMap headers,
                                                         std::optional<transport::Body> body) {
  using transport::RawReply;
  using Ready = std::pair<transport::Prepared, RequestIdentity>;
  auto first = shared.acquire();
  if (!first) return RawReply::error(503, first.error());

  auto live = fresh_live();
  auto prepare = run_holding(std::move(*first), live,
                             [sup, method = std::move(method), path = std::move(path), headers = std::move(headers),
                              body = std::move(body)](AuthAccess& access) mutable -> vtr::Result<Ready, RawReply> {
                               // The request is checked first, so one that is refused returns
                               // before request_identity is called or the bridge is synchronised.
                               auto prepared = transport::prepare(method, path, std::move(headers), body);
                               if (!prepared) return vtr::err(std::move(prepared.error()));
                               auto identity = access->request_identity();
                               if (sup) sync_auth_bridge(*access, *sup);
                               access.release();
                               if (!identity) {
                                 // The account refuses with a JSON reply, while this relay answers
                                 // with a RawReply, so the code is lifted out and the status kept.
                                 // For example, a 401 whose data has no string code becomes a 401
                                 // with "authentication_required".
                                 const Json& d = identity.error().data;
                                 const Json* code = d.is_object() && d.contains("error") && d["error"].is_object() &&
                                                            d["error"].contains("code") && d["error"]["code"].is_string()
                                                        ? &d["error"]["code"]
                                                        : nullptr;
                                 return vtr::err(RawReply::error(identity.error().status,
                                                                 code ? code->get<std::string>() : "authentication_required"));
                               }
                               return Ready{std::move(*prepared), std::move(*identity)};
                             });
  auto prepared = await_store(shared, live, prepare);
  if (!prepared) return RawReply::error(503, prepared.error());
  if (!*prepared) return std::move(prepared->error());

  // Holds the prepared request and the identity together, for the send and for the comparison
  // after it.
  auto ready = std::make_shared<Ready>(std::move(**prepared));
  auto send = run_blocking([ready] { return transport::send(ready->second, ready->first); });
  RawReply reply;
  try {
    reply = send.get();
  } catch (...) {
    return vtr::err(std::string(kTransportUnavailable));
  }

  auto second = shared.acquire_patient();
  if (!second) return RawReply::sent_unconfirmed(second.error());
  live = fresh_live();
  auto complete = run_holding(std::move(*second), live,
                              [sup, ready, reply = std::move(reply)](AuthAccess& access) mutable -> RawReply {
                                const RequestIdentity& identity = ready->second;
                                // The reply is discarded when the account has changed, so data
                                // fetched for one account does not reach a page that now shows
                                // another.
                                if (!access->matches_identity(identity))
                                  return RawReply::error(401, "account_changed_during_request");
                                if (reply.status == 401) {
                                  const auto& session = access->record().session;
                                  // As in complete_api, the session ends only if it still holds
                                  // the refused token. The reply from disable is dropped because
                                  // the page gets the gateway's own 401.
                                  if (session && session->access_token == identity.access_token)
                                    (void)access->disable("reauth_required", "device_revoked_or_expired");
                                  if (sup) sync_auth_bridge(*access, *sup);
                                }
                                access.release();
                                // A captured variable is not moved implicitly on return; without
                                // the move the whole reply would be copied.
                                return std::move(reply);
                              });
  auto completed = await_store(shared, live, complete);
  if (!completed) return RawReply::sent_unconfirmed(completed.error());
  return std::move(*completed);
}

vtr::Result<auth::Reply, std::string> desktop_api_request(const Call& call, ApiRequest request) {
  return relay_api(call.account(), call.supervisor_handle(), std::move(request));
}

void add_relay_bodies(commands::Dispatcher& d, const std::shared_ptr<events::Hub>& events) {
  d.set_body("desktop_api_request", [](const Call& call) -> webview::CommandResult {
    ApiRequest request{call.args.string("method"), call.args.string("path"), std::nullopt,
                       header_map(call.args.get("headers"))};
    if (const Json* body = call.args.get("body")) request.body = *body;
    auto reply = desktop_api_request(call, std::move(request));
    if (!reply) return vtr::err(reply.error());
    return reply->to_json();
  });

  // The stream bodies capture the shared pointer by value, which keeps the hub alive for as long
  // as they are registered.
  d.set_body(
      "desktop_events_subscribe",
      [events](const Call& call) -> webview::CommandResult {
        auto subscribed = events->subscribe(call.app, call.account_handle(), call.args.string("id"),
                                            call.args.string("path"), call.args.optional_string("lastEventId"));
        if (!subscribed) return vtr::err(subscribed.error());
        return Json(nullptr);
      },
      events::kStreamUnavailable);
  d.set_body("desktop_events_unsubscribe", [events](const Call& call) -> webview::CommandResult {
    events->unsubscribe(call.args.string("id"));
    return Json(nullptr);
  });

  // The body is read before the gate: a malformed call is refused as its arguments.
  d.set_body("desktop_http_request", [](const Call& call) -> webview::CommandResult {
    const std::string& name = call.inv.command;
    // Repeated keys are looked for in the raw text, since a parsed object holds one value per key.
    // A parse error that names no key is not refused at this point.
    if (!call.inv.args_text.empty()) {
      auto unique = transport::parse_unique_keys(call.inv.args_text);
      if (!unique && !unique.error().second.empty())
        return vtr::err(webview::invalid_args(name, unique.error().first,
                                              "duplicate field `" + unique.error().second + "`"));
    }
    std::optional<transport::Body> body;
    if (const Json* given = call.args.get("body")) {
      auto read = transport::read_body(*given);
      if (!read) return vtr::err(webview::invalid_args(name, "body", read.error()));
      body = std::move(*read);
    }
    // Comes before relay_http, so a window that fails the gate causes no account step and no
    // request.
    if (auto gate = commands::account_gate(call); !gate) return vtr::err(gate.error());
    auto reply = relay_http(call.account(), call.supervisor_handle(), call.args.string("method"),
                            call.args.string("path"), header_map(call.args.get("headers")), std::move(body));
    if (!reply) return vtr::err(reply.error());
    return reply->to_json();
  });
}

}  // namespace vtr::account
