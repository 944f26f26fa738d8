// Device sign-in through the built desktop: the real bridge runtime, a fake gateway, a fake
// opener, the item store in a folder, sign-in links as second launches and run events.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/codec/codec.hpp"
#include "common/crypto/crypto.hpp"
#include "common/http/http.hpp"
#include "common/process/process.hpp"
#include "common/url/url.hpp"
#include "desktop/account/vault.hpp"
#include "tests/drivers/desktop_launcher.hpp"
#include "tests/drivers/driver_client.hpp"
#include "tests/fakes/gateway/fake_gateway.hpp"
#include "tests/fakes/http/fake_server.hpp"
#include "tests/fakes/tools/fake_tools.hpp"
#include "tests/runtime/bridge/raw_client.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webview::driver::Client;
using webview::driver::Json;
using vtr::fakes::FakeGateway;

// A loopback port on which nothing is expected to listen, so the console counts as down unless a
// test gives another origin through extra_env_.
constexpr const char* kConsoleDown = "http://127.0.0.1:1";
const std::string kCode = "code_0123456789abcdef";

using vtr::test::read_file;

// Generous: the bridge, the gateway and second launches are real processes on a machine that
// may be loaded; the wait ends as soon as the state holds.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  return vtr::test::wait_until(done, limit, 20ms);
}

// Gives the first value with that name, or an empty string when the address cannot be parsed, has
// no query or lacks the name. Callers compare or reuse the result, so a missing value shows up as
// a failed expectation later.
std::string query_value(const std::string& url, const std::string& name) {
  auto u = vtr::url::parse(url);
  if (!u || !u->query) return "";
  for (auto& [k, v] : vtr::url::form_parse(*u->query))
    if (k == name) return v;
  return "";
}

