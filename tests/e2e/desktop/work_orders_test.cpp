// Device work orders through the built desktop: the order read from the fake gateway and
// checked, and its actions relayed to a scripted bridge, or to the real bridge runtime.
#include <atomic>
#include <future>
#include <mutex>
#include <regex>

#include "tests/desktop/account/order_fixture.hpp"
#include "tests/e2e/desktop/account_desktop.hpp"
#include "tests/fakes/gateway/work_orders.hpp"

namespace {

using namespace vtr::test;
using vtr::fakes::json_reply;
using vtr::fakes::RecordedRequest;
using vtr::fakes::Reply;
using vtr::fakes::text_reply;

// Drives the order commands of the desktop through a driver connection and checks the answer text
// or error code that comes back. An inspection is served from a fake gateway; an action first
// passes checks on its name, ids and calling window, reads the order, and is then sent to a bridge
// whose reply is relayed or turned into an error code. The first fixture scripts both servers
// through maps that the test body fills and the handlers read, so both sides take the same mutex.
// Environment settings and the first replies go in before launch; later replies can be swapped
// while the program runs.
constexpr const char* kVenture = "ven_1";
// Size in bytes of the largest bridge reply that is still relayed; one byte more gives
// native_order_response_bounds.
constexpr std::size_t kBridgeLimit = 262'144;

using vtr::test::order_fixture;
using vtr::test::order_fixture_text;

// With an empty order this is the common prefix of the order paths, which the gateway handler and
// gateway_order_reads() rely on.
std::string order_path(const std::string& order) { return "/api/ventures/ven_1/device-work-orders/" + order; }

// The fixture's text for order `id`, with the value at `pointer` written as `raw` JSON text.
std::string order_text(const std::string& id, const std::string& pointer = "", const std::string& raw = "") {
  // A JSON value cannot carry texts such as 18446744073709551616 unchanged, since dumping would
  // turn it into a float. So a marker string is stored at the pointer, the document is dumped, and
  // the marker is cut out with its quotes (7 characters plus 2, hence 9) and replaced by raw. A
  // pointer to a missing member, such as /manifest/extra, adds it; the pointer /id overrides the
  // id argument.
  Json doc = order_fixture();
  doc["id"] = id;
  if (pointer.empty()) return doc.dump();
  doc[Json::json_pointer(pointer)] = "@@raw@@";
  std::string text = doc.dump();
  text.replace(text.find("\"@@raw@@\""), 9, raw);
  return text;
}

class DeviceOrders : public AccountDesktop {
 protected:
  // Both handlers are fallbacks that look up their reply at request time, so a test may call
  // serve() between two commands and the next read sees the new text.
  void SetUp() override {
    AccountDesktop::SetUp();
    // Every order below the venture is the fixture under its requested id, unless a test
    // serves another text for it.
    gw_.server().otherwise([this](const RecordedRequest& r) {
      const std::string prefix = order_path("");
      if (r.method != "GET" || r.path.rfind(prefix, 0) != 0) return json_reply(404, {{"detail", "Not Found"}});
      std::lock_guard l(mu_);
      // The key is the full request path, as serve() stores it; the unserved case below needs just
      // the id, so it strips the prefix.
      if (auto it = served_.find(r.path); it != served_.end()) return it->second;
      return text_reply(200, order_text(r.path.substr(prefix.size())), "application/json");
    });
    // Replies are chosen by path alone, whatever the method, so the method has to be checked from
    // the recorded requests. An unscripted path gets a 200 that echoes it.
    bridge_.otherwise([this](const RecordedRequest& r) {
      std::lock_guard l(mu_);
      auto it = bridge_replies_.find(r.path);
      return it != bridge_replies_.end() ? it->second : json_reply(200, {{"path", r.path}});
    });
    // Tests that need other settings change this list before launch_connected(): one replaces it
    // whole to move the bridge address, others append to it.
    extra_env_ = {{"VELTRANE_TEST_GRANT_ORDER_ACTION", "1"}, {"VELTRANE_TEST_ORDER_BRIDGE_URL", bridge_.origin()}};
  }

  void serve(const std::string& order, Reply reply) {
    std::lock_guard l(mu_);
    served_[order_path(order)] = std::move(reply);
  }
  void bridge_answers(const std::string& order, const std::string& action, Reply reply) {
    std::lock_guard l(mu_);
    bridge_replies_["/native/device-work-orders/ven_1/" + order + "/" + action] = std::move(reply);
  }

