#include "runtime/work_orders/worker.hpp"

#include <cmath>
#include <set>

#include "common/crypto/crypto.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "runtime/core/canonical.hpp"
#include "runtime/work_orders/browser.hpp"
#include "runtime/work_orders/processes.hpp"

namespace vtr::work_orders {
namespace {

using ojson = nlohmann::ordered_json;

bool interacts(const nlohmann::json& order) {
  for (const auto& a : order["manifest"]["actions"])
    if (a == "browser.interact") return true;
  return false;
}

}  // namespace

DeviceWorker::DeviceWorker(std::unique_ptr<WorkOrderGateway> gateway, SaveFn save)
    : gateway_(std::move(gateway)), save_(std::move(save)) {
  ojson start = ojson::object();
  start["order_id"] = gateway_->order_id();
  start["state"] = "starting";
  start["task_verified"] = false;
  last_ = std::make_shared<const ojson>(std::move(start));
}

DeviceWorker::~DeviceWorker() = default;

void DeviceWorker::cancel() {
  std::lock_guard lock(mu_);
  cancel_ = true;
  cv_.notify_all();
}

bool DeviceWorker::cancelled() const {
  std::lock_guard lock(mu_);
  return cancel_;
}

ojson DeviceWorker::last() const {
  std::shared_ptr<const ojson> copy;
  {
    std::lock_guard lock(mu_);
    copy = last_;
  }
  return *copy;
}

void DeviceWorker::progress(const std::string& state, const ojson& fields) {
  auto next = std::make_shared<ojson>(last());
  (*next)["state"] = state;
  for (auto it = fields.begin(); it != fields.end(); ++it) (*next)[it.key()] = it.value();
  {
    std::lock_guard lock(mu_);
    last_ = next;
  }
  save_(*next);
}

void DeviceWorker::wait(std::chrono::milliseconds time) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, time, [&] { return cancel_; });
}

void DeviceWorker::mark_finished() {
  std::lock_guard lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

bool DeviceWorker::wait_finished(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return finished_.load(); });
}

bool DeviceWorker::authorize(const std::string& order_id, const std::string&) {
  if (order_id != gateway_->order_id() || cancelled()) return false;
  if (!deadline_set_ || std::chrono::steady_clock::now() >= deadline_) return false;
  gateway_->current();
  return true;
}

bool DeviceWorker::admit(const nlohmann::json& effect, const std::string& effect_digest) {
  const auto& control = effect.at("control");
  std::string tag = control.value("tag", std::string());
  if (control.value("form", true) || (tag != "A" && tag != "SUMMARY")) {
    progress("attention_required", ojson{{"reason", "action_requires_review"}});
    return false;
  }
  std::string invocation = effect.at("invocation").get<std::string>();
  current_effect_ = std::make_pair(invocation, effect_digest);
  progress("admitting_action", ojson{{"effect_digest", effect_digest}});
  return gateway_->admit_effect(invocation, effect.at("observation").get<std::string>(), effect_digest);
}

std::string DeviceWorker::loop(const nlohmann::json& order, OwnedBrowser& browser) {
  bool interact = interacts(order);
  for (int step = 0; step < kMaxSteps; ++step) {
    if (!authorize(gateway_->order_id(), browser.session_id())) return "cancelled_or_expired";
    progress("observing");
    decision::Observation observation = browser.observe();
    if (!interact) observation.controls.clear();
    std::string invocation = "din_" + vtr::crypto::uuid_v4_hex();
    progress("deciding", ojson{{"observation_digest", observation.digest()}, {"invocation_id", invocation}});
    decision::Candidate candidate = gateway_->decide(invocation, observation);
    if (candidate.operation == "done") return "outcome_review_required";
    if (candidate.operation == "blocked") return "attention_required";
    if (candidate.operation == "wait") {
      wait(std::chrono::seconds(1));
      continue;
    }
    if (candidate.operation != "click") return "action_requires_review";
    progress("acting");
    try {
      browser.click(candidate, invocation);
    } catch (const EffectUncertain&) {
      if (current_effect_) gateway_->effect_receipt(current_effect_->first, current_effect_->second, "uncertain");
      throw;
    }
    if (current_effect_) {
      gateway_->effect_receipt(current_effect_->first, current_effect_->second, "returned");
      current_effect_.reset();
    }
  }
  return "step_limit_reached";
}