// The refresh token is derived from the access token, so at_1 comes with rt_at_1 and two sessions
// in one test stay distinct.
Json token_reply(const std::string& access, const std::string& subject, const std::string& device) {
  return {{"access_token", access}, {"refresh_token", "rt_" + access}, {"expires_in", 3600},
          {"device_id", device},    {"subject", subject}};
}

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_.add("xdg-open");
    bin_.add("xdg-mime");
    gw_.accept_token("at_1", {"usr_1", "dev_1"});
    // This runs on the fake server's side while the desktop waits for its token, which makes it
    // the place to see what the item store holds at that moment. The test body reads both fields
    // later, so they are written under mu_. A test can replace the handler by registering the same
    // method and path again.
    gw_.server().on("POST", "/auth/device/token", [this](const vtr::fakes::RecordedRequest& req) {
      std::lock_guard lock(mu_);
      item_at_token_ = read_file(item_path());
      token_body_ = req.body;
      return vtr::fakes::json_reply(200, token_reply("at_1", "usr_1", "dev_1"));
    });
    gw_.server().on("POST", "/auth/device/revoke", vtr::fakes::json_reply(200, Json::object()));
  }

  void TearDown() override {
    // client_ points into desk_, so it is cleared before the desktop goes.
    client_ = nullptr;
    desk_.stop();
  }

  fs::path item_path() const {
    // The file name joins the service, an @ and an account name derived from the gateway's origin
    // by the desktop's own function. It has to match the store's naming, or the tests that write
    // or look for the item would miss it.
    return desk_.vault() /
           ("com.quorlin.desktop.device-auth.v1@" + vtr::account::keychain_account(gw_.origin()) + ".item");
  }

  // Used for the first launch and for second launches alike, so both get the same environment and
  // the second one can find the first. extra_env_ is applied last and may replace a value set
  // here, such as VTR_TOOL_DIR; a test fills it before launch().
  vtr::process::Command command(const std::vector<std::string>& args = {}) {
    auto cmd = desk_.command(args);
    cmd.set_env("VELTRANE_TEST_GATEWAY_ORIGIN", gw_.origin()).set_env("VTR_TOOL_DIR", bin_.dir());
    for (auto& [k, v] : extra_env_) cmd.set_env(k, v);
    return cmd;
  }

  // Starts the desktop and waits until its bridge answers.
  void launch() {
    desk_.launch(command());
    // A failed ASSERT inside the launcher returns from the launcher only. Without this check the
    // lines below would use a desktop that did not start.
    ASSERT_FALSE(HasFatalFailure());
    client_ = &desk_.client();
    ASSERT_TRUE(wait_until([&] { return invoke("backend_ready").value == true; })) << "the bridge did not start";
    // The reconnect after start announces its outcome as it lets the account go; links sent
    // before that could find the account taken.
    ASSERT_TRUE(wait_until([&] {
      // secure_store_pending is skipped because it is an interim state: the account is still busy
      // then, and the outcome is announced later.
      for (const auto& e : auth_events())
        if (e["window"] == "main" && e["payload"]["state"] != "secure_store_pending") return true;
      return false;
    })) << "no reconnect after start";
  }

  // The account commands reach the keyring, the gateway and the bridge before they answer.
  webview::driver::Answer invoke(const std::string& cmd, Json args = Json::object(), const std::string& win = "main",
                                 std::optional<std::string> url = std::nullopt) {
    // The 60 s exceed the usual 30 s wait because of what these commands do on the way. If the
    // request itself fails, the failure is recorded and an empty Answer comes back, so callers can
    // go on reading fields.
    auto a = client_->invoke(win, cmd, std::move(args), std::move(url), 60s);
    EXPECT_TRUE(a) << a.error();
    return a ? *a : webview::driver::Answer{};
  }

  // Account events since `since`, one per window.
  std::vector<Json> auth_events(std::uint64_t since = 0) {
    std::vector<Json> out;
    auto ev = client_->events(since);
    // A failed read counts as no events. Callers that wait ask again on the next try.
    if (!ev) return out;
    for (const auto& e : *ev)
      if (e["event"] == "quorlin-native-auth") out.push_back(e);
    return out;
  }
  // Taken as a mark before a step that causes events; passing it as `since` leaves out what was
  // announced earlier. Without events it is 0, the value that asks for the whole list.
  std::uint64_t last_seq() {
    auto ev = client_->events(0);
    return ev && !ev->empty() ? ev->back()["seq"].get<std::uint64_t>() : 0;
  }
  // The newest account payload sent to `main` after `since` whose state is `state`.
  std::optional<Json> wait_auth_event(const std::string& state, std::uint64_t since = 0,
                                      std::chrono::milliseconds limit = 30s) {
    std::optional<Json> found;
    // One change is sent to several windows, so the filter on main keeps a single copy. The loop
    // does not stop at the first match, which is how the newest one wins. An empty result means
    // that the limit passed.
    wait_until([&] {
      for (const auto& e : auth_events(since))
        if (e["window"] == "main" && e["payload"]["state"] == state) found = e;
      return found.has_value();
    }, limit);
    return found;
  }

  // A whole second program (on gtk with its display connection) starts before it hands over.
  static bool handed_over(vtr::process::Child& second) {
    // Three things have to hold: the wait itself worked, the process ended before the deadline,
    // and it ended with success.
    auto st = second.wait_for(vtr::process::Clock::now() + 60s);
    return st && *st && (*st)->success();
  }

  // The port is asked of the desktop instead of being fixed here, and the first role listed is
  // taken to be the bridge. Without a role the address is empty.
  std::string bridge_health_url() {
    auto roles = invoke("backend_status").value;
    if (!roles.is_array() || roles.empty()) return "";
    return "http://127.0.0.1:" + std::to_string(roles[0]["port"].get<int>()) + "/health";
  }

  // The bridge's own view of the session.
  Json bridge_health() {
    vtr::http::Request req;
    req.url = bridge_health_url();
    req.timeout = 10s;
    // Goes straight to the bridge, so the result does not depend on what the desktop believes. A
    // failed request or another status gives a null value, and the last argument of parse turns
    // off exceptions for a malformed body.
    auto got = vtr::http::Client().send(req);
    if (!got || got->status != 200) return Json();
    return Json::parse(got->body, nullptr, false);
  }

  std::size_t requests_to(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : gw_.requests()) n += r.method == method && r.path == path;
    return n;
  }

  // Starts sign-in and hands its link back as the browser would, through a second launch.
  Json sign_in() {
    // The state in the login link ties the callback to this sign-in, so it is taken from the
    // answer and put into the link of the second launch.
    auto started = invoke("desktop_auth_start");
    EXPECT_TRUE(started.resolved) << started.error;
    const std::string state = query_value(started.value.value("login_url", ""), "state");
    auto second = vtr::process::spawn(command({"quorlin://auth/callback?code=" + kCode + "&state=" + state}));
    EXPECT_TRUE(second) << second.error();
    if (second) {
      EXPECT_TRUE(handed_over(*second)) << "the second launch did not hand over";
    }
    // This looks through the events from the start of the desktop. After an earlier sign-in in the
    // same test it would find the old event, so a further sign-in needs its own mark from
    // last_seq().
    auto connected = wait_auth_event("connected");
    EXPECT_TRUE(connected) << "no connected status";
    return connected ? (*connected)["payload"] : Json();
  }

  // Ready only once the bridge answers, however slowly it starts.
  vtr::test::DesktopLauncher desk_{{.prefix = "vtr-signin-e2e", .bridge = vtr::test::Bridge::runtime,
                                    .health_limit = std::chrono::milliseconds(30000), .console = kConsoleDown,
                                    .own_checkout = true}};
  // Built from desk_, so it has to be declared after it.
  fs::path dir_ = desk_.dir();
  vtr::fakes::FakeBin bin_;
  FakeGateway gw_;
  std::vector<std::pair<std::string, std::string>> extra_env_;
  Client* client_ = nullptr;
  // Guards item_at_token_ and token_body_, which the gateway's handler writes and the test body
  // reads.
  std::mutex mu_;
  std::string item_at_token_, token_body_;
};