  webview::driver::Answer inspect(const std::string& order, const std::string& venture = kVenture) {
    return invoke("inspect_device_work_order", {{"ventureId", venture}, {"orderId", order}});
  }
  webview::driver::Answer act(const std::string& order, const std::string& action) {
    return invoke("device_work_order_action", {{"ventureId", kVenture}, {"orderId", order}, {"action", action}});
  }
  // "start" of ord_1 on its own driver connection: the answer's text or the rejection. The
  // bridge holds its 200 until held_start_ is released.
  std::future<std::string> start_in_background() {
    // This route for one method and path takes the start of ord_1 away from the fallback handler,
    // so bridge_answers() has no say in it.
    bridge_.on("POST", "/native/device-work-orders/ven_1/ord_1/start", [this](const RecordedRequest&) {
      held_start_.arrive_and_wait();
      return json_reply(200, {{"state", "starting"}});
    });
    // The command blocks until the bridge replies, so it gets a connection of its own and leaves
    // the test's client free to sign out meanwhile. second_client() runs here on the calling
    // thread, before the task starts, and the lambda owns the client until the task is done.
    return std::async(std::launch::async, [other = std::make_shared<Client>(second_client())] {
      auto a = other->invoke("main", "device_work_order_action",
                             {{"ventureId", kVenture}, {"orderId", "ord_1"}, {"action", "start"}},
                             std::string(kConsolePage), 60s);
      // Three endings share one string: the JSON value when resolved, the command's error code
      // when rejected, and the driver's own error when no answer came.
      return a ? (a->resolved ? a->value_json : a->error) : a.error();
    });
  }
  // Counts order reads below ven_1 since the server began recording. Tests compare two counts
  // rather than one absolute number.
  std::size_t gateway_order_reads() {
    std::size_t n = 0;
    for (const auto& r : gw_.requests()) n += r.path.rfind(order_path(""), 0) == 0;
    return n;
  }

