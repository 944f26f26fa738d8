// Work orders through the built bridge: the routes, the worker and the owned Chromium against
// a scripted gateway, with pages on a TLS server on 127.0.0.1.
#include <gtest/gtest.h>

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

vtr::fakes::Reply html(std::string body) { return text_reply(200, std::move(body), "text/html; charset=utf-8"); }

nlohmann::json click(const std::string& target) { return {{"operation", "click"}, {"target", target}}; }
nlohmann::json done() { return {{"operation", "done"}, {"target", nullptr}, {"requires_outcome_verification", true}}; }
nlohmann::json op(const std::string& name) { return {{"operation", name}, {"target", nullptr}}; }

bool alive(pid_t pid, double created_at) {
  vtr::work_orders::ProcStat st;
  if (vtr::work_orders::read_proc_stat(pid, st) != vtr::work_orders::ProcRead::ok) return false;
  (void)created_at;
  return st.state != 'Z';
}

class WorkOrders : public ::testing::Test {
 protected:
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

  void start_bridge(std::vector<std::string> wrap = {}, bool enabled = true) {
    std::string error;
    ASSERT_TRUE(bridge_.start(gateway_.origin(), error, std::move(wrap), enabled)) << error;
  }

  // The sub-paths the gateway saw for the order, POSTs only, with the receipt's outcome.
  std::vector<std::string> posts() {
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
    for (const auto& c : orders_.calls()) n += c.method == method && c.sub == sub;
    return n;
  }
  std::set<std::string> page_paths() {
    std::set<std::string> out;
    for (const auto& r : pages_.requests()) out.insert(r.path);
    return out;
  }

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
  EXPECT_EQ(posts(), (std::vector<std::string>{"/claim", "/browser-decision", "/effects/admit",
                                               "/effects/receipt returned", "/browser-decision", "/stop-receipt"}));

  // Only the link offered outside the form, to the same origin; the button is offered too.
  ASSERT_EQ(observations.size(), 2u);
  const auto& first = observations[0];
  EXPECT_EQ(first["location"], pages_.origin() + "/");
  std::vector<std::string> labels;
  for (const auto& c : first["controls"]) labels.push_back(c["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"Next page", "Press"}));
  EXPECT_NE(observations[1]["context"].get<std::string>().find("Arrived at the next page."), std::string::npos);
  EXPECT_EQ(page_paths(), (std::set<std::string>{"/", "/style.css", "/app.js", "/next"}));

  // Digests as another implementation computes them.
  std::string evidence_digest = vtr::fakes::python_form_digest(receipt["evidence"]);
  EXPECT_EQ(receipt["evidence_digest"], evidence_digest);
  for (const auto& c : orders_.calls())
    if (c.sub == "/stop-receipt") EXPECT_EQ(c.body["evidence_digest"], evidence_digest);
  for (const auto& c : orders_.calls())
    if (c.sub == "/effects/admit") EXPECT_EQ(c.body["observation_digest"], vtr::fakes::python_form_digest(first));

  const auto& inventory = receipt["evidence"]["inventory"];
  EXPECT_EQ(inventory["inventory_complete"], true);
  EXPECT_FALSE(inventory["processes"].empty());
  for (const auto& p : inventory["processes"]) EXPECT_FALSE(alive(p["pid"].get<pid_t>(), p["created_at"]));
  EXPECT_TRUE(bridge_.profiles().empty());
}

}  // namespace