TEST_F(SignIn, BrowserSignInEndsConnectedInEveryWindowAndAtTheBridge) {
  launch();
  auto started = invoke("desktop_auth_start");
  ASSERT_TRUE(started.resolved) << started.error;
  const std::string login = started.value.value("login_url", "");
  const std::string prefix = gw_.origin() + "/auth/device/approve?code_challenge=";
  ASSERT_EQ(login.rfind(prefix, 0), 0u) << login;
  const std::string challenge = query_value(login, "code_challenge"), state = query_value(login, "state");
  // The whole address is compared, which fixes the order of the parameters and the encoding of the
  // device name, where spaces become plus signs. Challenge and state are new values, so they are
  // taken from the address itself.
  EXPECT_EQ(login, prefix + challenge + "&state=" + state + "&device_name=Quorlin+for+Mac&platform=macos");
  // Compared as raw text and not as parsed JSON, because that also covers the order of the fields
  // and the ones that are null.
  EXPECT_EQ(started.value_json, R"({"login_url":")" + login +
                                    R"(","state":"authorizing","subject":null,"device_id":null,"error":null,)"
                                    R"("persisted":true,"bridge_connected":false})");
  auto opened = bin_.calls("xdg-open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["argv"][1], login);

  (void)client_->close("main");  // hidden, to see it come forward again
  // The mark is taken before the second launch, so the events checked below can only come from the
  // callback.
  const std::uint64_t before = last_seq();
  auto second = vtr::process::spawn(command({"quorlin://auth/callback?code=" + kCode + "&state=" + state}));
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(handed_over(*second));

  auto connected = wait_auth_event("connected", before);
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["payload_json"],
            R"({"state":"connected","subject":"usr_1","device_id":"dev_1","error":null,"persisted":true,)"
            R"("bridge_connected":true})");
  // The same status has to reach the three windows, not just the one that asked for the sign-in.
  for (const char* w : {"main", "setup", "coach"}) {
    bool seen = false;
    for (const auto& e : auth_events(before)) seen = seen || (e["window"] == w && e["payload"]["state"] == "connected");
    EXPECT_TRUE(seen) << w;
  }
  {
    std::lock_guard lock(mu_);
    // The authorization was spent in the item before the code went out: with nothing else
    // in the record, the item itself is gone.
    EXPECT_EQ(item_at_token_, "");
    auto body = Json::parse(token_body_);
    EXPECT_EQ(body["code"], kCode);
    // The challenge went out with the login link and the verifier follows with the code. The first
    // has to be the base64url form of the SHA-256 of the second, as PKCE defines it; otherwise a
    // real gateway would refuse the exchange.
    EXPECT_EQ(vtr::codec::base64url_encode(vtr::crypto::sha256(body["code_verifier"].get<std::string>())), challenge);
  }
  // Main was closed above, so it can only be visible and focused here because the second launch
  // brought it forward.
  auto main = client_->window_when("main", "focused", true, 30s);
  ASSERT_TRUE(main);
  EXPECT_EQ((*main)["visible"], true);
  EXPECT_EQ((*main)["focused"], true);
  EXPECT_EQ(bridge_health().value("connected", false), true);
}

TEST_F(SignIn, TheOpenerDecidesWhetherTheBrowserOpened) {
  launch();
  // With openBrowser false the link is still made and returned, but the opener is left alone. The
  // last check of this test relies on that: call 0 is then the one made by the second start.
  auto quiet = invoke("desktop_auth_start", {{"openBrowser", false}});
  ASSERT_TRUE(quiet.resolved) << quiet.error;
  EXPECT_EQ(quiet.value["state"], "authorizing");
  EXPECT_TRUE(quiet.value.contains("login_url"));
  EXPECT_TRUE(bin_.calls("xdg-open").empty());

  // Exit status 1 makes the opener report failure. The sign-in stays open and the answer carries
  // both the error and the link, so that it can be completed by hand.
  bin_.set_state("xdg-open", {{"exit_code", 1}});
  auto failed = invoke("desktop_auth_start", {{"openBrowser", true}});
  ASSERT_TRUE(failed.resolved) << failed.error;
  EXPECT_EQ(failed.value["state"], "authorizing");
  EXPECT_EQ(failed.value["error"], "The browser could not open. Copy the sign-in link and open it in your browser.");
  EXPECT_EQ(failed.value["login_url"].get<std::string>(), bin_.calls("xdg-open").at(0)["argv"][1]);
}

