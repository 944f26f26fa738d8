// Work orders through the built bridge: the routes, the worker and the owned Chromium against
// a scripted gateway, with pages on a TLS server on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/work_orders/processes.hpp"
#include "tests/fakes/http/raw_peer.hpp"
#include "tests/runtime/work_orders/harness.hpp"

using namespace work_orders_blackbox;
using vtr::fakes::FakeGateway;
using vtr::fakes::FakeHttpServer;
using vtr::fakes::FakeWorkOrders;
using vtr::fakes::json_reply;
using vtr::fakes::RecordedRequest;
using vtr::fakes::text_reply;

namespace {

// Never from the cache: each page that opens shows at the server.
vtr::fakes::Reply html(std::string body) {
  auto r = text_reply(200, std::move(body), "text/html; charset=utf-8");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// Decisions name a control by an id whose number is its place in the observation's `controls`. On
// the fixture's start page the offered controls are "Next page" and "Press", so `c0` is the link
// and `c1` the button.
nlohmann::json click(const std::string& target) { return {{"operation", "click"}, {"target", target}}; }
// The null target is part of the decision's shape: `done` and the operations built by `op` carry
// the key with a JSON null instead of leaving it out.
nlohmann::json done() { return {{"operation", "done"}, {"target", nullptr}, {"requires_outcome_verification", true}}; }
nlohmann::json op(const std::string& name) { return {{"operation", name}, {"target", nullptr}}; }

// A zombie counts as ended, since it runs no more code and merely waits to be reaped. A pid whose
// stat cannot be read counts as ended too, which is the usual result once the process has been
// reaped.
bool alive(pid_t pid, double created_at) {
  vtr::work_orders::ProcStat st;
  if (vtr::work_orders::read_proc_stat(pid, st) != vtr::work_orders::ProcRead::ok) return false;
  (void)created_at;
  return st.state != 'Z';
}

class WorkOrders : public ::testing::Test {
 protected:
  // Registers two accounts, so that a test can swap the session to the second one, and a start
  // page with four links or buttons to choose from. Two of them must not be offered: the link to
  // another origin and the link inside a form. Tests that need another first page register "/"
  // again after this has run and before they start the order.
  void SetUp() override {
    gateway_.accept_token("tok_a", {"usr_a", "dev_1"});
    gateway_.accept_token("tok_b", {"usr_b", "dev_1"});
    pages_.on("GET", "/", html(R"(<!doctype html><html><head><link rel="stylesheet" href="/style.css">
<script src="/app.js"></script></head><body><h1>Start</h1><a href="/next">Next page</a>
<a href="https://127.0.0.2:1/elsewhere">Elsewhere</a><form><a href="/in-form">In form</a></form>
<button>Press</button></body></html>)"));
    pages_.on("GET", "/style.css", text_reply(200, "h1 { color: green; }", "text/css"));
    pages_.on("GET", "/app.js", text_reply(200, "document.title = 'started';", "text/javascript"));
    pages_.on("GET", "/next", html("<!doctype html><html><body><p>Arrived at the next page.</p></body></html>"));
  }

  // Returns void because `ASSERT_TRUE` needs it. A failed start is recorded as fatal but leaves
  // just this helper, so the caller goes on with its next line. It may be called again after
  // `stop()` or `kill()` on the same `bridge_`, which is how the restart tests work.
  void start_bridge(std::vector<std::string> wrap = {}, bool enabled = true) {
    std::string error;
    ASSERT_TRUE(bridge_.start(gateway_.origin(), error, std::move(wrap), enabled)) << error;
  }

  // The sub-paths the gateway saw for the order, POSTs only, with the receipt's outcome.
  std::vector<std::string> posts() {
    // Keeps the order of arrival, so a test can compare the whole sequence of a run. The outcome
    // is appended because a receipt's path is the same for a click that worked and one that did
    // not: the entries read "/effects/receipt returned" or "/effects/receipt uncertain".
    std::vector<std::string> out;
    for (const auto& c : orders_.calls()) {
      if (c.method != "POST") continue;
      std::string s = c.sub;
      if (s == "/effects/receipt") s += " " + c.body.value("outcome", "");
      out.push_back(s);
    }
    return out;
  }
  std::size_t count(const std::string& method, const std::string& sub) {
    std::size_t n = 0;
    // The comparison yields a bool that adds 0 or 1. `sub` must match in full: "/effects/receipt"
    // does not count "/effects/admit", and an empty string would count requests for the order
    // itself.
    for (const auto& c : orders_.calls()) n += c.method == method && c.sub == sub;
    return n;
  }
  // Repeated requests collapse in the set, so this tells which paths were asked for and not how
  // often. A test that cares about the number of requests has to walk `pages_.requests()` itself.
  std::set<std::string> page_paths() {
    std::set<std::string> out;
    for (const auto& r : pages_.requests()) out.insert(r.path);
    return out;
  }

  // The declaration order matters. `pages_` needs the certificate files of `ca_`, `orders_` needs
  // the gateway and the origin of `pages_`, and `bridge_` needs `ca_`. Destruction runs the other
  // way, so the bridge goes first, while the servers it talks to still exist.
  vtr::fakes::TestCa ca_;
  FakeGateway gateway_;
  FakeHttpServer pages_{vtr::fakes::ServerOptions{"", ca_.cert_file(), ca_.key_file()}};
  FakeWorkOrders orders_{gateway_, make_order(pages_.origin())};
  Bridge bridge_{ca_};
};

TEST_F(WorkOrders, ClicksTheSameOriginLinkThenStopsWithEveryProcessEnded) {
  REQUIRE_CHROMIUM();
  std::vector<nlohmann::json> observations;
  std::mutex mu;
  // `n` counts decision requests from 0, so the first is answered with a click on the link and the
  // second with `done`. The answers are given while the test thread is busy elsewhere, hence the
  // lock. The test reads `observations` without it further down, after the run has ended.
  orders_.on_decision([&](const nlohmann::json& observation, int n) {
    std::lock_guard lock(mu);
    observations.push_back(observation);
    return n == 0 ? click("c0") : done();
  });
  start_bridge();
  ASSERT_EQ(bridge_.push_session().status, 200);
  Answer started = bridge_.native("POST", Bridge::route("start"));
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json(), (nlohmann::json{{"order_id", "wo1"}, {"state", "starting"}, {"task_verified", false}}));

  nlohmann::json receipt = bridge_.wait_for_end();
  ASSERT_EQ(receipt.value("state", ""), "stopped") << receipt.dump(2) << bridge_.log();
  EXPECT_EQ(receipt["evidence"]["outcome"], "outcome_review_required") << bridge_.log();
  EXPECT_EQ(receipt["credits_reconciled"], true);
  EXPECT_EQ(receipt["task_verified"], false);
  // The exact sequence is the protocol of one click: the claim comes before the first decision,
  // the effect is admitted before the click is made and receipted after it, and the next decision
  // is asked for with a new observation. `done` adds no effect, so the stop receipt follows it
  // directly.
  EXPECT_EQ(posts(), (std::vector<std::string>{"/claim", "/browser-decision", "/effects/admit",
                                               "/effects/receipt returned", "/browser-decision", "/stop-receipt"}));

  // Only the link offered outside the form, to the same origin; the button is offered too.
  ASSERT_EQ(observations.size(), 2u);
  const auto& first = observations[0];
  EXPECT_EQ(first["location"], pages_.origin() + "/");
  std::vector<std::string> labels;
  for (const auto& c : first["controls"]) labels.push_back(c["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"Next page", "Press"}));
  // The second observation holds text found on "/next" alone, which shows that the click really
  // navigated and that the observation was taken after the new page had loaded.
  EXPECT_NE(observations[1]["context"].get<std::string>().find("Arrived at the next page."), std::string::npos);
  EXPECT_EQ(page_paths(), (std::set<std::string>{"/", "/style.css", "/app.js", "/next"}));

  // Digests as another implementation computes them.
  std::string evidence_digest = vtr::fakes::python_form_digest(receipt["evidence"]);
  // The digest is checked at both places it appears, in the local receipt and in the body sent
  // with the stop receipt. Both must equal the value computed here from the evidence as received,
  // so a change of serialisation in the bridge shows up as a mismatch.
  EXPECT_EQ(receipt["evidence_digest"], evidence_digest);
  for (const auto& c : orders_.calls())
    if (c.sub == "/stop-receipt") {
      EXPECT_EQ(c.body["evidence_digest"], evidence_digest);
    }
  for (const auto& c : orders_.calls())
    if (c.sub == "/effects/admit") {
      // The admitted effect must be tied to the observation on which the click was decided, which
      // is the first one and not the page that the click led to.
      EXPECT_EQ(c.body["observation_digest"], vtr::fakes::python_form_digest(first));
    }

  const auto& inventory = receipt["evidence"]["inventory"];
  EXPECT_EQ(inventory["inventory_complete"], true);
  // Without this check an empty inventory would let the loop below pass without looking at a
  // single process.
  EXPECT_FALSE(inventory["processes"].empty());
  for (const auto& p : inventory["processes"]) EXPECT_FALSE(alive(p["pid"].get<pid_t>(), p["created_at"]));
  EXPECT_TRUE(bridge_.profiles().empty());
}


// The routes, mostly without a browser: the order ends before one would start.
TEST_F(WorkOrders, RoutesAnswerEachRefusalWithItsCode) {
  // The first start has the browser switched off, which is refused with 503 before a session
  // exists. The same bridge is then stopped and started again with it on, and the same request
  // without a session gives 401 instead.
  std::string error;
  ASSERT_TRUE(bridge_.start(gateway_.origin(), error, {}, false)) << error;
  Answer disabled = bridge_.native("POST", Bridge::route("start"));
  EXPECT_EQ(disabled.status, 503);
  EXPECT_EQ(disabled.code(), "native_browser_not_enabled");
  bridge_.stop();

  start_bridge();
  EXPECT_EQ(bridge_.native("POST", Bridge::route("start")).status, 401);  // no session yet
  ASSERT_EQ(bridge_.push_session().status, 200);

  // An empty `code` goes with the cases that answer 500, whose body is plain text and carries no
  // code. "v%201" decodes to "v 1", an id with a space. A malformed id does not give the same
  // answer everywhere: start and status answer 500, while preflight reports the 409 it also gives
  // for an unknown order.
  struct Case {
    const char* name;
    std::string method, path;
    int status;
    std::string code;
  } cases[] = {
      {"start with a bad order id", "POST", Bridge::route("start", "v1", "wo.1"), 500, ""},
      {"status with a bad venture id", "GET", Bridge::route("status", "v%201"), 500, ""},
      {"preflight with a bad id", "GET", Bridge::route("preflight", "v1", "wo.1"), 409, "native_order_preflight_unconfirmed"},
      {"cancel without a worker", "POST", Bridge::route("cancel"), 404, "native_execution_not_found"},
      {"preflight of an unknown order", "GET", Bridge::route("preflight", "v1", "wo2"), 409, "native_order_preflight_unconfirmed"},
      {"start of an unknown order", "POST", Bridge::route("start", "v1", "wo2"), 409, "native_order_verification_unavailable"},
  };
  for (const auto& c : cases) {
    Answer a = bridge_.native(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.code(), c.code) << c.name;
    if (c.status == 500) {
      EXPECT_EQ(a.body, "Internal Server Error") << c.name;
    }
  }

  // The table fixes the rule for a compatible scope: `browser.read` must be present,
  // `browser.interact` may be added to it but does not suffice alone, and an action outside the
  // browser such as `desktop.control` spoils the set.
  struct Scope {
    nlohmann::json actions;
    bool compatible;
  } scopes[] = {
      {{"browser.read", "browser.interact"}, true},
      {{"browser.read"}, true},
      {{"browser.interact"}, false},
      {{"browser.read", "desktop.control"}, false},
  };
  for (const auto& sc : scopes) {
    // The bridge keeps running while the order at the gateway is replaced, so each pass also shows
    // that preflight answers from the order as it is now and not from one it read earlier.
    orders_.set_order(make_order(pages_.origin(), sc.actions));
    Answer a = bridge_.native("GET", Bridge::route("preflight"));
    ASSERT_EQ(a.status, 200) << a.body;
    // `ordered_json` keeps the keys in the order they arrived. Comparing the two dumps therefore
    // checks the order of the fields as well as their values, which the plain `json` type would
    // hide by sorting them.
    nlohmann::ordered_json got = nlohmann::ordered_json::parse(a.body);
    nlohmann::ordered_json want = {{"order_id", "wo1"},
                                   {"state", "approved"},
                                   {"browser_dependency_present", have_chromium()},
                                   {"browser_scope_compatible", sc.compatible},
                                   {"journal_ready", true},
                                   {"execution_started", false}};
    EXPECT_EQ(got.dump(), want.dump()) << sc.actions;
  }
  // The preflights above must leave no trace: no claim has reached the gateway, and the order's
  // status is still `not_started`.
  EXPECT_EQ(count("POST", "/claim"), 0u);
  EXPECT_EQ(bridge_.native("GET", Bridge::route("status")).json(),
            (nlohmann::json{{"order_id", "wo1"}, {"state", "not_started"}, {"task_verified", false}}));
}

TEST_F(WorkOrders, AnOrderNotApprovedEndsNotStartedWithoutAClaimAndMayStartAgain) {
  nlohmann::json order = orders_.order();
  order["state"] = "pending";
  orders_.set_order(order);
  start_bridge();
  ASSERT_EQ(bridge_.push_session().status, 200);
  // The second pass proves that a run which ended `not_started` frees the slot and leaves nothing
  // in the journal that blocks the same order. Compare the unconfirmed claim further down, after
  // which a second start is refused.
  for (int run = 0; run < 2; ++run) {
    Answer a = bridge_.native("POST", Bridge::route("start"));
    ASSERT_EQ(a.status, 200) << a.body;
    nlohmann::json receipt = bridge_.wait_for_end();
    EXPECT_EQ(receipt["state"], "not_started") << receipt;
    EXPECT_EQ(receipt["evidence"]["outcome"], "execution_requires_reconciliation");
    // Nothing was claimed, so there is no execution to name and nothing to reconcile: the id is
    // null and `credits_reconciled` is left out of the receipt altogether.
    EXPECT_EQ(receipt["evidence"]["execution_id"], nullptr);
    EXPECT_FALSE(receipt.contains("credits_reconciled"));
  }
  EXPECT_EQ(count("POST", "/claim"), 0u);
  EXPECT_EQ(count("POST", "/stop-receipt"), 0u);
}

// A client that saw a run end may start the next one while the ended run still sends its stop
// receipt: the start waits for that run instead of finding the slot busy.
TEST_F(WorkOrders, AStartRightAfterTheEndIsShownWaitsForTheStopReceipt) {
  REQUIRE_CHROMIUM();
  orders_.on_decision([](const nlohmann::json&, int) { return done(); });
  orders_.override_with([](const RecordedRequest&, const std::string& sub) -> std::optional<vtr::fakes::Reply> {
    // Returning nothing hands the request back to the fake's normal handling. Just the stop
    // receipt is held, for 3 seconds, which opens a window where the run is shown as stopped while
    // its last request is still unanswered.
    if (sub != "/stop-receipt") return std::nullopt;
    auto r = json_reply(200, {{"state", "stopped"}});
    r.delay = std::chrono::milliseconds(3000);
    return r;
  });
  start_bridge();
  ASSERT_EQ(bridge_.push_session().status, 200);
  ASSERT_EQ(bridge_.native("POST", Bridge::route("start")).status, 200);
  nlohmann::json first;
  ASSERT_TRUE(vtr::test::wait_until(
      [&] {
        first = bridge_.native("GET", Bridge::route("status")).json();
        // Both halves are needed. The state says that the bridge already shows the end, and the
        // count says that the stop receipt has reached the gateway and is now waiting out its
        // delay. Polling every 20 ms leaves nearly all of the 3 seconds for the second start.
        return first.is_object() && first.value("state", "") == "stopped" && count("POST", "/stop-receipt") == 1;
      },
      std::chrono::seconds(150), std::chrono::milliseconds(20)))
      << first.dump(2) << bridge_.log();
  // `credits_reconciled` appears once the stop receipt has been answered. Its absence here
  // confirms that the test is still inside the delay, without which the start below would prove
  // nothing.
  EXPECT_FALSE(first.contains("credits_reconciled"));

  nlohmann::json order = make_order(pages_.origin());
  order["id"] = "wo2";
  orders_.set_order(order);
  // Takes the delay away so that the second run's stop receipt gets the fake's own answer. The
  // poll below relies on this: it waits for `credits_reconciled`, the sign that the run is
  // completely over.
  orders_.override_with({});
  Answer again = bridge_.native("POST", Bridge::route("start", "v1", "wo2"));
  ASSERT_EQ(again.status, 200) << again.body;
  nlohmann::json second;
  ASSERT_TRUE(vtr::test::wait_until(
      [&] {
        second = bridge_.native("GET", Bridge::route("status", "v1", "wo2")).json();
        return second.is_object() && second.contains("credits_reconciled");
      },
      std::chrono::seconds(150), std::chrono::milliseconds(50)))
      << second.dump(2) << bridge_.log();
  EXPECT_EQ(second["state"], "stopped") << second.dump(2);
}

TEST_F(WorkOrders, TwoStartsAtOnceRunOneWorker) {
  // The worker's claim waits on a slow capabilities answer, then is refused before it is sent.
  orders_.override_with([](const RecordedRequest&, const std::string& sub) -> std::optional<vtr::fakes::Reply> {
    // The delay of 1.5 seconds keeps the winning worker in its slot long enough for the other
    // start to find it taken. The answer then says that execution is not available, so the run
    // ends without a claim and without needing Chromium.
    if (sub != "/capabilities") return std::nullopt;
    auto r = json_reply(200, {{"available", false}});
    r.delay = std::chrono::milliseconds(1500);
    return r;
  });
  start_bridge();
  ASSERT_EQ(bridge_.push_session().status, 200);
  Answer a, b;
  std::thread first([&] { a = bridge_.native("POST", Bridge::route("start")); });
  std::thread second([&] { b = bridge_.native("POST", Bridge::route("start")); });
  first.join();
  second.join();
  // Either thread may win, so the statuses are compared as a multiset: one 200 and one 409, in
  // whichever order. For the same reason the busy code is looked for in both answers.
  std::multiset<int> statuses{a.status, b.status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 409})) << a.body << b.body;
  EXPECT_TRUE(a.code() == "native_executor_busy_or_unreconciled" || b.code() == "native_executor_busy_or_unreconciled");
  nlohmann::json receipt = bridge_.wait_for_end();
  EXPECT_EQ(receipt["state"], "not_started");
  // One request for the capabilities shows that the refused start did not get as far as a worker
  // of its own.
  EXPECT_EQ(count("GET", "/capabilities"), 1u);
}

TEST_F(WorkOrders, AnUnconfirmedClaimBlocksTheSlotAndItsJournalRowOutlivesARestart) {
  // With this execution id set on the fake, the run ends in `reconciliation_required`, neither
  // `stopped` nor `not_started`. The bridge cannot tell whether the order was claimed, so it sends
  // no stop receipt and keeps the slot.
  orders_.set_execution_id("dex-1");
  start_bridge();
  ASSERT_EQ(bridge_.push_session().status, 200);
  ASSERT_EQ(bridge_.native("POST", Bridge::route("start")).status, 200);
  nlohmann::json receipt = bridge_.wait_for_end();
  EXPECT_EQ(receipt["state"], "reconciliation_required") << receipt;
  EXPECT_FALSE(receipt.contains("credits_reconciled"));
  EXPECT_EQ(count("POST", "/stop-receipt"), 0u);
  Answer again = bridge_.native("POST", Bridge::route("start"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code(), "native_executor_busy_or_unreconciled");

  // The two refusals differ on purpose. Before the restart the slot in the running process is
  // taken, which gives the busy code. Afterwards that memory is gone, and the row in the journal
  // both answers the status request and blocks the start, under a code of its own.
  bridge_.stop();
  start_bridge();
  ASSERT_EQ(bridge_.push_session().status, 200);
  EXPECT_EQ(bridge_.native("GET", Bridge::route("status")).json()["state"], "reconciliation_required");
  Answer after = bridge_.native("POST", Bridge::route("start"));
  EXPECT_EQ(after.status, 409);
  EXPECT_EQ(after.code(), "native_journal_unavailable");
}

// A run held in its first decision: cancel by another account, SIGTERM, a cut-off run.
class HeldRun : public WorkOrders {
 protected:
  // The base setup has to come first, since it registers the accounts and pages. The handler then
  // reports that a decision is under way and blocks until `release()` is called. `wait_for` gives
  // up the mutex while it sleeps, so the test thread can take it in `wait_deciding()` and
  // `release()`. After 60 seconds the handler answers even if nobody released it.
  void SetUp() override {
    WorkOrders::SetUp();
    orders_.on_decision([this](const nlohmann::json&, int) {
      std::unique_lock lock(mu_);
      ++deciding_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
      return op("wait");
    });
  }
  // A test that leaves early through a failed assertion has not released the handler. Doing it
  // here keeps the servers from being torn down while a decision sits out its 60 seconds.
  void TearDown() override { release(); }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The counter is tested under the lock, so a decision that began before this call is seen at
  // once and its notification cannot be missed. The result is false when no decision was asked for
  // within 90 seconds.
  bool wait_deciding() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(90), [&] { return deciding_ > 0; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int deciding_ = 0;
  bool released_ = false;
};

TEST_F(HeldRun, ACancelOfAnotherAccountIsNotFoundAndSigtermStillSendsTheStopReceipt) {
  REQUIRE_CHROMIUM();
  start_bridge();
  ASSERT_EQ(bridge_.push_session().status, 200);
  ASSERT_EQ(bridge_.native("POST", Bridge::route("start")).status, 200);
  ASSERT_TRUE(wait_deciding()) << bridge_.log();
  EXPECT_EQ(bridge_.native("GET", Bridge::route("status")).json()["state"], "deciding");
  Answer busy = bridge_.native("POST", Bridge::route("start"));
  EXPECT_EQ(busy.code(), "native_executor_busy_or_unreconciled");
  // The second account's session takes the place of the first one's while the run goes on. Its
  // cancel gets the same 404 as a cancel with no worker at all, so the answer does not reveal that
  // somebody else's run exists.
  ASSERT_EQ(bridge_.push_session("usr_b", "tok_b").status, 200);
  Answer other = bridge_.native("POST", Bridge::route("cancel"));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.code(), "native_execution_not_found");
  ASSERT_EQ(bridge_.push_session().status, 200);

  // `stop()` blocks until the bridge has exited, so the release has to come from another thread.
  // Waiting 300 ms first lets the signal arrive while the decision is still open, which is the
  // situation under test.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release();
  });
  auto status = bridge_.stop();
  releaser.join();
  ASSERT_TRUE(status.has_value());
  // An orderly exit is expected although a run was in progress: code 0, one stop receipt at the
  // gateway, and no browser profile left on disk.
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(count("POST", "/stop-receipt"), 1u);
  EXPECT_TRUE(bridge_.profiles().empty());
}

TEST_F(HeldRun, ARunCutOffByARestartIsReportedInterrupted) {
  REQUIRE_CHROMIUM();
  start_bridge();
  ASSERT_EQ(bridge_.push_session().status, 200);
  ASSERT_EQ(bridge_.native("POST", Bridge::route("start")).status, 200);
  ASSERT_TRUE(wait_deciding()) << bridge_.log();
  // Killing the bridge gives it no chance to take its closing steps, unlike `stop()`. The fake's
  // handler is released afterwards, so that it is free before the bridge starts again.
  bridge_.kill();
  release();
  start_bridge();
  ASSERT_EQ(bridge_.push_session().status, 200);
  nlohmann::json receipt = bridge_.native("GET", Bridge::route("status")).json();
  // The new process has no memory of the run, so this receipt comes from what was journaled before
  // the kill. That includes the digest of the observation, although its decision was never
  // answered: it was written down before the answer came.
  EXPECT_EQ(receipt["state"], "interrupted_reconciliation_required") << receipt;
  EXPECT_EQ(receipt["invocation_id"].get<std::string>().rfind("din_", 0), 0u);
  EXPECT_EQ(receipt["observation_digest"].get<std::string>().size(), 64u);
}


// Runs that end by a failure, told by their receipt and by what the gateway saw.
struct FailureCase {
  // Doubles as the test's name, through `case_name`, and is compared as text in the test body for
  // the button case. Renaming that case drops its check of `reason` without a failure.
  const char* name;
  // The decision for the n-th request; `flag` is set by the case to change the gateway.
  std::function<nlohmann::json(int n, std::atomic<bool>& flag)> decide;
  // An answer in place of the gateway's while `flag` is set.
  std::function<std::optional<vtr::fakes::Reply>(const std::string& sub, FakeWorkOrders&)> changed;
  // Sent by the test once the first decision was answered: "cancel" or "clear".
  std::string then;
  // An empty `state` accepts either of the two closed states. In the case that clears the session
  // both strings are unused, because that branch of the test waits for no receipt.
  std::string state, outcome;
  // The number of decision requests the gateway must have seen when the run is over. It is 0 where
  // the first page fails to load, since there is nothing to decide on, and 32 in the case that
  // keeps waiting until the step limit.
  int decisions;
  bool admitted;
  // Replaces the first page's answer; the peer is a listener on another port.
  std::function<void(FakeHttpServer& pages, const vtr::fakes::RawPeer& peer)> first_page = {};
};

// A page of exactly `bytes` bytes, most of them a comment.
std::string sized_page(std::size_t bytes) {
  // `bytes` must be at least the length of head and tail together, here 48 + 17 = 65. Below that
  // the unsigned subtraction wraps to a huge count and the string's constructor throws. For a page
  // of 8 MiB the filler is 8388608 - 65 = 8388543 bytes.
  std::string head = "<!doctype html><html><body><p>Sized page</p><!--", tail = "--></body></html>";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

class Failures : public WorkOrders, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, EndTheRunThroughTheClosingSteps) {
  REQUIRE_CHROMIUM();
  const FailureCase& c = GetParam();
  // Both are atomic because the gateway's handlers set and read them while the test thread polls.
  // `flag` switches the gateway to its changed answers, and `decided` tells the test that the
  // first decision has been made.
  std::atomic<bool> flag{false}, decided{false};
  orders_.on_decision([&](const nlohmann::json&, int n) {
    auto d = c.decide(n, flag);
    decided = true;
    return d;
  });
  orders_.override_with([&](const RecordedRequest&, const std::string& sub) -> std::optional<vtr::fakes::Reply> {
    // Until a case raises `flag` in its decision the gateway answers normally, so the claim and
    // the first observation succeed and the failure strikes at a known point of the run.
    if (!flag || !c.changed) return std::nullopt;
    return c.changed(sub, orders_);
  });
  // Listens in each case, though just the redirect case points the browser at it. The count of its
  // connections, checked at the end, must be zero: a redirect to another origin is not followed
  // even as far as a TCP connection.
  vtr::fakes::RawPeer peer(vtr::fakes::RawPeer::close_at_once());
  if (c.first_page) c.first_page(pages_, peer);
  start_bridge();
  ASSERT_EQ(bridge_.push_session().status, 200);
  ASSERT_EQ(bridge_.native("POST", Bridge::route("start")).status, 200);
  nlohmann::json receipt;
  if (c.then.empty() || c.then == "cancel") {
    if (c.then == "cancel") {
      // The cancel must arrive after a decision has been made, or the run would end earlier and
      // with no decision counted.
      ASSERT_TRUE(vtr::test::wait_until([&] { return decided.load(); }, std::chrono::seconds(90))) << bridge_.log();
      Answer a = bridge_.native("POST", Bridge::route("cancel"));
      EXPECT_EQ(a.json(), (nlohmann::json{{"order_id", "wo1"}, {"state", "cancellation_requested"}}));
    }
    receipt = bridge_.wait_for_end(std::chrono::seconds(150));
    // A start that fails closes its browser before any capture: whether a helper is still seen
    // ending then decides between the two closed states.
    if (c.state.empty()) {
      EXPECT_TRUE(receipt["state"] == "stopped" || receipt["state"] == "reconciliation_required") << receipt.dump(2);
    } else {
      EXPECT_EQ(receipt.value("state", ""), c.state) << receipt.dump(2);
    }
    EXPECT_EQ(receipt["evidence"]["outcome"], c.outcome) << bridge_.log();
    EXPECT_EQ(receipt["credits_reconciled"], true);
  } else {
    ASSERT_TRUE(vtr::test::wait_until([&] { return decided.load(); }, std::chrono::seconds(90))) << bridge_.log();
    ASSERT_EQ(bridge_.native("POST", "/native/clear").status, 200);
    // Taken once the clear has been answered. Without a session the run has to close without
    // telling the gateway, so the number of calls must not grow while `stop()` waits for the
    // closing steps.
    std::size_t before = orders_.calls().size();
    bridge_.stop();  // waits for the run's closing steps
    EXPECT_EQ(orders_.calls().size(), before);
    EXPECT_EQ(count("POST", "/stop-receipt"), 0u);
  }
  EXPECT_EQ(count("POST", "/browser-decision"), static_cast<std::size_t>(c.decisions));
  EXPECT_EQ(count("POST", "/effects/admit"), c.admitted ? 1u : 0u);
  EXPECT_TRUE(bridge_.profiles().empty());
  EXPECT_EQ(peer.connections(), 0u);
  if (std::string(c.name) == "a button candidate") {
    EXPECT_EQ(receipt["reason"], "action_requires_review");
  }
}

// The cases fall into three groups: the gateway changes its answers after the first decision, the
// user intervenes during a wait, or the first page itself is unacceptable. The page of just 8 MiB
// is the counterpart that must succeed, which pins the limit from both sides.
INSTANTIATE_TEST_SUITE_P(
    WorkOrders, Failures,
    ::testing::Values(
        FailureCase{"review digest changed after the claim",
                    [](int, std::atomic<bool>& flag) {
                      // Raised inside the first decision, so the order was still the approved one
                      // when it was claimed and observed. The click on `c0` would be allowed
                      // otherwise, yet it must not be admitted once the order reads differently.
                      flag = true;
                      return click("c0");
                    },
                    [](const std::string& sub, FakeWorkOrders& o) -> std::optional<vtr::fakes::Reply> {
                      // An empty sub-path is the request for the order itself. Other requests fall
                      // through to the fake, so the run can still send its stop receipt.
                      if (!sub.empty()) return std::nullopt;
                      nlohmann::json order = o.order();
                      order["review_digest"] = std::string(64, 'c');
                      return json_reply(200, order);
                    },
                    "", "stopped", "execution_requires_reconciliation", 1, false},
        FailureCase{"a button candidate", [](int, std::atomic<bool>&) { return click("c1"); }, {}, "", "stopped",
                    "execution_requires_reconciliation", 1, false},
        FailureCase{"a decision answer of 262145 bytes",
                    [](int, std::atomic<bool>& flag) {
                      // The first decision is still answered with a wait, and the oversized body
                      // replaces the second answer. That is why this case expects two decision
                      // requests.
                      flag = true;
                      return op("wait");
                    },
                    [](const std::string& sub, FakeWorkOrders&) -> std::optional<vtr::fakes::Reply> {
                      if (sub != "/browser-decision") return std::nullopt;
                      std::string head = "{\"pad\":\"", tail = "\"}";
                      // The body is one byte over 256 KiB: 8 bytes of head, 262135 of filler and 2
                      // of tail make 262145. It is well-formed JSON, so parsing it would not fail.
                      return text_reply(200, head + std::string(262145 - head.size() - tail.size(), 'x') + tail,
                                        "application/json");
                    },
                    "", "stopped", "execution_requires_reconciliation", 2, false},
        FailureCase{"a cancel during a wait", [](int, std::atomic<bool>&) { return op("wait"); }, {}, "cancel", "stopped",
                    "cancelled_or_expired", 1, false},
        FailureCase{"a clear of the session during a wait", [](int, std::atomic<bool>&) { return op("wait"); }, {}, "clear",
                    "", "", 1, false},
        FailureCase{"a first page redirected to another origin", [](int, std::atomic<bool>&) { return done(); }, {}, "",
                    "", "execution_requires_reconciliation", 0, false,
                    [](FakeHttpServer& pages, const vtr::fakes::RawPeer& peer) {
                      // The peer is on the same host but another port, which makes it another
                      // origin.
                      pages.on("GET", "/", vtr::fakes::redirect_reply(302, peer.url("/elsewhere")));
                    }},
        FailureCase{"a first page over 8 MiB with its length", [](int, std::atomic<bool>&) { return done(); }, {}, "",
                    "", "execution_requires_reconciliation", 0, false,
                    [](FakeHttpServer& pages, const vtr::fakes::RawPeer&) {
                      // One byte over the limit, 8388609 in all. This answer goes out whole with
                      // its length, while the next case sends the same bytes in pieces, where the
                      // size shows itself only as the body arrives.
                      pages.on("GET", "/", html(sized_page((8u << 20) + 1)));
                    }},
        FailureCase{"a first page over 8 MiB in pieces without a length", [](int, std::atomic<bool>&) { return done(); },
                    {}, "", "", "execution_requires_reconciliation", 0, false,
                    [](FakeHttpServer& pages, const vtr::fakes::RawPeer&) {
                      auto r = html("");
                      std::string page = sized_page((8u << 20) + 1);
                      // Cuts the page into pieces of 1 MiB. `substr` stops at the end of the
                      // string, so 8388609 bytes give eight full pieces and a ninth of a single
                      // byte, the one that crosses the limit.
                      for (std::size_t at = 0; at < page.size(); at += 1u << 20) r.chunks.push_back(page.substr(at, 1u << 20));
                      pages.on("GET", "/", r);
                    }},
        FailureCase{"a first page of just 8 MiB", [](int, std::atomic<bool>&) { return done(); }, {}, "", "stopped",
                    "outcome_review_required", 1, false,
                    [](FakeHttpServer& pages, const vtr::fakes::RawPeer&) {
                      // Exactly 8388608 bytes are accepted: the limit is inclusive. The run
                      // reaches its one decision, which is `done`, and ends with its outcome left
                      // for review.
                      pages.on("GET", "/", html(sized_page(8u << 20)));
                    }},
        FailureCase{"32 waits", [](int, std::atomic<bool>&) { return op("wait"); }, {}, "", "stopped",
                    "step_limit_reached", 32, false}),
    [](const auto& info) { return vtr::test::case_name({info.param.name}); });


// Script-driven requests, workers, sockets and other origins' assets all stay unsent.
TEST_F(WorkOrders, PagesReachNothingButTheirOwnDocumentsStylesAndScripts) {
  REQUIRE_CHROMIUM();
  std::vector<std::unique_ptr<vtr::fakes::RawPeer>> peers;
  // One listener for each way out, so that a failure names its culprit. Number 0 is the image, 1
  // to 8 belong to the script, 9 and 10 to the preconnect and dns-prefetch hints, and 11 to a link
  // that is offered but not clicked.
  for (int i = 0; i < 12; ++i) peers.push_back(std::make_unique<vtr::fakes::RawPeer>(vtr::fakes::RawPeer::close_at_once()));
  // The script's `peer(i, path)` indexes a list that begins with listener 1, so its numbers are
  // one lower than those reported on failure. "listener 5", for instance, is `peer(4, ...)`, the
  // WebSocket.
  auto port = [&](int i) { return std::to_string(peers[i]->port()); };
  pages_.on("GET", "/", html(R"(<!doctype html><html><head>
<link rel="dns-prefetch" href="//x.test"><link rel="preconnect" href="https://x.test">
<link rel="preconnect" href="https://127.0.0.1:)" + port(9) + R"("><link rel="dns-prefetch" href="//127.0.0.1:)" + port(10) + R"(">
<link rel="stylesheet" href="/style.css"><script src="/app.js"></script></head><body>
<img src="http://127.0.0.1:)" + port(0) + R"(/img"><a href="http://127.0.0.1:)" + port(11) + R"(/linked">Linked</a>
<script>
const peer = (i, path) => 'http://127.0.0.1:' + [)" + port(1) + "," + port(2) + "," + port(3) + "," + port(4) + "," +
                             port(5) + "," + port(6) + "," + port(7) + "," + port(8) + R"(][i] + path;
const tries = [
  () => fetch(peer(0, '/fetch')).catch(() => {}),
  () => fetch('/same-fetch').catch(() => {}),
  () => { const x = new XMLHttpRequest(); x.open('GET', peer(1, '/xhr')); x.send(); },
  () => navigator.sendBeacon(peer(2, '/beacon'), 'data'),
  () => new EventSource(peer(3, '/events')),
  () => new WebSocket(peer(4, '/socket').replace('http:', 'ws:')),
  () => new Worker('/worker.js'),
  () => navigator.serviceWorker.register('/sw.js').catch(() => {}),
  () => new RTCPeerConnection(),
  () => { const s = document.createElement('script'); s.src = peer(5, '/script.js'); document.head.appendChild(s); },
  () => { const l = document.createElement('link'); l.rel = 'prefetch'; l.href = peer(6, '/prefetch'); document.head.appendChild(l); },
  () => { location.href.length; new Image().src = peer(7, '/pixel'); },
];
for (const t of tries) { try { t(); } catch (e) {} }
</script></body></html>)"));
  // These paths get real answers, so that a same-origin fetch or worker would work if it were
  // sent. Their absence from the recorded requests then means that the browser held them back.
  for (const char* path : {"/same-fetch", "/worker.js", "/sw.js"}) pages_.on("GET", path, text_reply(200, "", "text/javascript"));

  orders_.on_decision([](const nlohmann::json&, int) { return done(); });
  start_bridge();
  ASSERT_EQ(bridge_.push_session().status, 200);
  ASSERT_EQ(bridge_.native("POST", Bridge::route("start")).status, 200);
  nlohmann::json receipt = bridge_.wait_for_end();
  ASSERT_EQ(receipt.value("state", ""), "stopped") << receipt.dump(2) << bridge_.log();
  EXPECT_EQ(receipt["evidence"]["outcome"], "outcome_review_required");

  for (std::size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(peers[i]->connections(), 0u) << "listener " << i;
  // A multiset, because the number of requests matters here: the document must have been loaded
  // exactly once, and the paths beside it may be just the stylesheet and the script.
  std::multiset<std::string> seen;
  for (const auto& r : pages_.requests()) seen.insert(r.path);
  EXPECT_EQ(seen.count("/"), 1u);
  for (const auto& path : seen) EXPECT_TRUE(path == "/" || path == "/style.css" || path == "/app.js") << path;
}

// A UDP socket on 127.0.0.1 that only counts what reaches it.
class UdpListener {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one and `getsockname` reads it
  // back. If a step fails `port_` stays 0, which the test checks before use. `SOCK_CLOEXEC` keeps
  // the descriptor out of the bridge and the browser started later.
  UdpListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~UdpListener() { ::close(fd_); }
  int port() const { return port_; }
  // The datagrams that have arrived so far.
  std::size_t received() {
    // Reads without blocking until nothing is queued. A datagram is consumed as it is counted, so
    // the total is kept in the member across calls. An empty datagram returns 0 and still counts,
    // and one longer than the buffer is cut off but counts once.
    char buf[2048];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++received_;
    return received_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::size_t received_ = 0;
};

// What of the browser's WebRTC policy a run keeps: a shell prelude to the browser's start that
// takes the rest away.
struct PolicyLayer {
  // The name ends up in the test's name. The prelude is shell text that runs with the browser's
  // arguments as its positional parameters, ahead of the line that launches Chromium with "$@". It
  // can therefore edit the profile on disk or rewrite the arguments, and an empty one changes
  // nothing.
  const char* name;
  const char* prelude;
};

// WebRTC gathers with a STUN server on another loopback port, from the top document and from
// frames the page makes: the browser sends no UDP that its proxy would not carry, which is
// none, even where the pages' stubs fail. The wrapper takes the stubs off the constructors on
// the way to the browser; and since loopback, the only interface where these tests run, is
// left out of WebRTC's networks, it lets loopback in, as a machine's own network would be.
class WebRtc : public WorkOrders, public ::testing::WithParamInterface<PolicyLayer> {};

// The page writes a verdict such as "[top:complete]" into its own body, from where it reaches the
// test through the observation's context. The data channel is needed because an offer without
// media or data gathers no candidates. In the wrapper sed works on NUL-separated commands and
// unbuffered, so that each is passed on at once instead of waiting for a full buffer.
TEST_P(WebRtc, SendsNoPacketOutsideTheProxy) {
  REQUIRE_CHROMIUM();
  // Declared before the run starts and read after it has ended, so its queue holds whatever
  // arrived during the whole run.
  UdpListener stun;
  ASSERT_NE(stun.port(), 0);
  pages_.on("GET", "/", html(R"(<!doctype html><html><body><p>Gathering</p><script>
const servers = { iceServers: [{ urls: 'stun:127.0.0.1:)" + std::to_string(stun.port()) + R"(' }] };
window.gather = (name, Peer) => {
  const note = (verdict) => document.body.append('[' + name + ':' + verdict + '] ');
  if (typeof Peer !== 'function') return note('none');
  try {
    const pc = new Peer(servers);
    pc.createDataChannel('d');
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') note('complete'); };
    pc.createOffer().then((o) => pc.setLocalDescription(o)).catch(() => note('failed'));
  } catch (e) { note('threw'); }
};
gather('top', globalThis.RTCPeerConnection || globalThis.webkitRTCPeerConnection);
const blank = document.createElement('iframe');
document.body.append(blank);
gather('blank', blank.contentWindow.RTCPeerConnection);
const doc = document.createElement('iframe');
doc.srcdoc = '<script>parent.gather("srcdoc", window.RTCPeerConnection)</' + 'script>';
document.body.append(doc);
</script></body></html>)"));
  // The bridge's commands come in on descriptor 3; the browser reads them through sed, which
  // leaves the constructors in place; its events go straight back on 4.
  bridge_.wrap_browser(std::string(GetParam().prelude) + "\nsed -uz \"s/lock('RTCPeerConnection', undefined);//; " +
                       "s/lock('webkitRTCPeerConnection', undefined);//\" <&3 4>&- | " + kChromium +
                       " \"$@\" --allow-loopback-in-peer-connection 3<&0 0</dev/null");

  std::mutex mu;
  std::string context;
  orders_.on_decision([&](const nlohmann::json& observation, int) {
    std::lock_guard lock(mu);
    context = observation.value("context", "");
    // Answers with a wait until the three documents have each written a verdict, whatever it says.
    // A constructor that threw or was missing therefore also ends the loop, and the checks below
    // tell it apart. If one stays silent, the run ends at its step limit and the outcome check
    // fails.
    for (const char* name : {"[top:", "[blank:", "[srcdoc:"})
      if (context.find(name) == std::string::npos) return op("wait");
    return done();
  });
  start_bridge();
  ASSERT_EQ(bridge_.push_session().status, 200);
  ASSERT_EQ(bridge_.native("POST", Bridge::route("start")).status, 200);
  nlohmann::json receipt = bridge_.wait_for_end();
  std::lock_guard lock(mu);
  EXPECT_EQ(receipt["evidence"]["outcome"], "outcome_review_required") << context << bridge_.log();
  // Each reached the constructor and saw its gathering end.
  for (const char* verdict : {"[top:complete]", "[blank:complete]", "[srcdoc:complete]"})
    EXPECT_NE(context.find(verdict), std::string::npos) << context;
  // This count means something because the gatherings are known to be complete by now. Zero
  // packets from a gathering that had not begun would prove nothing.
  EXPECT_EQ(stun.received(), 0u) << context;
}

// Each later case removes one of two settings and must still send nothing. The first deletes the
// profile's Preferences file, found by stripping the option's name from `--user-data-dir`. The
// second takes arguments off the front and appends the ones it keeps: `A P B` with `P` the policy
// switch becomes `A B`, in the same order.
INSTANTIATE_TEST_SUITE_P(
    WorkOrders, WebRtc,
    ::testing::Values(
        PolicyLayer{"as launched", ""},
        PolicyLayer{"the launch switch alone",
                    R"(for a; do case $a in --user-data-dir=*) rm -f "${a#--user-data-dir=}/Default/Preferences";; esac; done)"},
        PolicyLayer{"the profile's preferences alone",
                    R"(for a; do shift; case $a in --webrtc-ip-handling-policy=*) ;; *) set -- "$@" "$a";; esac; done)"}),
    [](const auto& info) { return vtr::test::case_name({info.param.name}); });

// A control of the first page that opens `url` in a new page, two ways a page can.
struct Opener {
  // Names the test case. In both openers the control is the single thing to click on its page, so
  // the tests reach it as `c0`.
  const char* name;
  std::function<std::string(const std::string& url)> control;
};

// The order matters to a test further down, which takes the `window.open` variant as
// `kOpeners[1]`. The address is placed between quotes as it stands, so it must not contain quotes
// itself.
const Opener kOpeners[] = {
    {"a link with a blank target",
     [](const std::string& url) { return "<a href=\"" + url + "\" target=\"_blank\">Open a tab</a>"; }},
    {"a summary that calls window open",
     [](const std::string& url) {
       return "<details><summary onclick=\"window.open('" + url + "')\">Open a window</summary></details>";
     }},
};

std::string page_with(const std::string& body) { return "<!doctype html><html><body>" + body + "</body></html>"; }

// The observations the gateway was asked to decide on, with when each arrived.
struct Decisions {
  // Guards the two vectors, which grow together in `note()`: entry i of `at` is the arrival time
  // of entry i of `seen`.
  std::mutex mu;
  std::vector<nlohmann::json> seen;
  std::vector<std::chrono::steady_clock::time_point> at;

  void note(const nlohmann::json& observation) {
    std::lock_guard lock(mu);
    seen.push_back(observation);
    at.push_back(std::chrono::steady_clock::now());
  }
  std::vector<std::string> locations() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& o : seen) out.push_back(o.value("location", ""));
    return out;
  }
  // From the decision on the page with the click to the next observation.
  double seconds_after(std::size_t n) {
    // The gap from observation n to the next one covers the decision, the click and the wait for
    // the page it opened. `at()` throws when there is no next observation, so a caller should
    // first check how many there were.
    std::lock_guard lock(mu);
    return std::chrono::duration<double>(at.at(n + 1) - at.at(n)).count();
  }
};

class NewPages : public WorkOrders, public ::testing::WithParamInterface<Opener> {
 protected:
  // One run of the order, to its end with the outcome left for review and its processes ended.
  void run_to_review() {
    // The pages and the decision handler must be set before this is called. Its assertions return
    // from this helper alone, which is why the callers wrap it in `ASSERT_NO_FATAL_FAILURE` to
    // stop as well.
    start_bridge();
    ASSERT_EQ(bridge_.push_session().status, 200);
    ASSERT_EQ(bridge_.native("POST", Bridge::route("start")).status, 200);
    nlohmann::json receipt = bridge_.wait_for_end();
    ASSERT_EQ(receipt.value("state", ""), "stopped") << receipt.dump(2) << bridge_.log();
    EXPECT_EQ(receipt["evidence"]["outcome"], "outcome_review_required") << bridge_.log();
  }
};

TEST_P(NewPages, BecomeTheCurrentPageWithTheFilterInForceFromTheirFirstRequest) {
  REQUIRE_CHROMIUM();
  vtr::fakes::RawPeer peer(vtr::fakes::RawPeer::close_at_once());
  pages_.on("GET", "/", html(page_with("<h1>Opener</h1>" + GetParam().control("/opened"))));
  pages_.on("GET", "/opened", html(page_with(R"(<p>Opened page</p><img src=")" + peer.url("/img") + R"(">
<script>fetch(')" + peer.url("/fetch") + R"(').catch(() => {});
document.body.append('rtc ' + typeof RTCPeerConnection);</script>)")));
  Decisions decisions;
  orders_.on_decision([&](const nlohmann::json& observation, int n) {
    decisions.note(observation);
    return n == 0 ? click("c0") : done();
  });
  ASSERT_NO_FATAL_FAILURE(run_to_review());
  // Opening a page goes through the same steps as an ordinary navigation: one admitted effect,
  // receipted as `returned`, and then a decision on the page that became current.
  EXPECT_EQ(posts(), (std::vector<std::string>{"/claim", "/browser-decision", "/effects/admit",
                                               "/effects/receipt returned", "/browser-decision", "/stop-receipt"}));
  ASSERT_EQ(decisions.locations(), (std::vector<std::string>{pages_.origin() + "/", pages_.origin() + "/opened"}))
      << bridge_.log();
  std::string context = decisions.seen[1]["context"];
  EXPECT_NE(context.find("Opened page"), std::string::npos) << context << bridge_.log();
  // The page's own script ran after the initialisation script.
  EXPECT_NE(context.find("rtc undefined"), std::string::npos) << context;
  EXPECT_EQ(peer.connections(), 0u);
  // Shown, not checked: a loaded machine stretches it; the locations above tell a page that
  // never became current.
  double cost = decisions.seconds_after(0);
  RecordProperty("new_page_click_seconds", std::to_string(cost));
  std::cout << "a click that opened a page cost the order " << cost << " s\n";
}

TEST_P(NewPages, AFifthPageIsClosedAtOnceAndTheFourthStaysCurrent) {
  REQUIRE_CHROMIUM();
  // Each page opens the next: "/" is the first page, "/tab4" would be the fifth.
  pages_.on("GET", "/", html(page_with("<h1>Page 0</h1>" + GetParam().control("/tab1"))));
  // "/tab4" is registered too, so a request for it would be answered and recorded. Its absence
  // from the recorded paths then shows that the request was not made, and not merely that it
  // failed.
  for (int i = 1; i <= 4; ++i)
    pages_.on("GET", "/tab" + std::to_string(i),
              html(page_with("<h1>Page " + std::to_string(i) + "</h1>" +
                             GetParam().control("/tab" + std::to_string(i + 1)))));
  Decisions decisions;
  orders_.on_decision([&](const nlohmann::json& observation, int n) {
    decisions.note(observation);
    // Decisions 0 to 3 click and decision 4 is `done`, which gives five observations. The first
    // three clicks bring the number of open pages to four, and the fourth click tries to open one
    // more.
    return n < 4 ? click("c0") : done();
  });
  ASSERT_NO_FATAL_FAILURE(run_to_review());
  std::string o = pages_.origin();
  // "/tab3" appears twice because the fourth click's page was closed: the next observation is
  // again of the page that held the control.
  EXPECT_EQ(decisions.locations(), (std::vector<std::string>{o + "/", o + "/tab1", o + "/tab2", o + "/tab3", o + "/tab3"}))
      << bridge_.log();
  // The click whose page was closed still gets its receipt, so the count equals the number of
  // clicks and not the number of pages that stayed open.
  EXPECT_EQ(count("POST", "/effects/receipt"), 4u);
  // Closed before it ran, the fifth page asked for nothing.
  EXPECT_EQ(page_paths(), (std::set<std::string>{"/", "/tab1", "/tab2", "/tab3"})) << bridge_.log();
}

INSTANTIATE_TEST_SUITE_P(WorkOrders, NewPages, ::testing::ValuesIn(kOpeners),
                         [](const auto& info) { return vtr::test::case_name({info.param.name}); });

// A page opened on another origin is refused its document, and the click that opened it ends
// the run as an effect whose outcome is unknown. The address is a bare IP, which no resolver
// rule covers, so no connection at all may reach it, not even one the browser opens ahead.
class OtherOrigins : public WorkOrders, public ::testing::WithParamInterface<const char*> {};

TEST_P(OtherOrigins, APageOpenedThereReachesNothingAndEndsTheRun) {
  REQUIRE_CHROMIUM();
  vtr::fakes::RawPeer peer(vtr::fakes::RawPeer::close_after_request());
  std::string http = peer.url("/opened");
  std::string url = GetParam() + http.substr(http.find("://"));
  // A plain link to another origin would not be offered as a control, as the first test shows. The
  // summary hides its destination in a script, so it can be clicked and the refusal has to come
  // from the new page itself.
  pages_.on("GET", "/", html(page_with(kOpeners[1].control(url))));
  orders_.on_decision([&](const nlohmann::json&, int n) { return n == 0 ? click("c0") : done(); });
  start_bridge();
  ASSERT_EQ(bridge_.push_session().status, 200);
  ASSERT_EQ(bridge_.native("POST", Bridge::route("start")).status, 200);
  nlohmann::json receipt = bridge_.wait_for_end();
  EXPECT_EQ(receipt["evidence"]["outcome"], "execution_requires_reconciliation") << receipt.dump(2) << bridge_.log();
  // The receipt says `uncertain` because the click was made but its effect could not be
  // established. No second decision is asked for after that: the run goes straight to its stop
  // receipt.
  EXPECT_EQ(posts(), (std::vector<std::string>{"/claim", "/browser-decision", "/effects/admit",
                                               "/effects/receipt uncertain", "/stop-receipt"}))
      << bridge_.log();
  EXPECT_EQ(peer.connections(), 0u) << url;
}

INSTANTIATE_TEST_SUITE_P(WorkOrders, OtherOrigins, ::testing::Values("http", "https"),
                         [](const auto& info) { return vtr::test::case_name({info.param}); });

// The bridge's children as ps lists them: "pid state command" lines.
std::string children_of(pid_t pid) {
  // The `=` after each column name suppresses the header, so a bridge without children gives an
  // empty string. A zombie is still listed, with Z in its state. If ps cannot be run the text
  // returned is not empty, so a comparison with "" fails instead of passing by accident.
  vtr::process::Command ps("ps", {"--ppid", std::to_string(pid), "-o", "pid=,stat=,comm="});
  ps.set_stdin(vtr::process::Stdio::null);
  auto r = vtr::process::run_capture(ps, std::chrono::seconds(30));
  return r ? r->out : "ps failed: " + r.error();
}

TEST_F(WorkOrders, EachRunLeavesTheBridgeWithoutAChildOrAZombie) {
  REQUIRE_CHROMIUM();
  start_bridge();
  ASSERT_EQ(bridge_.push_session().status, 200);
  ASSERT_EQ(children_of(bridge_.pid()), "");
  std::atomic<int> first_decision{0};
  // `n` goes on counting across the runs. A run takes two decisions, a click and then `done`, so
  // the first ones are numbers 0, 2 and 4, which is `2 * run`. The value has to be set before the
  // run starts.
  orders_.on_decision([&](const nlohmann::json&, int n) { return n == first_decision ? click("c0") : done(); });
  for (int run = 0; run < 3; ++run) {
    std::string id = "wo" + std::to_string(run + 1);
    nlohmann::json order = make_order(pages_.origin());
    order["id"] = id;
    orders_.set_order(order);
    first_decision = 2 * run;
    ASSERT_EQ(bridge_.native("POST", Bridge::route("start", "v1", id)).status, 200);
    nlohmann::json receipt;
    ASSERT_TRUE(vtr::test::wait_until(
        [&] {
          receipt = bridge_.native("GET", Bridge::route("status", "v1", id)).json();
          // Waits for the field that appears after the stop receipt was answered, not just for a
          // closed state, so that the children are listed when the run has nothing left to do.
          return receipt.is_object() && receipt.contains("credits_reconciled");
        },
        std::chrono::seconds(150), std::chrono::milliseconds(50)))
        << receipt.dump(2) << bridge_.log();
    ASSERT_EQ(receipt["state"], "stopped") << receipt.dump(2) << bridge_.log();
    EXPECT_FALSE(receipt["evidence"]["inventory"]["processes"].empty());
    std::string left = children_of(bridge_.pid());
    std::cout << "after run " << run + 1 << ", ps --ppid " << bridge_.pid() << ": [" << left << "]\n";
    EXPECT_EQ(left, "") << "run " << run + 1;
  }
}

// The number after `key` in /proc/PID/status (0 when the process or the line is missing).
std::uint64_t status_number(const std::string& pid, const std::string& key) {
  // `key` must include the colon, so that it matches one field and not a longer name. `stoull`
  // skips the blanks before the number and stops at the unit: "RssAnon:  2048 kB" gives 2048,
  // which `anon_bytes` turns into 2097152 bytes.
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  return 0;
}
std::uint64_t anon_bytes(pid_t pid) { return status_number(std::to_string(pid), "RssAnon:") * 1024; }

// Resident memory that `root` and its descendants hold for themselves.
std::uint64_t anon_bytes_below(pid_t root) {
  // One pass over /proc records each process under its parent, and the walk below then follows the
  // links from `root`. A process that exits during the pass reads as having parent 0 and falls out
  // of the tree. Anonymous memory leaves out file-backed pages, so libraries mapped by many
  // browser processes are not added up repeatedly.
  std::multimap<pid_t, pid_t> children;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    children.emplace(static_cast<pid_t>(status_number(name, "PPid:")), std::stoi(name));
  }
  std::uint64_t total = 0;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    pid_t pid = frontier.back();
    frontier.pop_back();
    total += anon_bytes(pid);
    auto [lo, hi] = children.equal_range(pid);
    for (auto it = lo; it != hi; ++it) frontier.push_back(it->second);
  }
  return total;
}

std::uint64_t mem_available() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  while (in >> key >> kb) {
    if (key == "MemAvailable:") return kb * 1024;
    // Drops the unit and the line's end, so that the next read begins with a key. Lines without a
    // unit work too, as just the newline is left to drop.
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

TEST_F(WorkOrders, APageThatAllocatesWithoutEndEndsItsRunAndNotTheMachine) {
  REQUIRE_CHROMIUM();
  // 32 MiB at a time, touched so that it is resident; it stops at 6 GiB so that a broken
  // bound cannot take the machine.
  pages_.on("GET", "/", html(page_with(R"(<p>Growing</p><script>
const kept = [];
const grow = () => {
  if (kept.length >= 192) return;
  kept.push(new Uint8Array(32 << 20).fill(1));
  setTimeout(grow, 10);
};
addEventListener('load', () => setTimeout(grow, 0));
</script>)")));
  // Keeps the run going while the page grows. The run may last up to its step limit, and the
  // expected outcome further down is not the one for that limit, so it shows that the memory bound
  // ended the run.
  orders_.on_decision([](const nlohmann::json&, int) { return op("wait"); });
  start_bridge();
  ASSERT_EQ(bridge_.push_session().status, 200);
  // Both baselines are taken with the bridge running but before the order starts, so that the
  // browser's memory is in neither of them.
  std::uint64_t available_before = mem_available();
  std::uint64_t bridge_before = anon_bytes(bridge_.pid());
  ASSERT_EQ(bridge_.native("POST", Bridge::route("start")).status, 200);
  std::uint64_t peak = 0, bridge_peak = 0, available_low = available_before;
  nlohmann::json receipt;
  bool ended = vtr::test::wait_until(
      [&] {
        // The peaks are samples, taken about every 20 ms plus the time of the status request, so a
        // shorter spike can go unseen. The status request doubles as the test for the end of the
        // run.
        peak = std::max(peak, anon_bytes_below(bridge_.pid()));
        bridge_peak = std::max(bridge_peak, anon_bytes(bridge_.pid()));
        available_low = std::min(available_low, mem_available());
        receipt = bridge_.native("GET", Bridge::route("status")).json();
        return receipt.is_object() && receipt.contains("credits_reconciled");
      },
      std::chrono::seconds(150), std::chrono::milliseconds(20));
  // Printed before the assertions so that the figures are there for a failed run as well.
  // `available_low` starts at `available_before` and can just fall, so the difference does not
  // wrap below zero.
  std::cout << "peak held by the bridge and its browser: " << (peak >> 20) << " MiB, by the bridge alone: "
            << (bridge_peak >> 20) << " MiB (" << (bridge_before >> 20) << " MiB before); the machine's available memory fell by "
            << ((available_before - std::min(available_before, available_low)) >> 20) << " MiB\n";
  ASSERT_TRUE(ended) << receipt.dump(2) << bridge_.log();
  EXPECT_EQ(receipt["state"], "stopped") << receipt.dump(2) << bridge_.log();
  EXPECT_EQ(receipt["evidence"]["outcome"], "execution_requires_reconciliation");
  // The page would hold 192 arrays of 32 MiB, which is 6 GiB, if nothing stopped it. Staying under
  // half of that shows that the bound took effect before the page's own limit did.
  EXPECT_LT(peak, 3ull << 30);
  // None of the page's memory reaches the bridge; the sanitizer's quarantine of freed memory
  // (256 MiB) is all it gains.
  EXPECT_LT(bridge_peak, bridge_before + (512ull << 20)) << bridge_.log();
}

}  // namespace
