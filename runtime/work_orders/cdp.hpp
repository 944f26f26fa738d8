#pragma once
// A DevTools-protocol client over the browser's debugging pipe: NUL-framed JSON messages, one
// writer and one reader descriptor, no port. A reader thread only splits frames; every event
// handler runs on the thread that waits in call() or pump_until(). What a page makes the browser
// send is bounded: a message past kMaxMessageBytes closes the connection, and the reader stops
// reading while kMaxQueuedBytes or kMaxQueuedMessages wait to be handled.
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

// Far above the largest message a run asks for (a 1 MiB body piece, base64).
constexpr std::size_t kMaxMessageBytes = 32u << 20;
constexpr std::size_t kMaxQueuedBytes = 64u << 20;
constexpr std::size_t kMaxQueuedMessages = 4096;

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
  // The time handlers take is not counted against `timeout`, up to the handler allowance.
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
  // The browser closed its end, or broke the framing.
  bool closed() const;
  // How much time event handlers may add to one wait (a new page's set-up, a request's check,
  // run inside a click's wait); past it a flood of events cannot keep a wait from ending.
  void set_handler_allowance(std::chrono::milliseconds allowance) { handler_allowance_ = allowance; }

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
  std::condition_variable room_cv_;  // the reader waits here while the inbox is full
  std::deque<std::pair<nlohmann::json, std::size_t>> inbox_;  // with each message's size
  std::size_t queued_bytes_ = 0;
  bool eof_ = false;
  bool stopping_ = false;
  std::mutex write_mu_;
  int next_id_ = 0;
  std::map<int, nlohmann::json> answers_;  // answers that came while another wait ran
  std::set<int> ignored_;                  // sent without waiting
  EventHandler handler_;
  std::chrono::milliseconds handler_allowance_{60000};
};

}  // namespace vtr::work_orders::cdp
