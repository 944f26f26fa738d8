// Decision records: the question body, the composition of a proposal from the model's
// answers, and the freshness test of a proposal.
#include <gtest/gtest.h>

#include "tests/runtime/work_orders/codes.hpp"

#include "runtime/work_orders/decision.hpp"
#include "tests/fakes/gateway/work_orders.hpp"

using namespace vtr::work_orders;
using namespace vtr::work_orders::decision;
using nlohmann::json;

using work_orders_test::code_of;

namespace {

// The default pair differs only in visibility: c0 is visible, c1 is not, and both are enabled and
// offer click. A test that sees c1 left out or refused can therefore put it down to the visible
// flag alone.
Observation observation(std::vector<Control> controls = {{"c0", "Next page", {"click"}, true, true},
                                                         {"c1", "Hidden", {"click"}, false, true}}) {
  Observation o;
  o.revision = "r1";
  o.application = "com.google.Chrome";
  o.location = "https://shop.example/";
  o.goal = "Find the next page.";
  o.context = "Start";
  o.controls = std::move(controls);
  return o;
}

// Answers choosing `op` (and `target` for click) with probability p, the rest spread evenly.
json answers(const Observation& o, const std::string& op, double p, const std::string& target = "c0") {
  // The questions come from the request itself, so the answers have one head for each question
  // asked. An observation that request refuses cannot be used here, because the refusal is thrown
  // before an answer is built.
  json body = request(o);
  json heads = json::object();
  for (auto& [name, question] : body["questions"].items()) {
    // Each question other than operation takes the target as its choice, so click_target is
    // answered even when the operation is done or wait.
    std::string choice = name == "operation" ? op : target;
    json probabilities = json::object();
    // The remainder is shared among the options not chosen, so each head sums to 1. With p = 0.95,
    // the four operations get 0.95 and three times about 0.0167; the two targets get 0.95 and
    // 0.05.
    std::size_t others = question["criteria"].size() - 1;
    for (auto& [key, _] : question["criteria"].items())
      probabilities[key] = key == choice ? p : (1 - p) / static_cast<double>(others);
    heads[name] = {{"type", "choice"}, {"choice", choice}, {"probabilities", probabilities}};
  }
  // Must be the model name that request puts in its body, since parse refuses answers from another
  // model.
  return {{"model", "tovik-1.13.0"}, {"answers", heads}};
}

TEST(DecisionRequest, OffersOnlyVisibleEnabledControlsAndTheirOperations) {
  // Keep auto here: the operations are compared in the order request wrote them, and a plain json
  // object would sort its keys, giving blocked, click, done, wait.
  auto body = request(observation());
  EXPECT_EQ(body["model"], "tovik-1.13.0");
  EXPECT_EQ(body["state"]["controls"].size(), 1u);
  std::vector<std::string> ops, targets;
  for (auto& [k, _] : body["questions"]["operation"]["criteria"].items()) ops.push_back(k);
  for (auto& [k, _] : body["questions"]["click_target"]["criteria"].items()) targets.push_back(k);
  EXPECT_EQ(ops, (std::vector<std::string>{"blocked", "wait", "done", "click"}));
  EXPECT_EQ(targets, (std::vector<std::string>{"none", "c0"}));
  EXPECT_EQ(body["questions"]["operation"]["criteria"]["click"], "click one compatible observed control.");

  // The braces pass an empty list, not the default controls. With nothing to click, the target
  // question goes and click leaves the operations, so three remain.
  auto bare = request(observation({}));
  EXPECT_EQ(bare["questions"].size(), 1u);
  EXPECT_EQ(bare["questions"]["operation"]["criteria"].size(), 3u);
}

TEST(DecisionRequest, RefusesRecordsAndObservationsThatBreakTheirRules) {
  Observation held = observation();
  held.confirmation_pending = true;
  Observation big = observation();
  big.goal = std::string(12000, 'g');
  big.context = std::string(4000, 'x');
  // Goal and context make 16000 bytes, and the 40 labels add 12000, which takes the text alone
  // past 24000. Ids run from c2 to c41, so the duplicate check cannot be what refuses it.
  for (int i = 0; i < 40; ++i) big.controls.push_back({"c" + std::to_string(i + 2), std::string(300, 'l'), {"click"}, true, true});
  struct Case {
    const char* name;
    Observation o;
    std::string code;
  } cases[] = {
      {"duplicate control", observation({{"c0", "a", {"click"}, true, true}, {"c0", "b", {"click"}, true, true}}),
       "duplicate_observed_control"},
      {"pending confirmation", held, "observation_requires_review"},
      {"over 24000 bytes", big, "decision_request_too_large"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of([&] { request(c.o); }), c.code) << c.name;
  // The number 1 does not pass for true, and the next case shows that an unknown key is refused.
  // Both ask only for some work-order code, not a particular one.
  EXPECT_NE(code_of([] { Control::from_json(json{{"id", "c0"}, {"label", "x"}, {"operations", {"click"}}, {"visible", 1}, {"enabled", true}}); }), "");
  EXPECT_NE(code_of([] { Control::from_json(json{{"id", "c0"}, {"label", "x"}, {"operations", {"click"}}, {"visible", true}, {"enabled", true}, {"extra", 1}}); }), "");
}

TEST(DecisionParse, ComposesAProposalOrRefusesTheAnswers) {
  Observation o = observation();
  std::string digest = o.digest();
  // Takes the answers by value, so an edit spoils only that case's copy.
  auto with = [&](json a, const std::function<void(json&)>& edit) {
    edit(a);
    return a;
  };
  struct Case {
    const char* name;
    json answers;
    // Held as json so that the boolean case reaches parse as a boolean; a double would turn true
    // into 1.
    json threshold;
    std::string code;      // refusal expected
    std::string operation;  // otherwise this proposal
    bool verification;
  } cases[] = {
      {"click above the threshold", answers(o, "click", 0.95), 0.9, "", "click", false},
      {"done asks for verification", answers(o, "done", 0.95), 0.9, "", "done", true},
      {"a tie is accepted but falls below the threshold", with(answers(o, "wait", 0.5), [](json& a) {
         // The choice stays wait, which ties with blocked for the largest, so the answer is valid.
         // Its 0.5 is below 0.9, and the proposal becomes blocked.
         a["answers"]["operation"]["probabilities"] = {{"blocked", 0.5}, {"wait", 0.5}, {"done", 0}, {"click", 0}};
       }), 0.9, "", "blocked", false},
      {"target none is blocked", answers(o, "click", 0.95, "none"), 0.9, "", "blocked", false},
      {"sum 1.02 accepted", with(answers(o, "done", 0.95), [](json& a) {
         // Raises blocked from about 0.0167 to 0.0367, still far below done at 0.95, so the sum is
         // the only thing out of line. With the next case it pins the tolerance: 0.02 over passes,
         // 0.03 does not.
         a["answers"]["operation"]["probabilities"]["blocked"] = a["answers"]["operation"]["probabilities"]["blocked"].get<double>() + 0.02;
       }), 0.9, "", "done", true},
      {"sum 1.03 refused", with(answers(o, "done", 0.95), [](json& a) {
         a["answers"]["operation"]["probabilities"]["blocked"] = a["answers"]["operation"]["probabilities"]["blocked"].get<double>() + 0.03;
       }), 0.9, "decision_answer_invalid", "", false},
      {"boolean probability", with(answers(o, "done", 0.95), [](json& a) { a["answers"]["operation"]["probabilities"]["wait"] = true; }),
       0.9, "decision_answer_invalid", "", false},
      {"choice not the largest", with(answers(o, "done", 0.95), [](json& a) { a["answers"]["operation"]["choice"] = "wait"; }),
       0.9, "decision_answer_invalid", "", false},
      {"extra head", with(answers(o, "done", 0.95), [](json& a) { a["answers"]["type_target"] = a["answers"]["click_target"]; }),
       0.9, "decision_heads_invalid", "", false},
      {"missing head", with(answers(o, "done", 0.95), [](json& a) { a["answers"].erase("click_target"); }), 0.9,
       "decision_heads_invalid", "", false},
      {"other model", with(answers(o, "done", 0.95), [](json& a) { a["model"] = "tovik-1.12.0"; }), 0.9,
       "decision_model_mismatch", "", false},
      {"boolean threshold", answers(o, "done", 0.95), true, "invalid_decision_threshold", "", false},
      {"threshold above 1", answers(o, "done", 0.95), 1.5, "invalid_decision_threshold", "", false},
  };
  for (const auto& c : cases) {
    // A case with a code expects a refusal, so its operation and verification fields are not
    // looked at.
    if (!c.code.empty()) {
      EXPECT_EQ(code_of([&] { parse(c.answers, o, c.threshold); }), c.code) << c.name;
      continue;
    }
    Candidate got = parse(c.answers, o, c.threshold);
    EXPECT_EQ(got.operation, c.operation) << c.name;
    EXPECT_EQ(got.requires_outcome_verification, c.verification) << c.name;
    EXPECT_EQ(got.observation_digest, digest) << c.name;
    // Only a click carries a target. The cases that fall back to blocked, through the threshold or
    // a target of none, must drop theirs.
    EXPECT_EQ(got.target.has_value(), c.operation == "click") << c.name;
  }
}

TEST(DecisionVerify, AcceptsOnlyAFreshConsistentProposal) {
  Observation o = observation();
  std::string d = o.digest();
  struct Case {
    const char* name;
    Observation o;
    Candidate c;
    // Empty when the proposal must be accepted. Each refused case breaks one rule and keeps the
    // rest valid; the one without controls carries its own observation's digest, so it gets past
    // the freshness test to the operation check.
    std::string code;
  } cases[] = {
      {"fresh click", o, {"click", "c0", d, false}, ""},
      {"fresh done", o, {"done", std::nullopt, d, true}, ""},
      {"changed observation", o, {"click", "c0", std::string(64, '0'), false}, "decision_observation_changed"},
      {"click without controls", observation({}), {"click", "c0", observation({}).digest(), false}, "decision_operation_invalid"},
      {"hidden control as target", o, {"click", "c1", d, false}, "decision_target_invalid"},
      {"target none", o, {"click", "none", d, false}, "decision_target_invalid"},
      {"wait with a target", o, {"wait", "c0", d, false}, "decision_target_invalid"},
      {"done without verification", o, {"done", std::nullopt, d, false}, "decision_verification_invalid"},
      {"wait asking verification", o, {"wait", std::nullopt, d, true}, "decision_verification_invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of([&] { verify_current(c.c, c.o); }), c.code) << c.name;
}

TEST(DecisionDigest, MatchesAnotherImplementationOverNonAsciiText) {
  Observation o = observation();
  // Characters of two, three and four bytes in UTF-8, with a quote, a backslash and a tab: the
  // places where JSON writers differ in escaping, and any different byte would change the digest.
  o.context = "Caf\u00e9 \u2192 \U0001F600 \"quoted\" back\\slash\ttab";
  EXPECT_EQ(o.digest(), vtr::fakes::python_form_digest(json(o.to_json())));
}

}  // namespace
