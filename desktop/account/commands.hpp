#pragma once
// The page-facing account: the account commands and their blocking step, the reconnect after
// start, one thread per sign-in link, the console passphrase and retry commands.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result/result.hpp"
#include "desktop/account/events.hpp"
#include "desktop/account/native_auth.hpp"
#include "desktop/commands/app_state.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/handover/handover.hpp"
#include "desktop/supervisor/supervisor.hpp"
#include "platform/webview/app.hpp"

namespace vtr::account {

inline constexpr const char* kAuthEvent = "quorlin-native-auth";
inline constexpr const char* kBrowserFailedMessage =
    "The browser could not open. Copy the sign-in link and open it in your browser.";
inline constexpr const char* kCallbackRejectedMessage = "Authorization callback was rejected. Start a new connection from this app.";
inline constexpr const char* kCallbackSecurePendingMessage =
    "Authorization callback could not be accepted while secure access is pending. Finish the macOS prompt, then "
    "restart browser sign-in.";
inline constexpr const char* kCallbackBusyMessage =
    "Authorization callback could not be accepted while another account request is finishing. Wait for it to "
    "complete, then restart browser sign-in.";
// How long the opener may take to hand the sign-in page to the browser.
inline constexpr std::chrono::milliseconds kBrowserOpenWait{3000};

// What an account step works with besides the account.
struct AuthStepContext {
  std::shared_ptr<commands::EventStreams> hub;
  std::shared_ptr<supervisor::Supervisor> supervisor;
  std::function<vtr::Status(const std::string& url)> open_browser;
};

// A status, or the text a command rejects with.
using AuthOutcome = vtr::Result<auth::Status, std::string>;

// The blocking step of the account commands: "start", "prepare_link", "sign_out" or any other
// action as a reconnect. It owns the access for its whole run and releases it before answering.
AuthOutcome native_auth_step(AuthAccess access, const std::shared_ptr<std::atomic<bool>>& live,
                             const std::string& action, const std::optional<std::string>& expected_subject,
                             const AuthStepContext& context);

// The account commands' common half: waits its turn for the account, runs the step on the
// blocking pool and waits for it; while the step waits on a keyring prompt, or when the account
// cannot be had, it answers the status of that moment instead.
AuthOutcome native_auth_action(const SharedAuth& auth, const std::string& action,
                               const std::optional<std::string>& expected_subject, AuthStepContext context);

// Once the runtime roles have started: reconnects the saved account when the lock is free.
void reconnect_auth(const std::shared_ptr<SharedAuth>& auth, const std::shared_ptr<supervisor::Supervisor>& sup);

// One sign-in link: accepted only when the account lock is free at once; the outcome goes to
// every window, and `main` comes forward either way.
void accept_auth_callback(const std::string& url, const webview::App& app, const std::shared_ptr<SharedAuth>& auth,
                          const std::shared_ptr<supervisor::Supervisor>& sup);

// In builds with test hooks, throws when VELTRANE_TEST_FAIL_STEP (names separated by commas)
// lists `step`, so black-box tests can make a blocking step fail; otherwise does nothing.
void maybe_fail(const std::string& step);

// Bodies of the account, passphrase and console-retry commands; a sign-out stops `events`, and
// a retry hands `main` over with `handover`.
void add_account_bodies(commands::Dispatcher& dispatcher, const std::shared_ptr<events::Hub>& events,
                        const handover::SharedHooks& handover);

// Every body of the module: the account's, the relays' and the work orders'.
void add_bodies(commands::Dispatcher& dispatcher, const std::shared_ptr<events::Hub>& events,
                const handover::SharedHooks& handover);

}  // namespace vtr::account
