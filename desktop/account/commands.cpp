/*
 * Turns page commands, sign-in links and the reconnect after start into work on the one shared
 * account. An account command acquires the access, moves it into a step on the blocking pool and
 * waits; the step changes the account, syncs the bridge and lets go of the access, and its status
 * becomes the JSON answer. Sign-in links and the reconnect instead try the lock once and work on
 * the calling thread. The console retry also uses the pool, while the passphrase bodies call their
 * functions directly.
 */
#include "desktop/account/commands.hpp"

#include <cstdlib>
#include <stdexcept>

#include "desktop/account/blocking_pool.hpp"
#include "desktop/account/bridge_push.hpp"
#include "desktop/account/passphrase.hpp"
#include "desktop/account/order_commands.hpp"
#include "desktop/account/relay_commands.hpp"
#include "desktop/commands/windows.hpp"
#include "desktop/handover/handover.hpp"
#include "desktop/console_connection/probe.hpp"

namespace vtr::account {
namespace {

using commands::Call;
using Json = nlohmann::json;

// {"error":{"message":"Busy"}} gives "Busy", while {"error":"Busy"} gives the fixed text. Each
// contains() check must come before its lookup, because operator[] on a const json with a missing
// key is undefined behaviour.
std::string start_refusal(const auth::Reply& reply) {
  const Json& d = reply.data;
  if (d.is_object() && d.contains("error") && d["error"].is_object() && d["error"].contains("message") &&
      d["error"]["message"].is_string())
    return d["error"]["message"].get<std::string>();
  return "Device connection failed";
}

// Holds shared pointers and its own copy of the app, not the Call, since the step may still be
// running after the command has answered.
AuthStepContext context_of(const Call& call, const std::shared_ptr<events::Hub>& events) {
  AuthStepContext c;
  c.hub = events;
  c.supervisor = call.supervisor_handle();
  webview::App app = call.app;
  c.open_browser = [app](const std::string& url) { return app.open_url(url, kBrowserOpenWait); };
  return c;
}

webview::CommandResult answer(const AuthOutcome& outcome) {
  if (!outcome) return vtr::err(outcome.error());
  return auth::to_json(*outcome);
}

webview::CommandResult action_body(const Call& call, const std::shared_ptr<events::Hub>& events,
                                   const std::string& action, const std::optional<std::string>& expected) {
  return answer(native_auth_action(call.account(), action, expected, context_of(call, events)));
}

}  // namespace

#ifdef VELTRANE_TEST_HOOKS
void maybe_fail(const std::string& step) {
  const char* list = std::getenv("VELTRANE_TEST_FAIL_STEP");
  if (!list) return;
  // Commas around both sides make only whole names match: "sign_out,start" becomes
  // ",sign_out,start,", which contains ",start," but not ",sign,".
  std::string names = std::string(",") + list + ",";
  if (names.find("," + step + ",") != std::string::npos) throw std::runtime_error("test hook: failing step " + step);
}
#else
void maybe_fail(const std::string&) {}
#endif

AuthOutcome native_auth_step(AuthAccess given, const std::shared_ptr<std::atomic<bool>>& live,
                             const std::string& action, const std::optional<std::string>& expected_subject,
                             const AuthStepContext& context) {
  AuthAccess access = std::move(given);
  // The flag starts false in native_auth_action and turns true here, once the step is running;
  // await_store is given the same flag.
  if (live) {
    *live = true;
    access.attach_live(live);
  }
  // Comes after the access is taken, so a forced failure unwinds through it and reaches the waiter
  // through the future.
  maybe_fail(action);
  NativeAuth& auth = *access;
  std::optional<std::string> refusal;
  if (action == "start" || action == "prepare_link") {
    auto started = auth.start(expected_subject);
    if (!started) {
      // Kept rather than returned at once, so that the bridge sync and the release below still
      // happen after a refused start.
      refusal = start_refusal(started.error());
    } else if (action == "start") {
      bool opened = context.open_browser && context.open_browser(*started).ok();
      // A browser that does not open, or a missing opener, is no refusal: the sign-in goes on and
      // the command answers a status that carries this message.
      if (!opened) auth.state("authorizing", kBrowserFailedMessage);
    }
  } else if (action == "sign_out") {
    // Streams stop before the session is touched, and the bridge lets go of it before the
    // gateway is asked to revoke it.
    if (context.hub) context.hub->stop_all();
    (void)auth.prepare_sign_out();
    // This sync has to sit between the two sign-out calls; the one after the branches would reach
    // the bridge only after the revocation.
    if (context.supervisor) sync_auth_bridge(auth, *context.supervisor);
    (void)auth.sign_out();
  } else {
    (void)auth.reconnect(expected_subject);
  }
  // Reached by each action, refused starts included; it sends nothing if the bridge is already in
  // step.
  if (context.supervisor) sync_auth_bridge(auth, *context.supervisor);
  // Copied out while the access is held, because auth is a reference reached through it.
  auth::Status status = auth.status();
  access.release();
  if (refusal) return vtr::err(*refusal);
  return status;
}

AuthOutcome native_auth_action(const SharedAuth& shared, const std::string& action,
                               const std::optional<std::string>& expected_subject, AuthStepContext context) {
  auto acquired = shared.acquire();
  if (!acquired) return shared.status();
  auto live = std::make_shared<std::atomic<bool>>(false);
  // The access moves into the step's own frame, so a failure there unwinds through it.
  auto holder = std::make_shared<std::optional<AuthAccess>>(std::move(*acquired));
  // Captures copies and shared pointers only, so the step can finish on the pool after this
  // function has returned.
  auto step = run_blocking([holder, live, action, expected_subject, context]() -> AuthOutcome {
    AuthAccess access = std::move(**holder);
    // Moving out of an optional leaves it engaged with a moved-from access; reset empties the slot
    // that the closure and the caller share.
    holder->reset();
    return native_auth_step(std::move(access), live, action, expected_subject, context);
  });
  auto waited = await_store(shared, live, step);
  if (!waited) {
    // A pending keyring prompt is not a failure: the current status is answered and the step keeps
    // running, since dropping its future does not wait. Other errors reject the command.
    if (waited.error() == kSecureStorePending) return shared.status();
    return vtr::err(waited.error());
  }
  return std::move(*waited);
}

void reconnect_auth(const std::shared_ptr<SharedAuth>& auth, const std::shared_ptr<supervisor::Supervisor>& sup) {
  auto access = auth->try_lock();
  if (!access) return;
  (void)(*access)->reconnect(std::nullopt);
  // Runs whatever the reconnect returned, and before the release, because the sync needs the
  // account lock held.
  sync_auth_bridge(**access, *sup);
  access->release();
}

void accept_auth_callback(const std::string& url, const webview::App& app, const std::shared_ptr<SharedAuth>& auth,
                          const std::shared_ptr<supervisor::Supervisor>& sup) {
  auth::Status status;
  if (auto access = auth->try_lock()) {
    auto accepted = (*access)->callback(url);
    sync_auth_bridge(**access, *sup);
    status = (*access)->status();
    // The generic text only fills a gap; an error the account already reports for the callback is
    // kept.
    if (!accepted && !status.error) status.error = kCallbackRejectedMessage;
    access->release();
  } else {
    status = auth->status();
    // Changes only this local copy, which goes out with the event; the account itself is not
    // touched.
    status.error = status.state == kSecureStorePending ? kCallbackSecurePendingMessage : kCallbackBusyMessage;
  }
  (void)app.emit(kAuthEvent, auth::to_json(status));
  commands::bring_main_forward(app);
}

void add_account_bodies(commands::Dispatcher& d, const std::shared_ptr<events::Hub>& events,
                        const handover::SharedHooks& handover) {
  d.set_body("desktop_auth_status", [](const Call& call) -> webview::CommandResult {
    return auth::to_json(call.account().status());
  });
  d.set_body("desktop_auth_start", [events](const Call& call) -> webview::CommandResult {
    // An absent openBrowser counts as true; false prepares the link without opening it.
    auto open = call.args.optional_bool("openBrowser");
    return action_body(call, events, open.value_or(true) ? "start" : "prepare_link",
                       call.args.optional_string("expectedSubject"));
  });
  d.set_body("desktop_auth_reconnect", [events](const Call& call) -> webview::CommandResult {
    return action_body(call, events, "reconnect", call.args.optional_string("expectedSubject"));
  });
  d.set_body("desktop_auth_sign_out", [events](const Call& call) -> webview::CommandResult {
    return action_body(call, events, "sign_out", std::nullopt);
  });

  d.set_body("load_passphrase", [](const Call&) -> webview::CommandResult {
    auto loaded = load_passphrase();
    if (!loaded) return vtr::err(loaded.error());
    // No stored passphrase answers null, which the page can tell apart from a failed load, as that
    // rejects.
    return *loaded ? Json(**loaded) : Json(nullptr);
  });
  d.set_body("store_passphrase", [](const Call& call) -> webview::CommandResult {
    if (auto saved = store_passphrase(call.args.string("passphrase")); !saved) return vtr::err(saved.error());
    return Json(nullptr);
  });
  d.set_body("clear_passphrase", [](const Call&) -> webview::CommandResult {
    if (auto cleared = clear_passphrase(); !cleared) return vtr::err(cleared.error());
    return Json(nullptr);
  });

  d.set_body("desktop_retry_console", [handover](const Call& call) -> webview::CommandResult {
    auto step = run_blocking([app = call.app, sup = call.supervisor_handle(), handover] {
      maybe_fail("retry_console");
      return handover::retry_console(app, *sup, handover);
    });
    try {
      // get() blocks until the retry ends and rethrows what it threw, a broken promise included;
      // the page sees one fixed text for all of these.
      return console_connection::to_json(step.get());
    } catch (...) {
      return vtr::err(std::string("connection_retry_failed"));
    }
  });
}

void add_bodies(commands::Dispatcher& d, const std::shared_ptr<events::Hub>& events,
                const handover::SharedHooks& handover) {
  add_account_bodies(d, events, handover);
  add_relay_bodies(d, events);
  add_order_bodies(d);
}

}  // namespace vtr::account