void DeviceWorker::run() {
  // Marks the run finished however the thread body ends.
  struct FinishGuard {
    DeviceWorker& worker;
    ~FinishGuard() { worker.mark_finished(); }
  } finish{*this};
  std::string outcome = "execution_unconfirmed";
  std::unique_ptr<OwnedProcesses> tracker;
  std::unique_ptr<OwnedBrowser> browser;
  bool claim_confirmed = false;
  try {
    nlohmann::json order = gateway_->read();
    if (order.value("state", nlohmann::json()) != "approved" || !browser_scope_compatible(order))
      refuse("browser_scope_unsupported");
    if (!browser_dependency_present()) fail("browser_driver_unavailable");
    tracker = std::make_unique<OwnedProcesses>();
    progress("claiming");
    gateway_->claim();
    claim_confirmed = true;
    const auto& manifest = order["manifest"];
    if (!manifest.contains("duration_seconds") || !manifest["duration_seconds"].is_number())
      invalid("native_order_duration_invalid");
    double seconds = manifest["duration_seconds"].get<double>();
    if (!std::isfinite(seconds) || seconds < 0) invalid("native_order_duration_invalid");
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    deadline_set_ = true;
    std::vector<std::string> origins;
    for (const auto& o : manifest["origins"]) origins.push_back(o.is_string() ? o.get<std::string>() : std::string());
    std::string goal = manifest.value("instruction", nlohmann::json()).is_string() ? manifest["instruction"].get<std::string>() : "";
    browser = std::make_unique<OwnedBrowser>(
        gateway_->order_id(), goal, origins,
        [this](const std::string& o, const std::string& s) { return authorize(o, s); },
        [this](const nlohmann::json& e, const std::string& d) { return admit(e, d); });
    progress("opening_browser");
    browser->start(origins.front() + "/");
    tracker->capture();
    outcome = loop(order, *browser);
  } catch (const std::exception& e) {
    // Codes and protocol texts only: no token or page text reaches them.
    vtr::log::get("desktop_runtime.work_orders")->warn("work order run ended by: {}", e.what());
    outcome = cancelled() ? "cancelled" : "execution_requires_reconciliation";
  } catch (...) {
    outcome = cancelled() ? "cancelled" : "execution_requires_reconciliation";
  }

  try {
    progress("closing", ojson{{"outcome", outcome}});
  } catch (...) {
  }
  bool close_returned = true;
  if (tracker) tracker->capture();
  if (browser) {
    try {
      browser->close();
    } catch (...) {
      close_returned = false;
    }
  }
  bool processes_stopped = tracker && close_returned && tracker->stopped();
  // Whatever of the run has exited by now leaves no zombie behind.
  if (tracker) tracker->reap();
  bool attempted = gateway_->claim_attempted();
  closed_ = processes_stopped || !attempted;

  ojson evidence = ojson::object();
  evidence["order_id"] = gateway_->order_id();
  evidence["execution_id"] = gateway_->execution_id() && claim_confirmed ? ojson(*gateway_->execution_id()) : ojson();
  evidence["close_returned"] = close_returned;
  evidence["processes_stopped"] = processes_stopped;
  evidence["inventory"] = tracker ? tracker->receipt() : ojson();
  evidence["outcome"] = outcome;
  std::string digest = core::canonical::form_digest(nlohmann::json(evidence));
  std::string state = !attempted ? "not_started" : processes_stopped ? "stopped" : "reconciliation_required";
  // A terminal receipt that cannot be saved ends the run here, for the thread's crash hook.
  progress(state, ojson{{"evidence", evidence}, {"evidence_digest", digest}});
  if (!claim_confirmed) return;
  bool reconciled = false;
  try {
    nlohmann::json reply = gateway_->stop_receipt(digest, processes_stopped);
    reconciled = reply.is_object() && reply.contains("state") && reply["state"] == "stopped";
  } catch (...) {
  }
  try {
    progress(state, ojson{{"credits_reconciled", reconciled}});
  } catch (...) {
  }
}

