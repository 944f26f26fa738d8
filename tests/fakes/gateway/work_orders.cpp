#include "tests/fakes/gateway/work_orders.hpp"

#include <stdexcept>

#include "common/process/process.hpp"

namespace vtr::fakes {

std::string python_form_digest(const nlohmann::json& value) {
  vtr::process::Command cmd("python3", {"-c",
                                        "import hashlib, json, sys\n"
                                        "v = json.loads(sys.argv[1])\n"
                                        "t = json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=True)\n"
                                        "print(hashlib.sha256(t.encode()).hexdigest())\n",
                                        value.dump()});
  cmd.set_stdin(vtr::process::Stdio::null);
  auto r = vtr::process::run_capture(cmd, std::chrono::seconds(20));
  if (!r || !r->status.success()) throw std::runtime_error("python3 digest failed");
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string FakeWorkOrders::base_path(const std::string& venture, const std::string& order) {
  return "/api/ventures/" + venture + "/device-work-orders/" + order;
}

FakeWorkOrders::FakeWorkOrders(FakeGateway& gateway, nlohmann::json order) : order_(std::move(order)) {
  gateway.server().otherwise([this](const RecordedRequest& r) { return answer(r); });
}

nlohmann::json FakeWorkOrders::order() const {
  std::lock_guard lock(mu_);
  return order_;
}

void FakeWorkOrders::set_order(nlohmann::json order) {
  std::lock_guard lock(mu_);
  order_ = std::move(order);
}

void FakeWorkOrders::on_decision(Decide decide) {
  std::lock_guard lock(mu_);
  decide_ = std::move(decide);
}

void FakeWorkOrders::override_with(Override o) {
  std::lock_guard lock(mu_);
  override_ = std::move(o);
}

void FakeWorkOrders::set_execution_id(std::string id) {
  std::lock_guard lock(mu_);
  execution_id_ = std::move(id);
}

std::vector<FakeWorkOrders::Call> FakeWorkOrders::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Reply FakeWorkOrders::answer(const RecordedRequest& request) {
  std::unique_lock lock(mu_);
  std::string base = base_path(order_.value("venture_id", ""), order_.value("id", ""));
  if (request.path.rfind(base, 0) != 0) return json_reply(404, {{"detail", "not found"}});
  std::string sub = request.path.substr(base.size());
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded()) body = nullptr;
  calls_.push_back({request.method, sub, body});
  if (override_) {
    Override o = override_;
    lock.unlock();
    if (auto reply = o(request, sub)) return *reply;
    lock.lock();
  }
  if (request.method == "GET" && sub.empty()) return json_reply(200, order_);
  if (request.method == "GET" && sub == "/capabilities") return json_reply(200, {{"available", true}});
  if (request.method == "GET" && sub == "/authority") return json_reply(200, {{"current", true}});
  if (request.method == "POST" && sub == "/claim") {
    order_["state"] = "claimed";
    order_["execution_id"] = execution_id_;
    return json_reply(200, {{"state", "claimed"},
                            {"review_digest", order_["review_digest"]},
                            {"id", order_["id"]},
                            {"device_id", order_["device_id"]},
                            {"execution_id", execution_id_}});
  }
  if (request.method == "POST" && sub == "/browser-decision") {
    int n = decisions_++;
    Decide decide = decide_;
    lock.unlock();
    nlohmann::json observation = body.is_object() ? body.value("observation", nlohmann::json::object()) : nlohmann::json();
    nlohmann::json candidate = decide ? decide(observation, n) : nlohmann::json{{"operation", "blocked"}, {"target", nullptr}};
    if (!candidate.contains("observation_digest")) candidate["observation_digest"] = python_form_digest(observation);
    return json_reply(200, {{"authority", "proposal_only"}, {"candidate", candidate}});
  }
  if (request.method == "POST" && sub == "/effects/admit") return json_reply(200, {{"admitted_now", true}});
  if (request.method == "POST" && sub == "/effects/receipt") return json_reply(200, {{"ok", true}});
  if (request.method == "POST" && sub == "/stop-receipt") {
    order_["state"] = "stopped";
    return json_reply(200, {{"state", "stopped"}});
  }
  return json_reply(404, {{"detail", "not found"}});
}

}  // namespace vtr::fakes