TEST_F(SignIn, RefusedCallbacksSpendNothingAndTheRightOneStillWorks) {
  launch();
  auto started = invoke("desktop_auth_start", {{"openBrowser", false}});
  const std::string state = query_value(started.value["login_url"], "state");
  std::string off = state;
  // Changes the last character and keeps the length: an a becomes b, anything else becomes a. The
  // result differs from the real state whatever that ends in.
  off.back() = off.back() == 'a' ? 'b' : 'a';
  const std::string good = "quorlin://auth/callback?code=" + kCode + "&state=" + state;
  // Each link breaks one rule: an additional parameter, the code given twice, a port in the
  // address, another host, and a state that differs in one character. The rest of each link is
  // valid, so the refusal can only come from that one point.
  const std::vector<std::string> refused = {
      good + "&extra=1",
      "quorlin://auth/callback?code=" + kCode + "&code=" + kCode + "&state=" + state,
      "quorlin://auth:7/callback?code=" + kCode + "&state=" + state,
      "quorlin://other/callback?code=" + kCode + "&state=" + state,
      "quorlin://auth/callback?code=" + kCode + "&state=" + off,
  };
  for (const auto& link : refused) {
    // The five refusals announce the same state and text, so without a fresh mark the event of the
    // previous link would satisfy the wait for this one.
    const std::uint64_t before = last_seq();
    ASSERT_TRUE(client_->run_event("opened", {{"urls", {link}}}));
    auto ev = wait_auth_event("authorizing", before);
    ASSERT_TRUE(ev) << link;
    EXPECT_EQ((*ev)["payload"]["error"], "Authorization callback was rejected. Start a new connection from this app.")
        << link;
  }
  // No code has gone to the gateway so far, and the state is still authorizing. That is why the
  // correct link can be used next and leads to exactly one exchange.
  EXPECT_EQ(requests_to("POST", "/auth/device/token"), 0u);
  ASSERT_TRUE(client_->run_event("opened", {{"urls", {good}}}));
  EXPECT_TRUE(wait_auth_event("connected"));
  EXPECT_EQ(requests_to("POST", "/auth/device/token"), 1u);
}

TEST_F(SignIn, AnAuthorizationOlderThanFiveMinutesIsRefusedWithoutAnExchange) {
  const std::uint64_t now = static_cast<std::uint64_t>(::time(nullptr));
  // Written in the store's own format before the desktop starts, so it looks like a sign-in begun
  // in an earlier run. 301 s is one second over the five minutes, and the time until the link
  // arrives only adds to it.
  Json item = {{"session", nullptr},
               {"pending",
                {{"gateway", gw_.origin()},
                 {"verifier", std::string(64, 'a')},
                 {"state", std::string(64, 'b')},
                 {"created", now - 301},
                 {"expected_subject", nullptr}}},
               {"last_subject", nullptr}};
  std::ofstream(item_path()) << item.dump();
  launch();
  // The state matches the stored one, 64 times b, so the age is what gets this link refused.
  ASSERT_TRUE(client_->run_event("opened", {{"urls", {"quorlin://auth/callback?code=" + kCode + "&state=" +
                                                       std::string(64, 'b')}}}));
  auto ev = wait_auth_event("reauth_required");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["payload"]["error"], "Authorization expired. Connect again.");
  EXPECT_EQ(requests_to("POST", "/auth/device/token"), 0u);
  // The item may go a moment after the event, hence a wait instead of a single look.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(item_path()); })) << "the expired authorization is still kept";
}

TEST_F(SignIn, AnOpenKeyringPromptIsReportedAndItsEndAnnouncedOnce) {
  launch();
  // While this file exists the folder store acts as if the keyring were showing a prompt; removing
  // it further down ends the prompt.
  std::ofstream(dir_ / "vault" / "prompt-open") << "";
  const auto t0 = std::chrono::steady_clock::now();
  auto first = invoke("desktop_auth_start");
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(first.resolved) << first.error;
  EXPECT_EQ(first.value["state"], "secure_store_pending");
  // The command gives the prompt a short time to end before it answers, so a reply well under half
  // a second would mean that it did not wait. The prompt stays open here, so an answer within 8 s
  // shows that the command did not hang on it.
  EXPECT_GE(waited, 450ms);
  EXPECT_LT(waited, 8s) << "it waited for the prompt to end";

  // Later calls answer at once, without another wait for the keyring. One slow round trip on a
  // loaded machine is not a wait: the fastest of three counts.
  auto fastest = std::chrono::steady_clock::duration::max();
  // Stops at the first round trip under 400 ms. That bound lies below the 450 ms asked of the
  // first call, so a call that waited for the keyring again could not pass.
  for (int i = 0; i < 3 && fastest >= 400ms; ++i) {
    const auto t1 = std::chrono::steady_clock::now();
    auto second = invoke("desktop_auth_start");
    fastest = std::min(fastest, std::chrono::steady_clock::now() - t1);
    EXPECT_EQ(second.value["state"], "secure_store_pending");
  }
  EXPECT_LT(fastest, 400ms);

  // No sign-in has been completed or even begun in the store yet, so the link cannot be checked.
  // It is turned down with a text of its own, and the state remains secure_store_pending.
  std::uint64_t before = last_seq();
  ASSERT_TRUE(client_->run_event("opened", {{"urls", {"quorlin://auth/callback?code=" + kCode + "&state=" +
                                                       std::string(64, 'b')}}}));
  auto pending = wait_auth_event("secure_store_pending", before);
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)["payload"]["error"],
            "Authorization callback could not be accepted while secure access is pending. Finish the macOS prompt, "
            "then restart browser sign-in.");

  // The new mark leaves out the events sent while the prompt was open. Those after it are the end
  // of the prompt and the refused link below.
  before = last_seq();
  fs::remove(dir_ / "vault" / "prompt-open");
  ASSERT_TRUE(wait_auth_event("authorizing", before));
  // A refused link, taken once the account is free again, answers after the end's
  // announcements; a second one of those would come before it.
  const std::string refused = "Authorization callback was rejected. Start a new connection from this app.";
  ASSERT_TRUE(client_->run_event("opened", {{"urls", {"quorlin://auth/callback?code=" + kCode + "&state=" +
                                                       std::string(64, 'c')}}}));
  ASSERT_TRUE(wait_until([&] {
    for (const auto& e : auth_events(before))
      if (e["window"] == "main" && e["payload"]["error"] == refused) return true;
    return false;
  })) << "the refused link was not announced";
  std::size_t finals = 0;
  // Adds one for each event to main that is not the refusal. The sum is 1 if the end of the prompt
  // was announced once; a repeated announcement would make it 2.
  for (const auto& e : auth_events(before)) finals += e["window"] == "main" && e["payload"]["error"] != refused;
  EXPECT_EQ(finals, 1u);
  EXPECT_EQ(invoke("desktop_auth_status").value["state"], "authorizing");
}

