#pragma once
// A DevTools-protocol client over the browser's debugging pipe: NUL-framed JSON messages, one
// writer and one reader descriptor, no port. A reader thread only splits frames; every event
// handler runs on the thread that waits in call() or pump_until().
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/process/process.hpp"

namespace vtr::work_orders::cdp {

class CdpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Connection {
 public:
  using EventHandler = std::function<void(const nlohmann::json& message)>;

  // `to_browser` is read by the browser, `from_browser` written by it.
  Connection(vtr::process::Fd to_browser, vtr::process::Fd from_browser);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void on_event(EventHandler handler) { handler_ = std::move(handler); }

  // Sends a command (to a session when `session` is not empty) and waits for its answer,
  // running event handlers meanwhile. An error answer, a time-out or a closed pipe throws.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                      const std::string& session = {},
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Sends a command now and returns its id for a later answer().
  int post(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
           const std::string& session = {});
  // Waits for the answer to a posted command, as call() does.
  nlohmann::json answer(int id, const std::string& method,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Lets go of a posted command whose answer is no longer wanted.
  void forget(int id);
  // Sends a command whose answer nobody waits for.
  void send(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
            const std::string& session = {});
  // Runs event handlers until `done` holds (true) or the time passes (false).
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // The browser closed its end.
  bool closed() const;

 private:
  int write_command(const std::string& method, const nlohmann::json& params, const std::string& session);
  // One message within the time: true with it, false on time-out; throws once closed and drained.
  bool next(nlohmann::json& out, std::chrono::steady_clock::time_point deadline);
  void dispatch(const nlohmann::json& message);
  void read_loop();

  vtr::process::Fd to_browser_, from_browser_;
  vtr::process::Pipe stop_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<nlohmann::json> inbox_;
  bool eof_ = false;
  std::mutex write_mu_;
  int next_id_ = 0;
  std::map<int, nlohmann::json> answers_;  // answers that came while another wait ran
  std::set<int> ignored_;                  // sent without waiting
  EventHandler handler_;
};

}  // namespace vtr::work_orders::cdp
