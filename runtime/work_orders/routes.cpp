/*
 * Serves the four work-order routes from one in-memory worker slot backed by a journal on disk.
 * Starting an order reads it through a gateway pinned to the session's identity, creates its
 * journal row, then runs a worker on a detached thread whose receipts are saved to that row.
 * Status answers from the slot while it holds that order for the same identity, and otherwise from
 * the journal. Cancelling only signals the worker, which closes its browser on its own thread. The
 * slot and its identity share one mutex, and the shutdown step waits a bounded time for the run to
 * end.
 */
#include "runtime/work_orders/routes.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "common/sync/thread.hpp"
#include "runtime/bridge/settings.hpp"
#include "runtime/store/store.hpp"
#include "runtime/work_orders/browser.hpp"
#include "runtime/work_orders/gateway.hpp"
#include "runtime/work_orders/processes.hpp"
#include "runtime/work_orders/worker.hpp"

namespace vtr::work_orders {
namespace {

using ojson = nlohmann::ordered_json;
using bridge::Reply;
using bridge::Request;
using bridge::route_error;

constexpr auto kStopWait = std::chrono::seconds(20);
constexpr const char* kPrefix = "/native/device-work-orders/{venture_id}/{order_id}/";

// Rows are kept apart by gateway, account and device, so another account on the same device does
// not find this one's row.
store::JournalScope journal_scope(const Identity& id) { return {id.gateway, id.account_id, id.device_id}; }

// The flag decides whether the field appears, not its value: when present it is false.
ojson order_record(const std::string& order_id, const char* state, bool task_verified = true) {
  ojson r = ojson::object();
  r["order_id"] = order_id;
  r["state"] = state;
  if (task_verified) r["task_verified"] = false;
  return r;
}

class WorkOrderRoutes {
 public:
  WorkOrderRoutes(bridge::BridgeApp& app, store::Store store) : app_(app), store_(std::move(store)) {}

  // Each handler holds a shared pointer, so the routes object lives as long as the router keeps
  // the handlers.
  static void install(const std::shared_ptr<WorkOrderRoutes>& self, bridge::Router& r) {
    std::string prefix = kPrefix;
    r.add("POST", prefix + "start", [self](Request& q) { return self->start(q); });
    r.add("GET", prefix + "status", [self](Request& q) { return self->status(q); });
    r.add("POST", prefix + "cancel", [self](Request& q) { return self->cancel(q); });
    r.add("GET", prefix + "preflight", [self](Request& q) { return self->preflight(q); });
  }

  void cancel_worker() {
    std::lock_guard lock(mu_);
    if (worker_) worker_->cancel();
  }

  void stop_native_worker() {
    std::shared_ptr<DeviceWorker> worker;
    {
      // The pointer is copied out so that the wait, up to 20 seconds, runs without the slot lock
      // and status or cancel requests can still get in.
      std::lock_guard lock(mu_);
      worker = worker_;
      if (worker) worker->cancel();
    }
    if (worker) (void)worker->wait_finished(std::chrono::steady_clock::now() + kStopWait);
  }

 private:
  Identity native_worker_scope() {
    bridge::BridgeSession& s = app_.session();
    std::lock_guard guard(s.lock);
    // Refuses a session without a live token (refreshing one about to expire) before its
    // identity is taken.
    (void)app_.access_token();
    // start and status need a named device before they touch the slot or journal; preflight skips
    // this check and pins an empty id instead.
    if (!s.device_id || s.device_id->empty()) throw route_error(401, "authenticated_device_required");
    return Identity{s.gateway, s.account_id.value_or(""), *s.device_id};
  }

  std::unique_ptr<WorkOrderGateway> native_order_gateway(const std::string& venture_id, const std::string& order_id) {
    bridge::BridgeSession& s = app_.session();
    std::lock_guard guard(s.lock);
    // As above: the identity pinned to the order is that of a live session.
    (void)app_.access_token();
    Identity pinned{s.gateway, s.account_id.value_or(""), s.device_id.value_or("")};
    return std::make_unique<WorkOrderGateway>(venture_id, order_id, pinned.device_id, bound_request(app_, pinned));
  }

  static const std::string& param(const Request& q, const char* name) { return q.params.at(name); }