TEST_F(SignIn, AFailingStepMakesTheAccountUnavailableUntilRestart) {
  // A comma-separated list of the steps that are to fail. It is set before launch() because the
  // desktop gets it through its environment.
  extra_env_ = {{"VELTRANE_TEST_FAIL_STEP", "reconnect,retry_console"}};
  launch();
  auto failed = invoke("desktop_auth_reconnect");
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(failed.error, "native_auth_unavailable");
  auto status = invoke("desktop_auth_status");
  // The status is asked for after the failed command and still reports the account as unavailable,
  // so the failure stays beyond the one call that met it.
  EXPECT_EQ(status.value_json,
            R"({"state":"reauth_required","subject":null,"device_id":null,"error":"Native account access is )"
            R"(unavailable. Restart Quorlin before reconnecting.","persisted":false,"bridge_connected":false})");
  // The console retry is a separate step with its own error code, not the account's.
  auto retry = invoke("desktop_retry_console");
  EXPECT_FALSE(retry.resolved);
  EXPECT_EQ(retry.error, "connection_retry_failed");
}

TEST_F(SignIn, SignOutClearsTheBridgeBeforeTheGatewayRevokes) {
  std::mutex m;
  std::optional<bool> bridge_connected_at_revoke;
  launch();
  ASSERT_EQ(sign_in()["bridge_connected"], true);
  // Fetched before signing out: the handler below runs while the sign-out command is still under
  // way, and asking the desktop for the address from there would mean a second command in the
  // middle of it.
  const std::string health = bridge_health_url();
  gw_.server().on("POST", "/auth/device/revoke", [&](const vtr::fakes::RecordedRequest&) {
    vtr::http::Request req;
    req.url = health;
    req.timeout = 10s;  // within the desktop's own wait for the gateway
    auto got = vtr::http::Client().send(req);
    std::lock_guard lock(m);
    // Records what the bridge says at the moment the revocation arrives. A missing field counts as
    // connected, and a failed request leaves the optional empty, so neither can pass for a cleared
    // session.
    if (got && got->status == 200) bridge_connected_at_revoke = Json::parse(got->body).value("connected", true);
    // A 503 leaves the revocation unconfirmed, which is what brings the desktop into
    // revocation_pending.
    return vtr::fakes::json_reply(503, Json::object());
  });
  auto out = invoke("desktop_auth_sign_out");
  ASSERT_TRUE(out.resolved) << out.error;
  EXPECT_EQ(out.value["state"], "revocation_pending");
  EXPECT_EQ(out.value["error"], "Signed out on this Mac. Server revocation is not confirmed; retry when connected.");
  {
    std::lock_guard lock(m);
    ASSERT_TRUE(bridge_connected_at_revoke.has_value());
    EXPECT_FALSE(*bridge_connected_at_revoke);
  }
  // The session stays in the item with a flag, because its data is needed to try the revocation
  // again. Once the gateway has answered 200, reconnect ends in signed_out and the item is
  // removed.
  EXPECT_EQ(Json::parse(read_file(item_path()))["session"]["revocation_pending"], true);

  gw_.server().on("POST", "/auth/device/revoke", vtr::fakes::json_reply(200, Json::object()));
  auto again = invoke("desktop_auth_reconnect");
  EXPECT_EQ(again.value["state"], "signed_out");
  EXPECT_TRUE(again.value["subject"].is_null());
  EXPECT_FALSE(fs::exists(item_path()));
}