  Latch held_start_;
  std::mutex mu_;
  std::map<std::string, Reply> served_;
  std::map<std::string, Reply> bridge_replies_;
  // Declared after the latch, the mutex and the reply map that its handlers use, so it is
  // destroyed before them.
  vtr::fakes::FakeHttpServer bridge_;
};

// Folds an answer into one comparable string, so that tables can expect "ok" and error codes in
// the same column.
std::string outcome(const webview::driver::Answer& a) { return a.resolved ? "ok" : a.error; }

// The error tells which check refused the order: device_order_response_invalid for a wrong shape
// or type, device_order_scope_invalid for a well-typed value outside what is permitted, and
// device_order_identity_mismatch for another order's id.
TEST_F(DeviceOrders, InspectionChecksTheOrderAgainstItsReview) {
  launch_connected();
  auto accepted = inspect("ord_1");
  ASSERT_TRUE(accepted.resolved) << accepted.error;
  EXPECT_EQ(accepted.value_json,
            order_fixture_text("work_order.console.json"));
  // The bridge runtime asks the gateway too, on its own time: the read is found by its path.
  std::optional<RecordedRequest> gateway_saw;
  for (const auto& r : gw_.requests())
    if (r.path == order_path("ord_1")) gateway_saw = r;
  ASSERT_TRUE(gateway_saw);
  EXPECT_EQ(gateway_saw->method, "GET");
  EXPECT_EQ(gateway_saw->header("authorization").value_or(""), "Bearer at_1");

  std::string origins21 = "[";
  for (int i = 0; i < 21; ++i) origins21 += (i ? ",\"https://o" : "\"https://o") + std::to_string(i) + ".test\"";
  origins21 += "]";
  std::string title;
  // Alternates a 3-byte arrow with a 2-byte letter: 160 characters in 80 * 3 + 80 * 2 = 400 bytes.
  // The row expects "ok", so a title limit counted in bytes and set below 400 would fail it.
  for (int i = 0; i < 160; ++i) title += i % 2 ? "\xC3\xA9" : "\xE2\x86\x92";
  struct Row {
    const char* name;
    std::string pointer, raw;
    std::string expect;
  };
  // Neighbouring rows separate type from range. A duration of 1.0 is a float and fails as a
  // response, while the integers 0 and 1801 fail as scope; 2^64 does not fit an unsigned 64-bit
  // integer and fails as a response, while 1000001 fits and fails as scope. The digest row keeps
  // 64 characters, so its capital A is what gets it refused.
  const std::vector<Row> rows = {
      {"manifest extra key", "/manifest/extra", "1", "device_order_response_invalid"},
      {"claimed_at a number", "/claimed_at", "5", "device_order_response_invalid"},
      {"21 origins", "/manifest/origins", origins21, "device_order_scope_invalid"},
      {"origin with a slash", "/manifest/origins/0", R"("https://example.test/")", "device_order_scope_invalid"},
      {"origin HTTPS", "/manifest/origins/0", R"("HTTPS://example.test")", "device_order_scope_invalid"},
      {"origin with a user", "/manifest/origins/0", R"("https://me@example.test")", "device_order_scope_invalid"},
      {"origin with a path", "/manifest/origins/0", R"("https://example.test/a")", "device_order_scope_invalid"},
      {"origin with ?", "/manifest/origins/0", R"("https://example.test?")", "device_order_scope_invalid"},
      {"origin with #", "/manifest/origins/0", R"("https://example.test#")", "device_order_scope_invalid"},
      {"origin http", "/manifest/origins/0", R"("http://example.test")", "device_order_scope_invalid"},
      {"origin with a port", "/manifest/origins/0", R"("https://example.test:444")", "ok"},
      {"digest with A", "/review_digest", R"("A123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")",
       "device_order_scope_invalid"},
      {"duration 1.0", "/manifest/duration_seconds", "1.0", "device_order_response_invalid"},
      {"ceiling 2^64", "/manifest/credit_ceiling_micro", "18446744073709551616", "device_order_response_invalid"},
      {"ceiling 1000001", "/manifest/credit_ceiling_micro", "1000001", "device_order_scope_invalid"},
      {"duration 0", "/manifest/duration_seconds", "0", "device_order_scope_invalid"},
      {"duration 1801", "/manifest/duration_seconds", "1801", "device_order_scope_invalid"},
      {"id in other case", "/id", R"("Ord_1")", "device_order_identity_mismatch"},
      {"multibyte title of 160", "/manifest/title", Json(title).dump(), "ok"},
  };
  // One launch serves the whole table because an inspection reads the order from the gateway
  // again.
  for (const auto& row : rows) {
    serve("ord_1", text_reply(200, order_text("ord_1", row.pointer, row.raw), "application/json"));
    EXPECT_EQ(outcome(inspect("ord_1")), row.expect) << row.name;
  }

  // The bound is the compact text's, whatever the gateway's own text of it.
  auto padded = [](std::size_t compact_size) {
    Json doc = order_fixture();
    doc["padding"] = "";
    doc["padding"] = std::string(compact_size - doc.dump().size(), 'p');
    return doc;
  };
  // Indentation makes the body sent larger than 262,144 bytes while its compact form is exactly
  // that, and it still passes. The next case is one compact byte longer and is refused.
  serve("ord_1", text_reply(200, padded(262'144).dump(2), "application/json"));
  EXPECT_EQ(outcome(inspect("ord_1")), "ok");
  serve("ord_1", text_reply(200, padded(262'145).dump(), "application/json"));
  EXPECT_EQ(outcome(inspect("ord_1")), "device_order_response_bounds");
}

TEST_F(DeviceOrders, InspectionRefusals) {
  launch_connected();
  const auto before = gateway_order_reads();
  // A slash, a dot segment or an empty id would change which path the request names, and 129
  // characters is one past the longest id accepted. The list is tried as order id and as venture
  // id.
  for (const std::string& id : {std::string("a/b"), std::string(".."), std::string(""), std::string(129, 'o')}) {
    EXPECT_EQ(outcome(inspect(id)), "device_order_identifier_invalid") << id;
    EXPECT_EQ(outcome(inspect("ord_1", id)), "device_order_identifier_invalid") << id;
  }
  // The gateway's fallback answers under whatever id was asked for, so this longest id also passes
  // the identity check. It accounts for the single read counted below.
  EXPECT_EQ(outcome(inspect(std::string(128, 'o'))), "ok");
  EXPECT_EQ(gateway_order_reads(), before + 1) << "a refused id reached the gateway";

  // The ids are good here; the page address given as the caller is what gets the command refused.
  EXPECT_EQ(outcome(invoke("inspect_device_work_order", {{"ventureId", kVenture}, {"orderId", "ord_1"}},
                           std::string("http://127.0.0.1:2/app"))),
            "native_account_origin_denied");

  // A 401 ends the session, so it comes last.
  struct Row {
    const char* name;
    Reply reply;
  };
  // A complete, valid order sent with 201 is refused like the failures, so a good body does not
  // make up for a status other than 200.
  const std::vector<Row> rows = {
      {"cut off", vtr::fakes::cut_short_reply(order_text("ord_1"), 10, "application/json")},
      {"201", text_reply(201, order_text("ord_1"), "application/json")},
      {"204", text_reply(204, "", "")},
      {"404", json_reply(404, {{"detail", "Not Found"}})},
      {"401", json_reply(401, {{"detail", "expired"}})},
  };
  for (const auto& row : rows) {
    serve("ord_1", row.reply);
    EXPECT_EQ(outcome(inspect("ord_1")), "device_order_review_unavailable") << row.name;
  }
}

TEST_F(DeviceOrders, ActionsAnswerWhatTheBridgeSaid) {
  // Four characters of brackets and quotes plus kBridgeLimit - 4 letters give exactly the limit;
  // the second text is one byte longer.
  std::string exact = "[\"" + std::string(kBridgeLimit - 4, 'x') + "\"]";
  std::string over = "[\"" + std::string(kBridgeLimit - 3, 'x') + "\"]";
  // The redirect carries an error code in its own body. The row expects that code, and the check
  // on /elsewhere below shows that Location was not requested.
  Reply moved = json_reply(302, {{"error", {{"code", "native_moved_here"}}}});
  moved.headers.emplace_back("Location", bridge_.origin() + "/elsewhere");
  struct Row {
    const char* order;
    const char* action;
    Reply reply;
    std::string expect;  // "ok" for a value
  };
  // A code is picked up from error.code or from detail.error.code, but verified_account_required,
  // which lacks the native_ prefix, is replaced by the general rejection. An oversized body is
  // reported as such even with a 409, and a reply cut off midway counts as unconfirmed, not as
  // rejected. Orders differ from row to row because replies are keyed by path, which lets the
  // whole table be installed before launch.
  const std::vector<Row> rows = {
      {"o1", "start", json_reply(409, {{"detail", {{"error", {{"code", "native_executor_busy_or_unreconciled"}}}}}}),
       "native_executor_busy_or_unreconciled"},
      {"o2", "status", json_reply(401, {{"error", {{"code", "native_auth_required"}}}}), "native_auth_required"},
      {"o3", "cancel", json_reply(401, {{"detail", {{"error", {{"code", "verified_account_required"}}}}}}),
       "native_order_request_rejected"},
      {"o4", "status", text_reply(500, "Internal Server Error"), "native_order_request_rejected"},
      {"o5", "start", moved, "native_moved_here"},
      {"o6", "preflight", text_reply(200, exact, "application/json"), "ok"},
      {"o7", "preflight", text_reply(200, over, "application/json"), "native_order_response_bounds"},
      {"o8", "cancel", text_reply(409, over, "application/json"), "native_order_response_bounds"},
      {"o9", "status", text_reply(200, "", "application/json"), "native_order_response_invalid"},
      {"o10", "status", text_reply(200, "ok", "text/plain"), "native_order_response_invalid"},
      {"o11", "status", vtr::fakes::cut_short_reply(R"({"state":"running"})", 5, "application/json"),
       "native_order_result_unconfirmed"},
  };
  for (const auto& row : rows) bridge_answers(row.order, row.action, row.reply);
  bridge_answers("o12", "status", text_reply(200, R"({"z":1,"a":{"y":[3,{"c":1,"b":2}],"x":18446744073709551616}})",
                                             "application/json"));
  launch_connected();
  for (const auto& row : rows) {
    auto a = act(row.order, row.action);
    EXPECT_EQ(outcome(a), row.expect) << row.order << " " << row.action;
    // One row of the table, o6, expects a value, so comparing with its text is enough.
    if (a.resolved) {
      EXPECT_EQ(a.value_json, exact) << row.order;
    }
  }
  // The reply is parsed and written anew, not passed through as bytes: object keys come out sorted
  // at both levels, array order stays, and 2^64 becomes a double.
  EXPECT_EQ(act("o12", "status").value_json, R"({"a":{"x":1.8446744073709552e+19,"y":[3,{"b":2,"c":1}]},"z":1})");

  std::map<std::string, const RecordedRequest*> seen;
  // The map below points into this vector, so it has to be a named copy that outlives the checks.
  auto requests = bridge_.requests();
  for (const auto& r : requests) seen[r.path] = &r;
  EXPECT_FALSE(seen.count("/elsewhere")) << "the redirect was followed";
  // start and cancel change something and go out as POST; status and preflight are reads and go
  // out as GET.
  for (const auto& [path, method] : std::vector<std::pair<std::string, std::string>>{
           {"/native/device-work-orders/ven_1/o1/start", "POST"}, {"/native/device-work-orders/ven_1/o2/status", "GET"},
           {"/native/device-work-orders/ven_1/o3/cancel", "POST"}, {"/native/device-work-orders/ven_1/o6/preflight", "GET"}}) {
    // Must stop the test on a missing path: seen[path] would otherwise insert a null pointer and
    // the next line would dereference it.
    ASSERT_TRUE(seen.count(path)) << path;
    const RecordedRequest& r = *seen[path];
    EXPECT_EQ(r.method, method) << path;
    EXPECT_TRUE(std::regex_match(r.header("x-native-token").value_or(""), std::regex("[0-9a-f]{64}"))) << path;
    EXPECT_EQ(r.header("user-agent").value_or(""), "QuorlinDesktop/0.1.47");
    EXPECT_FALSE(r.header("origin")) << path;
    EXPECT_FALSE(r.header("content-type")) << path;
    EXPECT_EQ(r.body, "") << path;
  }

  // Refused before the bridge hears of them.
  serve("other", text_reply(200, [] {
          Json doc = order_fixture();
          doc["id"] = "other";
          doc["device_id"] = "dev_2";
          return doc.dump();
        }(), "application/json"));
  // Taken after the table's traffic, so the checks below measure the refused calls alone.
  const auto heard = bridge_.requests().size();
  const auto read = gateway_order_reads();
  // Action names are matched with case. The name is checked before the order is read, which the
  // unchanged read count proves.
  EXPECT_EQ(outcome(act("o1", "Start")), "native_order_action_invalid");
  EXPECT_EQ(outcome(act("o1", "")), "native_order_action_invalid");
  EXPECT_EQ(gateway_order_reads(), read) << "an invalid action read the order";
  EXPECT_EQ(outcome(act("other", "start")), "device_order_identity_mismatch");
  EXPECT_EQ(outcome(act("a/b", "start")), "device_order_identifier_invalid");
  // The page address is the console's, but the call comes from the setup window, and that is
  // enough to refuse it.
  EXPECT_EQ(outcome(invoke("device_work_order_action", {{"ventureId", kVenture}, {"orderId", "o1"}, {"action", "start"}},
                           std::string(kConsolePage), "setup")),
            "native_account_origin_denied");
  EXPECT_EQ(bridge_.requests().size(), heard) << "a refused action reached the bridge";
}

TEST_F(DeviceOrders, WithTheBridgeDownNothingIsConfirmed) {
  // Assigned whole, because appending would leave the fixture's bridge address in the list as
  // well. Nothing is expected to listen at this port, so even the reads, status and preflight, end
  // unconfirmed.
  extra_env_ = {{"VELTRANE_TEST_GRANT_ORDER_ACTION", "1"}, {"VELTRANE_TEST_ORDER_BRIDGE_URL", "http://127.0.0.1:1"}};
  launch_connected();
  for (const char* action : {"start", "status", "cancel", "preflight"})
    EXPECT_EQ(outcome(act("ord_1", action)), "native_order_result_unconfirmed") << action;
}

TEST_F(DeviceOrders, AStepThatFailsConfirmsNothing) {
  // Appended, so the scripted bridge stays reachable and its empty request list shows that the
  // failure came before anything was sent.
  extra_env_.emplace_back("VELTRANE_TEST_FAIL_STEP", "order_action");
  launch_connected();
  for (const char* action : {"start", "status"})
    EXPECT_EQ(outcome(act("ord_1", action)), "native_order_result_unconfirmed") << action;
  EXPECT_TRUE(bridge_.requests().empty());
}

TEST_F(DeviceOrders, ASignOutWhileTheBridgeActsDropsItsReply) {
  launch_connected();
  auto pending = start_in_background();
  // Places the sign-out between the bridge's receipt of the start and its reply. The account then
  // differs from the one that sent the action, and the 200 must not be handed out.
  ASSERT_TRUE(held_start_.wait_arrived());
  auto out = invoke("desktop_auth_sign_out");
  ASSERT_TRUE(out.resolved) << out.error;
  EXPECT_EQ(out.value["state"], "signed_out");
  held_start_.release();
  EXPECT_EQ(pending.get(), "native_order_account_changed");
}

TEST_F(DeviceOrders, AnotherAccountStepAtTheLastReadingIsWaitedFor) {
  // The session lives 20 s, so every account step refreshes it; once the bridge has the start,
  // a reconnect's refresh keeps the account for about a second.
  std::atomic<bool> slow{false};
  std::atomic<int> refreshes{0};
  seed("at_1", 10);
  // The refreshed token stands for the same user and device, so the account is unchanged and the
  // start may keep its result.
  gw_.accept_token("at_r", {"usr_1", "dev_1"});
  gw_.server().on("POST", "/auth/device/refresh", [&](const RecordedRequest&) {
    ++refreshes;
    Reply r = json_reply(200, {{"access_token", "at_r"}, {"refresh_token", "rt_r"}, {"subject", "usr_1"},
                               {"device_id", "dev_1"}, {"expires_in", 20}});
    if (slow) r.delay = 1000ms;
    return r;
  });
  launch_connected();
  auto pending = start_in_background();
  ASSERT_TRUE(held_start_.wait_arrived());
  // Set after the start has reached the bridge, so the refreshes of the launch and of the start
  // itself are answered without delay.
  slow = true;
  const int before = refreshes;
  auto reconnect = std::async(std::launch::async, [other = std::make_shared<Client>(second_client())] {
    auto a = other->invoke("main", "desktop_auth_reconnect", Json::object(), std::string(kConsolePage), 60s);
    return a && a->resolved ? a->value["state"].get<std::string>() : std::string("failed");
  });
  // A further refresh proves that the reconnect is inside its one-second wait when the bridge is
  // released. The start then has to wait for that step and still return its value, not
  // native_order_account_changed.
  ASSERT_TRUE(wait_until([&] { return refreshes > before; }, 30s)) << "the reconnect did not refresh";
  held_start_.release();
  EXPECT_EQ(pending.get(), R"({"state":"starting"})");
  EXPECT_EQ(reconnect.get(), "connected");
}

// The real bridge runtime behind the desktop.
class DeviceOrdersAtTheRuntime : public AccountDesktop {
 protected:
  void SetUp() override {
    AccountDesktop::SetUp();
    // A start that gave up on a slow bridge would leave it without the session.
    extra_env_ = {{"VELTRANE_TEST_GRANT_ORDER_ACTION", "1"}, {"VELTRANE_TEST_BRIDGE_HEALTH_LIMIT_MS", "30000"}};
  }
  void launch_with_bridge_session() {
    launch_connected();
    // The health check may go unanswered a moment while the bridge is busy.
    ASSERT_TRUE(wait_until([&] {
      // The type is checked first because value() throws on JSON that is not an object, as an
      // unanswered health check may yield.
      Json health = bridge_health();
      return health.is_object() && health.value("connected", false);
    }, 30s)) << "no session at the bridge";
  }
  webview::driver::Answer act(const std::string& action) {
    return invoke("device_work_order_action", {{"ventureId", kVenture}, {"orderId", "ord_1"}, {"action", action}});
  }
  // Takes over the order routes on the base class's gateway, which is already constructed when
  // this member is initialised.
  vtr::fakes::FakeWorkOrders orders_{gw_, order_fixture()};
};

TEST_F(DeviceOrdersAtTheRuntime, AWrongNativeTokenIsRefusedByTheBridge) {
  extra_env_.emplace_back("VELTRANE_TEST_ORDER_NATIVE_TOKEN", std::string(64, '0'));
  // The session must be up first; then the refusal is about the token and not about a bridge that
  // lacks an account.
  launch_with_bridge_session();
  EXPECT_EQ(outcome(act("status")), "native_auth_required");
}

// Status after preflight still says not_started, so the preflight ran against the real runtime
// without beginning the work.
TEST_F(DeviceOrdersAtTheRuntime, PreflightAndStatusEndToEnd) {
  launch_with_bridge_session();
  auto preflight = act("preflight");
  ASSERT_TRUE(preflight.resolved) << preflight.error;
  EXPECT_EQ(preflight.value["order_id"], "ord_1");
  EXPECT_EQ(preflight.value["state"], "approved");
  EXPECT_EQ(preflight.value["execution_started"], false);
  auto status = act("status");
  ASSERT_TRUE(status.resolved) << status.error;
  EXPECT_EQ(status.value["state"], "not_started") << status.value_json;
}

}  // namespace
