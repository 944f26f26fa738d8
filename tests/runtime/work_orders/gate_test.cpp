// The computer-use gate: argument rules, the order of the host's checks and the driver's failures.
#include <gtest/gtest.h>

#include "tests/runtime/work_orders/codes.hpp"

#include "runtime/work_orders/computer_use_gate.hpp"

using namespace vtr::work_orders;
using nlohmann::json;

using work_orders_test::code_of;

namespace {

// What a gate's driver and two hooks share: each callback adds its own word to `log` when it runs,
// so the log shows both the order of the checks and how far a call got. The tests give each case a
// new one, so that its log starts empty.
struct Calls {
  std::vector<std::string> log;
  // The answers are JSON rather than bool so that a case can return something merely truthy: the
  // number 1 from authorize is refused as `computer_use_scope_denied`.
  json authorize_answer = true;
  json admit_answer = true;
  bool driver_fails = false;
  std::string digest;
};

// The callbacks hold `c` by reference, so it must outlive the gate, and edits made after
// construction still count. With `hooks` false the gate gets a driver and nothing to ask, which
// `invoke` refuses.
ComputerUseGate gate(Calls& c, bool hooks = true) {
  auto driver = [&c](const json& args, const std::string&) -> json {
    c.log.push_back("driver");
    if (c.driver_fails) throw std::runtime_error("driver failed");
    // Echoing the arguments lets a test read what the gate passed to the driver, as opposed to
    // what the caller gave it.
    return {{"ok", true}, {"args", args}};
  };
  if (!hooks) return ComputerUseGate("wo1", "s1", driver);
  return ComputerUseGate(
      "wo1", "s1", driver,
      [&c](const std::string&, const std::string&, const json&) {
        c.log.push_back("authorize");
        return c.authorize_answer;
      },
      [&c](const std::string&, const std::string&, const std::string&, const std::string& digest) {
        c.log.push_back("admit");
        c.digest = digest;
        return c.admit_answer;
      });
}

TEST(ComputerUseGate, RefusesBeforeAnyHookOrRunsTheChecksInOrder) {
  json click{{"action", "click"}, {"app", "com.example.App"}, {"x", 1}};
  // Patches a copy, so the cases don't affect each other; a key in the patch replaces the one in
  // `click` or is added to it.
  auto with = [&](json patch) {
    json a = click;
    a.merge_patch(patch);
    return a;
  };
  struct Case {
    const char* name;
    // The "32769 bytes" case measures its own padding. `click` dumps to 48 bytes and the added
    // text key costs 10 (comma, quoted name, colon, two quotes), so 32711 letters make the whole
    // request exactly 32769 bytes.
    json args;
    std::string invocation;
    std::function<void(Calls&)> edit;
    std::string code;
    // An empty list means the refusal came before any callback ran. A full effect lists authorize
    // twice, since the scope is asked again after admission and just before the driver; a read
    // skips admission and is asked once.
    std::vector<std::string> log;
  } cases[] = {
      {"effect", click, "inv-1", [](Calls&) {}, "", {"authorize", "admit", "authorize", "driver"}},
      {"read", with({{"action", "capture"}}), "inv-1", [](Calls&) {}, "", {"authorize", "driver"}},
      {"bring to front", with({{"bring_to_front", true}}), "inv-1", [](Calls&) {},
       "computer_use_foreground_permission_required", {}},
      {"foreground delivery", with({{"delivery_mode", "foreground"}}), "inv-1", [](Calls&) {},
       "computer_use_foreground_permission_required", {}},
      {"one-label app", with({{"app", "finder"}}), "inv-1", [](Calls&) {}, "computer_use_explicit_app_required", {}},
      {"pid given", with({{"pid", 42}}), "inv-1", [](Calls&) {}, "computer_use_explicit_app_required", {}},
      {"unknown action", with({{"action", "launch"}}), "inv-1", [](Calls&) {}, "computer_use_explicit_app_required", {}},
      {"32769 bytes", with({{"text", std::string(32769 - click.dump().size() - 10, 't')}}), "inv-1", [](Calls&) {},
       "computer_use_request_bounds", {}},
      {"bad invocation id", click, "inv 1", [](Calls&) {}, "computer_use_request_invalid", {}},
      {"scope denied", click, "inv-1", [](Calls& c) { c.authorize_answer = 1; }, "computer_use_scope_denied", {"authorize"}},
      {"not admitted", click, "inv-1", [](Calls& c) { c.admit_answer = false; }, "computer_use_effect_not_admitted",
       {"authorize", "admit"}},
      {"driver fails an effect", click, "inv-1", [](Calls& c) { c.driver_fails = true; },
       "uncertain:computer_use_effect_outcome_uncertain", {"authorize", "admit", "authorize", "driver"}},
      {"driver fails a read", with({{"action", "wait"}}), "inv-1", [](Calls& c) { c.driver_fails = true; },
       "computer_use_observation_failed", {"authorize", "driver"}},
  };
  for (const auto& c : cases) {
    Calls calls;
    c.edit(calls);
    auto g = gate(calls);
    EXPECT_EQ(code_of([&] { g.invoke(c.invocation, c.args); }), c.code) << c.name;
    EXPECT_EQ(calls.log, c.log) << c.name;
  }
  Calls none;
  EXPECT_EQ(code_of([&] { gate(none, false).invoke("inv-1", click); }), "computer_use_host_gate_missing");
}

TEST(ComputerUseGate, TheDriverGetsBackgroundDeliveryAndTheDigestCoversIt) {
  Calls calls;
  auto g = gate(calls);
  json result = g.invoke("inv-1", {{"action", "click"}, {"app", "com.example.App"}});
  EXPECT_EQ(result["args"]["delivery_mode"], "background");
  EXPECT_EQ(result["args"]["bring_to_front"], false);
  EXPECT_EQ(result["args"]["raise_window"], false);
  EXPECT_EQ(calls.digest.size(), 64u);
  // Copied because the next `invoke` overwrites `calls.digest`. The second call spells out the
  // background delivery that the first left out; equal digests show that the digest is taken after
  // the defaults are filled in.
  std::string first = calls.digest;
  g.invoke("inv-1", {{"action", "click"}, {"app", "com.example.App"}, {"delivery_mode", "background"}});
  EXPECT_EQ(calls.digest, first);
}

}  // namespace