TEST_F(SignIn, ARevocationRefusedForEverDoesNotLockTheUserOut) {
  launch();
  sign_in();
  gw_.server().on("POST", "/auth/device/revoke", vtr::fakes::json_reply(500, Json::object()));
  EXPECT_EQ(invoke("desktop_auth_sign_out").value["state"], "revocation_pending");
  EXPECT_EQ(invoke("desktop_auth_reconnect").value["state"], "revocation_pending");
  // One attempt came from the sign-out and one from the reconnect, which makes 2. The later checks
  // compare with this number.
  const std::size_t revokes = requests_to("POST", "/auth/device/revoke");
  EXPECT_EQ(revokes, 2u);

  // A new device id makes the second session distinguishable from the first, and the new token has
  // to be known to the gateway before the bridge presents it.
  gw_.accept_token("at_2", {"usr_1", "dev_2"});
  gw_.server().on("POST", "/auth/device/token", vtr::fakes::json_reply(200, token_reply("at_2", "usr_1", "dev_2")));
  auto started = invoke("desktop_auth_start", {{"openBrowser", false}});
  ASSERT_TRUE(started.resolved) << started.error;
  EXPECT_EQ(started.value["state"], "authorizing");
  // The unfinished sign-out waits for the new session instead of being retried meanwhile.
  EXPECT_EQ(invoke("desktop_auth_reconnect").value["state"], "authorizing");
  EXPECT_EQ(requests_to("POST", "/auth/device/revoke"), revokes);

  const std::string state = query_value(started.value["login_url"], "state");
  // sign_in() above already left a connected event, so the wait needs this mark to find the one
  // for dev_2.
  const std::uint64_t before = last_seq();
  ASSERT_TRUE(client_->run_event("opened", {{"urls", {"quorlin://auth/callback?code=" + kCode + "&state=" + state}}}));
  auto connected = wait_auth_event("connected", before);
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["payload"]["device_id"], "dev_2");
  // The replaced session is revoked once the new one is in place.
  ASSERT_TRUE(wait_until([&] { return requests_to("POST", "/auth/device/revoke") >= revokes + 1; }));
  // The wait ends at three attempts or more and this check then asks for exactly three. The
  // gateway still answers 500, so what counts is that the attempt was made, not that it succeeded.
  ASSERT_EQ(requests_to("POST", "/auth/device/revoke"), revokes + 1);
  auto last = gw_.requests();
  std::string revoked;
  // Without a break the last match wins, which is the newest revocation. Its device has to be
  // dev_1, the replaced session, and not the new dev_2.
  for (const auto& r : last)
    if (r.path == "/auth/device/revoke") revoked = r.body;
  EXPECT_EQ(Json::parse(revoked)["device_id"], "dev_1");
}

