/*
 * Plays a single device work order whose state moves as requests come in. The constructor hooks
 * answer() into the gateway's server, and answer() reads the same order, callbacks and execution
 * id that the setters replace, under one mutex, so a test can change the script between requests.
 * Decisions that lack a digest get one from a python3 child process that is started on first use
 * and then kept.
 */
#include "tests/fakes/gateway/work_orders.hpp"

#include <unistd.h>

#include <cerrno>
#include <iostream>

#include <stdexcept>

#include "common/process/process.hpp"

namespace vtr::fakes {

namespace {

// One python3 for the whole test program: its start costs more than many digests.
class PythonDigester {
 public:
  // The child writes one line for each line it reads. Both -u and flush matter: output held back
  // in a pipe buffer would leave digest() waiting forever.
  PythonDigester() {
    vtr::process::Command cmd("python3", {"-u", "-c",
                                          "import hashlib, json, sys\n"
                                          "for line in sys.stdin:\n"
                                          "    v = json.loads(line)\n"
                                          "    t = json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=True)\n"
                                          "    print(hashlib.sha256(t.encode()).hexdigest(), flush=True)\n"});
    cmd.set_stdin(vtr::process::Stdio::pipe).set_stdout(vtr::process::Stdio::pipe);
    auto child = vtr::process::spawn(cmd);
    if (!child) throw std::runtime_error("python3: " + child.error());
    child_ = std::move(*child);
  }

  std::string digest(const nlohmann::json& value) {
    // Held across the write and the read, so that each caller gets the digest of its own value and
    // not that of another thread.
    std::lock_guard lock(mu_);
    // ASCII escapes keep the line free of raw newlines and of bytes python might read otherwise.
    if (!vtr::process::write_all(child_.stdin_pipe().get(), value.dump(-1, ' ', true) + "\n"))
      throw std::runtime_error("python3 digest: write failed");
    std::string line;
    char c;
    for (;;) {
      // Reads one byte at a time to stop exactly at the newline. End of file, as when the child
      // has died, leaves the line short and fails the length check below.
      ssize_t n = ::read(child_.stdout_pipe().get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || c == '\n') break;
      line.push_back(c);
    }
    if (line.size() != 64) throw std::runtime_error("python3 digest failed");
    return line;
  }

 private:
  std::mutex mu_;
  vtr::process::Child child_;
};

}  // namespace

std::string python_form_digest(const nlohmann::json& value) {
  // Built on the first call, once even if threads race for it. If starting python3 throws, the
  // next call tries again.
  static PythonDigester digester;
  return digester.digest(value);
}

std::string FakeWorkOrders::base_path(const std::string& venture, const std::string& order) {
  return "/api/ventures/" + venture + "/device-work-orders/" + order;
}

// The handler keeps a pointer to this object, so the object must outlive any request the gateway
// may still pass to it.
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
  // Built from the current order, so set_order() with another id moves the endpoints. With venture
  // v1 and order o1, a request for /api/ventures/v1/device-work-orders/o1/claim gives sub
  // "/claim"; the order's own path gives an empty sub.
  std::string base = base_path(order_.value("venture_id", ""), order_.value("id", ""));
  if (request.path.rfind(base, 0) != 0) return json_reply(404, {{"detail", "not found"}});
  std::string sub = request.path.substr(base.size());
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  // A body that does not parse, such as the empty one of a GET, is recorded as null.
  if (body.is_discarded()) body = nullptr;
  calls_.push_back({request.method, sub, body});
  if (override_) {
    // Copied and called without the lock, because the callback may use order(), set_order() or
    // calls(), which would deadlock on a mutex already held here. The lock is taken again because
    // the replies below read order_.
    Override o = override_;
    lock.unlock();
    if (auto reply = o(request, sub)) return *reply;
    lock.lock();
  }
  if (request.method == "GET" && sub.empty()) return json_reply(200, order_);
  if (request.method == "GET" && sub == "/capabilities") return json_reply(200, {{"available", true}});
  if (request.method == "GET" && sub == "/authority") return json_reply(200, {{"current", true}});
  if (request.method == "POST" && sub == "/claim") {
    // Stored in the order itself, so a later GET shows the claim. The earlier state is not
    // checked, and a repeated claim gets the same answer.
    order_["state"] = "claimed";
    order_["execution_id"] = execution_id_;
    return json_reply(200, {{"state", "claimed"},
                            {"review_digest", order_["review_digest"]},
                            {"id", order_["id"]},
                            {"device_id", order_["device_id"]},
                            {"execution_id", execution_id_}});
  }
  if (request.method == "POST" && sub == "/browser-decision") {
    // Counted under the lock, so that concurrent requests get different numbers: 0, 1, 2 and so
    // on. The script itself then runs unlocked, like an override.
    int n = decisions_++;
    Decide decide = decide_;
    lock.unlock();
    nlohmann::json observation = body.is_object() ? body.value("observation", nlohmann::json::object()) : nlohmann::json();
    nlohmann::json candidate = decide ? decide(observation, n) : nlohmann::json{{"operation", "blocked"}, {"target", nullptr}};
    try {
      // A digest the script has set is left alone, so a test can send one that does not match the
      // observation.
      if (!candidate.contains("observation_digest")) candidate["observation_digest"] = python_form_digest(observation);
    } catch (const std::exception& e) {
      // Printed before the rethrow, so the cause reaches the test's output however the exception
      // is handled further up.
      std::cerr << "fake gateway: " << e.what() << std::endl;
      throw;
    }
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