ComputerUseGate::ComputerUseGate(std::string order_id, std::string session_id, Driver driver, Authorize authorize,
                                 AdmitEffect admit_effect)
    : order_id_(std::move(order_id)),
      session_id_(std::move(session_id)),
      driver_(std::move(driver)),
      authorize_(std::move(authorize)),
      admit_effect_(std::move(admit_effect)) {}

nlohmann::json ComputerUseGate::invoke(const std::string& invocation_id, const nlohmann::json& arguments) {
  static const std::set<std::string> reads{"capture", "wait"};
  static const std::set<std::string> effects{"key",       "drag",        "type",         "click",
                                             "scroll",    "focus_app",   "set_value",    "right_click",
                                             "double_click", "middle_click"};
  if (!authorize_ || !admit_effect_) refuse("computer_use_host_gate_missing");
  if (!arguments.is_object() || !valid_order_id(invocation_id) || order_id_.empty() || session_id_.empty())
    invalid("computer_use_request_invalid");
  auto encoded = vtr::json::try_dump(arguments, vtr::json::compact_sorted());
  if (!encoded || encoded->size() > 32768) invalid("computer_use_request_bounds");
  nlohmann::json args = nlohmann::json::parse(*encoded);

  auto text = [&](const char* key) { return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : ""; };
  std::string action = text("action");
  bool is_read = reads.count(action) > 0, is_effect = effects.count(action) > 0;
  auto app_ok = [](const std::string& app) {
    int labels = 0;
    std::size_t start = 0;
    for (;;) {
      std::size_t dot = app.find('.', start);
      std::string label = app.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (label.empty()) return false;
      for (char c : label)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
      ++labels;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return labels >= 2;
  };
  bool forbidden = false;
  for (const char* key : {"pid", "window_id", "session_id", "auto_approve", "approval"}) forbidden |= args.contains(key);
  if ((!is_read && !is_effect) || !args.contains("app") || !args["app"].is_string() || !app_ok(text("app")) || forbidden)
    invalid("computer_use_explicit_app_required");

  nlohmann::json mode = args.contains("delivery_mode") ? args["delivery_mode"] : nlohmann::json("background");
  nlohmann::json front = args.contains("bring_to_front") ? args["bring_to_front"] : nlohmann::json(false);
  nlohmann::json raise = args.contains("raise_window") ? args["raise_window"] : nlohmann::json(false);
  if (mode != "background" || !front.is_boolean() || front.get<bool>() || !raise.is_boolean() || raise.get<bool>())
    refuse("computer_use_foreground_permission_required");
  args["delivery_mode"] = "background";
  args["bring_to_front"] = false;
  args["raise_window"] = false;

  std::string canonical = vtr::json::dump(args, vtr::json::compact_sorted());
  auto fresh = [&] { return nlohmann::json::parse(canonical); };
  std::string digest = core::canonical::form_digest(
      nlohmann::json{{"order", order_id_}, {"session", session_id_}, {"invocation", invocation_id}, {"arguments", fresh()}});

  auto authorise = [&] {
    nlohmann::json ok;
    try {
      ok = authorize_(order_id_, session_id_, fresh());
    } catch (...) {
      refuse("computer_use_scope_unavailable");
    }
    if (!ok.is_boolean() || !ok.get<bool>()) refuse("computer_use_scope_denied");
  };
  authorise();
  if (is_effect) {
    nlohmann::json admitted = admit_effect_(order_id_, session_id_, invocation_id, digest);
    if (!admitted.is_boolean() || !admitted.get<bool>()) refuse("computer_use_effect_not_admitted");
    authorise();
  }
  try {
    return driver_(fresh(), session_id_);
  } catch (...) {
    if (is_effect) throw EffectUncertain("computer_use_effect_outcome_uncertain");
    fail("computer_use_observation_failed");
  }
}

}  // namespace vtr::work_orders