// The system's own opener with a scratch desktop: the sign-in page goes to the default handler
// of http links, whose approval comes back through the link handler the desktop registered.
TEST_F(SignIn, TheSystemOpenerAndTheRegisteredLinkHandlerCarryASignIn) {
  fs::create_directories(dir_ / "tools");
  fs::create_directories(dir_ / "share" / "applications");
  const fs::path browser = dir_ / "browser.sh", go = dir_ / "approve", seen = dir_ / "browser.log";
  std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> '" << seen.string() << "'\n"
                         << "state=$(printf '%s' \"$1\" | sed -n 's/.*[?&]state=\\([^&]*\\).*/\\1/p')\n"
                         << "( while [ ! -f '" << go.string() << "' ]; do sleep 0.05; done\n"
                         << "  xdg-open \"quorlin://auth/callback?code=" << kCode << "&state=$state\" ) >/dev/null 2>&1 &\n";
  fs::permissions(browser, fs::perms::owner_all);
  // This entry and the mimeapps.list below make the script the default handler for http links
  // within the scratch folders.
  std::ofstream(dir_ / "share" / "applications" / "test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
      << " %u\nMimeType=x-scheme-handler/http;\n";
  std::ofstream(dir_ / "config" / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n";
  // An empty tool folder replaces the one with the fakes, so the system's own programs are used.
  // BROWSER is set to a program that fails, which leaves the opener no other browser to fall back
  // on.
  extra_env_ = {{"VTR_TOOL_DIR", (dir_ / "tools").string()}, {"BROWSER", "/bin/false"},
                {"XDG_CURRENT_DESKTOP", ""}, {"PATH", "/usr/bin:/bin"}};
  // The opener takes the desktop's way only with a display; the real web view has its own.
  const char* backend = std::getenv("VELTRANE_TEST_WEBVIEW");
  if (!backend || std::string(backend) != "gtk") extra_env_.emplace_back("DISPLAY", ":99");
  launch();
  const std::string entry = read_file(dir_ / "share" / "applications" / "quorlin-url-handler.desktop");
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/quorlin;\n"), std::string::npos) << entry;
  // %u is where the opener puts the link, so a sign-in link arrives as an argument of a second
  // launch.
  EXPECT_NE(entry.find("\nExec=" + std::string(VTR_BIN_DIR) + "/veltrane-desktop %u\n"), std::string::npos) << entry;

  // The registration may end after the bridge is ready, so the file is polled. Until it is done
  // the callback link has no handler.
  ASSERT_TRUE(wait_until([&] {
    return read_file(dir_ / "config" / "mimeapps.list").find("x-scheme-handler/quorlin=quorlin-url-handler.desktop") !=
           std::string::npos;
  })) << read_file(dir_ / "config" / "mimeapps.list");

  auto started = invoke("desktop_auth_start");
  ASSERT_TRUE(started.resolved) << started.error;
  EXPECT_EQ(started.value["error"], nullptr);
  ASSERT_TRUE(wait_until([&] { return fs::exists(seen); }));
  // echo adds the line break, and comparing the whole file also shows that the page was opened
  // once.
  EXPECT_EQ(read_file(seen), started.value["login_url"].get<std::string>() + "\n");
  // Creating this file releases the waiting script, which then opens the callback link.
  std::ofstream(go) << "";
  // The link goes through the system's opener, the link handler and a second launch.
  auto connected = wait_auth_event("connected", 0, 60s);
  ASSERT_TRUE(connected) << desk_.stderr_text();
  EXPECT_EQ((*connected)["payload"]["subject"], "usr_1");
}

TEST_F(SignIn, ARetryFindsTheConsoleBackAndHandsMainOver) {
  vtr::fakes::FakeHttpServer console;
  console.on("GET", "/", vtr::fakes::text_reply(503, "down"));
  // Replaces the unreachable default with a console that answers, so the result carries an HTTP
  // status of 503 and not a failed connection.
  extra_env_ = {{"VELTRANE_TEST_CONSOLE_ORIGIN", console.origin()}};
  launch();
  auto down = invoke("desktop_retry_console");
  ASSERT_TRUE(down.resolved) << down.error;
  EXPECT_EQ(down.value_json, R"({"connected":false,"code":"service_unavailable","http_status":503})");
  // Takes the place of the 503 reply; the desktop keeps running, so the second retry has to find
  // the change by itself.
  console.on("GET", "/", vtr::fakes::text_reply(200, "<html><body>console</body></html>", "text/html"));
  auto back = invoke("desktop_retry_console");
  ASSERT_TRUE(back.resolved) << back.error;
  EXPECT_EQ(back.value_json, R"({"connected":true,"code":"connected","http_status":200})");
  // Main is on its own page, so the hand-over is the configuration script that moves it to the
  // console: the headless backend only records it, the real web view also follows it there.
  EXPECT_TRUE(wait_until([&] {
    // The origin in the script ties it to this console, since the port belongs to the fake server
    // started here.
    auto main = client_->window("main");
    return main && (*main)["scripts"].size() >= 1 &&
           (*main)["scripts"][0].get<std::string>().find(console.origin()) != std::string::npos;
  }));
  const char* backend = std::getenv("VELTRANE_TEST_WEBVIEW");
  if (backend && std::string(backend) == "gtk") {
    auto main = client_->window_when("main", "url", console.origin() + "/", 30s);
    ASSERT_TRUE(main) << main.error();
    EXPECT_EQ((*main)["url"], console.origin() + "/");
  }
}

TEST_F(SignIn, ThePassphraseIsKeptForTheTrustedWindowOnlyAndNeverLogged) {
  // Debug gives the passphrase the most chances to appear in the output that is searched at the
  // end.
  extra_env_ = {{"VELTRANE_LOG", "debug"}};
  launch();
  // The two bytes after the first hyphen are one é in UTF-8, which checks that text outside ASCII
  // comes back unchanged. The plain ending 8c1f is what the log is searched for, so an escaped é
  // would not hide a match.
  const std::string secret = "pass-\xc3\xa9-8c1f";
  EXPECT_EQ(invoke("load_passphrase").value_json, "null");
  EXPECT_TRUE(invoke("store_passphrase", {{"passphrase", "first"}}).resolved);
  EXPECT_TRUE(invoke("store_passphrase", {{"passphrase", secret}}).resolved);
  EXPECT_EQ(invoke("load_passphrase").value, secret);

  const std::string loopback = "http://127.0.0.1:4555/page";
  // Each command is tried from the setup window and then from main while it shows a loopback page.
  // Both are refused, so it takes the right window and the right page together.
  for (const char* cmd : {"load_passphrase", "store_passphrase", "clear_passphrase"}) {
    Json args = std::string(cmd) == "store_passphrase" ? Json{{"passphrase", "x"}} : Json::object();
    auto from_setup = invoke(cmd, args, "setup");
    EXPECT_EQ(from_setup.error, "native_account_origin_denied") << cmd;
    auto from_loopback = invoke(cmd, args, "main", loopback);
    EXPECT_EQ(from_loopback.error, "native_account_origin_denied") << cmd;
  }
  // The refused calls included a store and a clear; the old value shows that neither had an
  // effect.
  EXPECT_EQ(invoke("load_passphrase").value, secret);

  // While this file exists the store reports a locked keyring. That has to come back as an error
  // and not as null, which would mean that no passphrase is kept.
  std::ofstream(dir_ / "vault" / "fault-locked") << "";
  auto locked = invoke("load_passphrase");
  EXPECT_FALSE(locked.resolved);
  EXPECT_EQ(locked.error, "Couldn't access platform secure storage: the keyring is locked");
  fs::remove(dir_ / "vault" / "fault-locked");

  EXPECT_EQ(invoke("clear_passphrase").value_json, "null");
  // Clearing when nothing is stored is no error and gives the same answer.
  EXPECT_EQ(invoke("clear_passphrase").value_json, "null");
  EXPECT_EQ(invoke("load_passphrase").value_json, "null");
  EXPECT_EQ(desk_.stderr_text().find("8c1f"), std::string::npos);
}

// Has to match the place and name under which the desktop listens for second launches.
fs::path instance_socket(const fs::path& dir) { return dir / "run" / "com.veltrane.app.instance"; }

// The bridge runtimes serving this data folder.
std::size_t runtimes_for(const fs::path& data) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string cmdline = read_file(e.path() / "cmdline");
    // Arguments in /proc are separated by NUL bytes. With one on each side the folder has to match
    // as a whole argument, so /tmp/x/data does not count a runtime that serves /tmp/x/data2.
    // Runtimes of other tests are left out in the same way.
    n += cmdline.find("veltrane-runtime") != std::string::npos &&
         cmdline.find(std::string("--data-dir") + '\0' + data.string() + '\0') != std::string::npos;
  }
  return n;
}