  Reply start(Request& q) {
    const char* enabled = std::getenv("QUORLIN_NATIVE_BROWSER_ENABLED");
    // Only the exact value "1" enables the route; unset, "true" or "01" gives 503 before the
    // session is touched.
    if (!enabled || std::string(enabled) != "1") throw route_error(503, "native_browser_not_enabled");
    const std::string& venture = param(q, "venture_id");
    const std::string& order = param(q, "order_id");
    Identity scope = native_worker_scope();
    auto gateway = native_order_gateway(venture, order);

    std::unique_lock lock(mu_);
    // A run that has shown its end may still be writing its last receipt and sending its stop
    // receipt: a client that saw the end waits for it rather than being told the slot is busy,
    // and the new run's journal row is never overwritten by the old run's last save.
    while (worker_ && worker_->closed() && !worker_->finished()) {
      // This copy keeps the old worker alive while the lock is released, when another start may
      // replace the slot. The loop tests the slot again after relocking for the same reason.
      std::shared_ptr<DeviceWorker> ending = worker_;
      lock.unlock();
      bool ended = ending->wait_finished(std::chrono::steady_clock::now() + kStopWait);
      lock.lock();
      // After a timed-out wait the check below turns the request into a 409.
      if (!ended) break;
    }
    // A finished run that could not show its processes ended is not closed, so it keeps the slot
    // and later starts get 409. The lock is held from here until the slot is filled, so two starts
    // cannot both pass.
    if (worker_ && (!worker_->finished() || !worker_->closed()))
      throw route_error(409, "native_executor_busy_or_unreconciled");
    try {
      (void)gateway->read();
    } catch (const WorkOrderError&) {
      throw route_error(409, "native_order_verification_unavailable");
    }
    // The row is made before the thread exists, so a journal that refuses it stops the order
    // before anything is claimed.
    if (!store_.create(journal_scope(scope), venture, order)) throw route_error(409, "native_journal_unavailable");
    store::Store store = store_;
    store::JournalScope js = journal_scope(scope);
    // The callback captures copies and not this object, since a detached run may outlive it.
    // Throwing on a failed save lets the worker stop before its next step.
    auto worker = std::make_shared<DeviceWorker>(std::move(gateway), [store, js, venture, order](const ojson& receipt) {
      auto saved = store.save(js, venture, order, nlohmann::json(receipt));
      if (!saved) throw std::runtime_error("journal: " + saved.error());
    });
    // The thread's own shared pointer keeps the worker alive until run() returns, whatever happens
    // to the slot.
    auto thread = vtr::sync::try_spawn_thread("quorlin-owned-browser", [worker] { worker->run(); });
    if (!thread) throw std::runtime_error(thread.error());
    // The run must not keep the process alive; the shutdown step waits for it instead.
    thread->detach();
    // Filled only after the spawn succeeded, so a failed spawn leaves the previous slot as it was.
    worker_ = worker;
    scope_ = scope;
    return Reply::json(200, order_record(order, "starting"));
  }

  Reply status(Request& q) {
    const std::string& venture = param(q, "venture_id");
    const std::string& order = param(q, "order_id");
    Identity scope = native_worker_scope();
    // Any refusal of the read ends the route with the plain 500.
    (void)native_order_gateway(venture, order)->read();
    {
      std::lock_guard lock(mu_);
      // Identity, order and venture must all match; otherwise a caller would see the receipt of
      // someone else's run.
      if (worker_ && scope_ == scope && worker_->order_id() == order && worker_->venture_id() == venture)
        return Reply::json(200, worker_->last());
    }
    auto row = store_.read(journal_scope(scope), venture, order);
    if (!row) throw std::runtime_error("journal: " + row.error());
    if (!*row) return Reply::json(200, order_record(order, "not_started"));
    ojson receipt = **row;
    std::string state = receipt.contains("state") && receipt["state"].is_string() ? receipt["state"].get<std::string>() : "";
    // No worker in the slot owns this row, so a state from the middle of a run means the run was
    // cut off. A row left at "claiming", for example, is reported as interrupted; the stored row
    // is not rewritten.
    if (state != "stopped" && state != "not_started" && state != "reconciliation_required")
      receipt["state"] = "interrupted_reconciliation_required";
    return Reply::json(200, receipt);
  }

  Reply cancel(Request& q) {
    const std::string& venture = param(q, "venture_id");
    const std::string& order = param(q, "order_id");
    Identity scope = native_worker_scope();
    std::lock_guard lock(mu_);
    // A run under another identity gets the same 404 as no run at all.
    if (!worker_ || !(scope_ == scope) || worker_->order_id() != order || worker_->venture_id() != venture)
      throw route_error(404, "native_execution_not_found");
    worker_->cancel();
    return Reply::json(200, order_record(order, "cancellation_requested", false));
  }

  Reply preflight(Request& q) {
    const std::string& venture = param(q, "venture_id");
    const std::string& order_id = param(q, "order_id");
    nlohmann::json order;
    try {
      order = native_order_gateway(venture, order_id)->read();
    } catch (const WorkOrderError&) {
      throw route_error(409, "native_order_preflight_unconfirmed");
    }
    ojson r = ojson::object();
    r["order_id"] = order_id;
    // An order without a state yields null here rather than an error.
    r["state"] = order.contains("state") ? ojson(order["state"]) : ojson();
    r["browser_dependency_present"] = browser_dependency_present();
    r["browser_scope_compatible"] = browser_scope_compatible(order);
    r["journal_ready"] = static_cast<bool>(store_.probe());
    r["execution_started"] = false;
    return Reply::json(200, r);
  }

  bridge::BridgeApp& app_;
  store::Store store_;
  std::mutex mu_;  // the slot's own lock; taken before the session lock, never after
  std::shared_ptr<DeviceWorker> worker_;
  // Meaningful only while worker_ is set; both are assigned together under mu_.
  Identity scope_;
};

}  // namespace

void register_work_order_routes(bridge::BridgeApp& app, const std::shared_ptr<routes::RouteHooks>& hooks,
                                std::optional<std::filesystem::path> folder) {
  // Must come before a browser can start, or orphaned helpers would leave this process's tree and
  // escape the count of stopped processes.
  become_child_subreaper();
  if (!folder) {
    auto root = bridge::data_root(true);
    if (!root) throw std::runtime_error(root.error());
    folder = *root;
  }
  auto routes = std::make_shared<WorkOrderRoutes>(app, store::Store(*folder));
  WorkOrderRoutes::install(routes, app.http().routes());
  if (hooks) hooks->cancel_worker = [routes] { routes->cancel_worker(); };
  app.add_shutdown_step([routes] { routes->stop_native_worker(); });
}

}  // namespace vtr::work_orders
