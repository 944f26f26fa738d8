#pragma once
// One approved browser work order carried out on its own thread: claim, open the owned
// browser, at most 32 steps of observe, decide, admit and click, then close, show that every
// process of the run ended, and report the stop. Also the gate that puts a host's authority
// and admission checks in front of a desktop-control driver.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/work_orders/gateway.hpp"

namespace vtr::work_orders {

inline constexpr int kMaxSteps = 32;

using SaveFn = std::function<void(const nlohmann::ordered_json& receipt)>;

class OwnedBrowser;

class DeviceWorker {
 public:
  DeviceWorker(std::unique_ptr<WorkOrderGateway> gateway, SaveFn save);
  ~DeviceWorker();

  // The thread's body.
  void run();
  // Safe from any thread.
  void cancel();
  bool cancelled() const;
  // A copy of the live receipt (never a mixture of two).
  nlohmann::ordered_json last() const;
  // The run ended with its processes confirmed stopped, or without any claim attempted.
  bool closed() const { return closed_; }
  bool finished() const { return finished_; }
  // Waits until the thread body has returned (true) or the time is up (false).
  bool wait_finished(std::chrono::steady_clock::time_point deadline);

  const std::string& order_id() const { return gateway_->order_id(); }
  const std::string& venture_id() const { return gateway_->venture_id(); }

  // The hooks handed to the browser.
  bool authorize(const std::string& order_id, const std::string& session_id);
  bool admit(const nlohmann::json& effect, const std::string& effect_digest);

 private:
  void progress(const std::string& state, const nlohmann::ordered_json& fields = nlohmann::ordered_json::object());
  std::string loop(const nlohmann::json& order, OwnedBrowser& browser);
  // Waits up to `time` or until cancelled.
  void wait(std::chrono::milliseconds time);
  void mark_finished();

  std::unique_ptr<WorkOrderGateway> gateway_;
  SaveFn save_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancel_ = false;
  std::shared_ptr<const nlohmann::ordered_json> last_;
  std::chrono::steady_clock::time_point deadline_{};
  bool deadline_set_ = false;
  std::optional<std::pair<std::string, std::string>> current_effect_;
  std::string invocation_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace vtr::work_orders