TEST_F(SignIn, HostileConnectionsOnTheInstanceSocketLeaveSecondLaunchesWorking) {
  launch();
  const fs::path socket = instance_socket(dir_);
  {
    // A launch line whose working folder nests 400,000 deep is not taken, and costs nothing.
    bridge_test::Raw deep(socket.string());
    ASSERT_TRUE(deep.ok());
    ASSERT_TRUE(deep.send(R"({"args":[],"cwd":)" + std::string(400000, '[') + std::string(400000, ']') + "}\n"));
    EXPECT_EQ(deep.read_answers(1, 30s), "") << "read until the instance closes the connection";
  }
  // An answer to the ping shows that the deep line did not bring the desktop down.
  auto pong = client_->request({{"op", "ping"}});
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(*pong, "pong");

  // Connections that never send a line do not hold up a real launch behind them.
  std::vector<std::unique_ptr<bridge_test::Raw>> idle;
  for (int i = 0; i < 3; ++i) {
    // Kept in the vector so that the connections stay open during the sign-in below, whose second
    // launch has to get through behind them.
    idle.push_back(std::make_unique<bridge_test::Raw>(socket.string()));
    ASSERT_TRUE(idle.back()->ok());
  }
  Json connected = sign_in();
  EXPECT_EQ(connected["state"], "connected");
  EXPECT_EQ(requests_to("POST", "/auth/device/token"), 1u);
  auto launches = client_->request({{"op", "launches"}});
  ASSERT_TRUE(launches) << launches.error();
  // The sign-in's launch is the one that was taken: neither the deep line nor the idle connections
  // count. A single runtime shows that no second bridge was started.
  EXPECT_EQ(launches->size(), 1u) << launches->dump();
  EXPECT_EQ(runtimes_for(desk_.data()), 1u);
}

TEST_F(SignIn, ALaunchTheStoppedInstanceDoesNotTakeEndsWithStatusOne) {
  launch();
  auto started = invoke("desktop_auth_start");
  ASSERT_TRUE(started.resolved) << started.error;
  const std::string state = query_value(started.value.value("login_url", ""), "state");
  ASSERT_EQ(runtimes_for(desk_.data()), 1u);

  // A stopped process keeps its socket open but reads nothing, so the second launch sees a running
  // instance that does not answer.
  ASSERT_EQ(::kill(desk_.pid(), SIGSTOP), 0);
  const fs::path err = dir_ / "second.stderr";
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);
  auto cmd = command({"quorlin://auth/callback?code=" + kCode + "&state=" + state});
  // The launch's own message is part of the check, so its error output goes to a file. The child
  // has its copy of the descriptor once it is spawned, and the test closes its own.
  cmd.set_stderr(err_fd);
  auto second = vtr::process::spawn(cmd);
  ::close(err_fd);
  ASSERT_TRUE(second) << second.error();
  // The desktop is set going again before the result is checked. A failed assertion would
  // otherwise leave it stopped for TearDown.
  auto st = second->wait_for(vtr::process::Clock::now() + 60s);
  ::kill(desk_.pid(), SIGCONT);
  ASSERT_TRUE(st && *st) << "the second launch did not end";
  // Status 1 and the message let the caller tell this apart from a launch that was handed over,
  // which ends with success.
  EXPECT_EQ((*st)->code, std::optional<int>(1)) << vtr::process::describe(**st);
  EXPECT_NE(read_file(err).find("another instance of the program is running but did not take this launch within 10 s; "
                                "this launch ends"),
            std::string::npos)
      << read_file(err);
  EXPECT_EQ(runtimes_for(desk_.data()), 1u);

  // The running desktop goes on, and takes nothing from the launch that gave up: the same link
  // in a later launch, read after it, is the one carried out.
  auto again = vtr::process::spawn(command({"quorlin://auth/callback?code=" + kCode + "&state=" + state}));
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(handed_over(*again));
  EXPECT_TRUE(wait_auth_event("connected"));
  auto launches = client_->request({{"op", "launches"}});
  ASSERT_TRUE(launches) << launches.error();
  // One launch is listed although two were started, so the one that gave up left nothing behind.
  // One token request likewise shows that its link was not carried out later.
  EXPECT_EQ(launches->size(), 1u) << launches->dump();
  EXPECT_EQ(requests_to("POST", "/auth/device/token"), 1u);
  EXPECT_EQ(runtimes_for(desk_.data()), 1u);
}

}  // namespace
