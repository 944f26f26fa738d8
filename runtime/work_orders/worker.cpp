/*
 * Carries one approved order from claim to stop receipt on a single thread, while other threads
 * cancel it, read its latest receipt or wait for its end. Each step first publishes and saves a
 * new receipt, so the journal shows how far a run got. The browser gets two callbacks, one
 * checking that the order still holds and one admitting a single effect; both go back through the
 * gateway. Whatever ends the loop, the run then closes the browser, checks that its processes
 * ended, saves a digest of that evidence and reports it to the gateway if the claim was confirmed.
 */
#include "runtime/work_orders/worker.hpp"

#include <cmath>

#include "common/crypto/crypto.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "runtime/core/canonical.hpp"
#include "runtime/work_orders/browser.hpp"
#include "runtime/work_orders/processes.hpp"

namespace vtr::work_orders {
namespace {

using ojson = nlohmann::ordered_json;

// Both keys must exist, because the const operator[] does not check for them; run() gets here only
// after browser_scope_compatible() has accepted the order.
bool interacts(const nlohmann::json& order) {
  for (const auto& a : order["manifest"]["actions"])
    if (a == "browser.interact") return true;
  return false;
}

}  // namespace

// The first receipt is set here so that last() has something to return before run() begins. It is
// not passed to save.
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

// Only the pointer is copied under the lock. The receipt behind it is not changed once published,
// so the deep copy can be made outside.
ojson DeviceWorker::last() const {
  std::shared_ptr<const ojson> copy;
  {
    std::lock_guard lock(mu_);
    copy = last_;
  }
  return *copy;
}

// Fields are merged over the previous receipt, so an invocation_id written at "deciding" is still
// there at "acting". Reading and publishing take the lock separately, so calls must not overlap.
void DeviceWorker::progress(const std::string& state, const ojson& fields) {
  auto next = std::make_shared<ojson>(last());
  (*next)["state"] = state;
  for (auto it = fields.begin(); it != fields.end(); ++it) (*next)[it.key()] = it.value();
  {
    std::lock_guard lock(mu_);
    last_ = next;
  }
  // Saving runs outside the lock, so a slow disk does not block cancel() or last(). A throw passes
  // to the caller, by which time the new state is already visible in memory.
  save_(*next);
}

void DeviceWorker::wait(std::chrono::milliseconds time) {
  std::unique_lock lock(mu_);
  // Cancellation cuts the pause short; the caller learns of it at its next authorize().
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

// The local checks come first, so a cancelled or expired run sends no request. The reply of
// current() is not examined, so a refusal there shows only as an exception.
bool DeviceWorker::authorize(const std::string& order_id, const std::string&) {
  if (order_id != gateway_->order_id() || cancelled()) return false;
  if (!deadline_set_ || std::chrono::steady_clock::now() >= deadline_) return false;
  gateway_->current();
  return true;
}

bool DeviceWorker::admit(const nlohmann::json& effect, const std::string& effect_digest) {
  const auto& control = effect.at("control");
  std::string tag = control.value("tag", std::string());
  // A missing "form" counts as true, so an incomplete description is refused. A link outside a
  // form passes, a BUTTON outside one does not. Returning here leaves current_effect_ unset, so
  // loop() has no receipt to send for it.
  if (control.value("form", true) || (tag != "A" && tag != "SUMMARY")) {
    progress("attention_required", ojson{{"reason", "action_requires_review"}});
    return false;
  }
  std::string invocation = effect.at("invocation").get<std::string>();
  // Kept so that loop() can name this effect in its receipt once click() returns or throws.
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
    // A read-only order offers no controls to the decision, and the digest below is taken after
    // the removal.
    if (!interact) observation.controls.clear();
    std::string invocation = "din_" + vtr::crypto::uuid_v4_hex();
    progress("deciding", ojson{{"observation_digest", observation.digest()}, {"invocation_id", invocation}});
    decision::Candidate candidate = gateway_->decide(invocation, observation);
    if (candidate.operation == "done") return "outcome_review_required";
    if (candidate.operation == "blocked") return "attention_required";
    if (candidate.operation == "wait") {
      // A wait uses up one of the kMaxSteps steps, so repeated waits cannot keep the loop going
      // forever.
      wait(std::chrono::seconds(1));
      continue;
    }
    if (candidate.operation != "click") return "action_requires_review";
    progress("acting");
    try {
      browser.click(candidate, invocation);
    } catch (const EffectUncertain&) {
      // The uncertain effect is reported and the exception rethrown, which ends the run instead of
      // trying the click again.
      if (current_effect_) gateway_->effect_receipt(current_effect_->first, current_effect_->second, "uncertain");
      throw;
    }
    if (current_effect_) {
      gateway_->effect_receipt(current_effect_->first, current_effect_->second, "returned");
      // Cleared so that a later step cannot send a second receipt for this effect.
      current_effect_.reset();
    }
  }
  return "step_limit_reached";
}

void DeviceWorker::run() {
  // Marks the run finished however the thread body ends.
  struct FinishGuard {
    // Declared before the tracker and browser, so it is destroyed after them: when wait_finished()
    // returns true, both are gone.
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
    // The baseline is taken before the browser starts; made later, the tracker would count the
    // browser as already there and not track it.
    tracker = std::make_unique<OwnedProcesses>();
    // Saved before the claim goes out, so a crash during the request leaves a row that shows one
    // may have been made.
    progress("claiming");
    gateway_->claim();
    claim_confirmed = true;
    const auto& manifest = order["manifest"];
    if (!manifest.contains("duration_seconds") || !manifest["duration_seconds"].is_number())
      invalid("native_order_duration_invalid");
    double seconds = manifest["duration_seconds"].get<double>();
    if (!std::isfinite(seconds) || seconds < 0) invalid("native_order_duration_invalid");
    // Time counts from the confirmed claim on a steady clock, so changes to the wall clock do not
    // matter. A duration of 0 is accepted, but authorize() then refuses at once.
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
    // A failed save is ignored here because the browser must still be closed.
    progress("closing", ojson{{"outcome", outcome}});
  } catch (...) {
  }
  bool close_returned = true;
  // Captured again before closing, while processes started during the loop can still be found as
  // descendants.
  if (tracker) tracker->capture();
  if (browser) {
    try {
      browser->close();
    } catch (...) {
      close_returned = false;
    }
  }
  // stopped() is false when nothing was observed, so a run that claimed but failed before any
  // process started ends as "reconciliation_required".
  bool processes_stopped = tracker && close_returned && tracker->stopped();
  // Whatever of the run has exited by now leaves no zombie behind.
  if (tracker) tracker->reap();
  bool attempted = gateway_->claim_attempted();
  // Set before the last receipt is saved and finished_ is set; a new start that sees closed but
  // not finished waits for the rest.
  closed_ = processes_stopped || !attempted;

  ojson evidence = ojson::object();
  evidence["order_id"] = gateway_->order_id();
  evidence["execution_id"] = gateway_->execution_id() && claim_confirmed ? ojson(*gateway_->execution_id()) : ojson();
  evidence["close_returned"] = close_returned;
  evidence["processes_stopped"] = processes_stopped;
  evidence["inventory"] = tracker ? tracker->receipt() : ojson();
  evidence["outcome"] = outcome;
  // Converting to plain json sorts the keys, so the digest does not depend on the order in which
  // the fields were added above.
  std::string digest = core::canonical::form_digest(nlohmann::json(evidence));
  std::string state = !attempted ? "not_started" : processes_stopped ? "stopped" : "reconciliation_required";
  // A terminal receipt that cannot be saved ends the run here, for the thread's crash hook.
  progress(state, ojson{{"evidence", evidence}, {"evidence_digest", digest}});
  if (!claim_confirmed) return;
  bool reconciled = false;
  try {
    nlohmann::json reply = gateway_->stop_receipt(digest, processes_stopped);
    // Only a reply whose state is "stopped" counts. A failed request leaves this false and does
    // not undo the terminal receipt already saved.
    reconciled = reply.is_object() && reply.contains("state") && reply["state"] == "stopped";
  } catch (...) {
  }
  try {
    progress(state, ojson{{"credits_reconciled", reconciled}});
  } catch (...) {
  }
}

}  // namespace vtr::work_orders
