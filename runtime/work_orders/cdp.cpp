/*
 * Exchanges JSON messages, each ended by a NUL byte, with a browser over a pair of pipes. A reader
 * thread splits the incoming bytes into frames and queues the parsed objects in a bounded inbox;
 * callers take them out while they wait in answer or pump_until, and dispatch files replies by id
 * and hands events to the handler. So no event is handled unless some caller is waiting. The inbox
 * has a lock, but the reply tables have none, so the waiting and sending calls that touch them
 * belong on one thread.
 */
#include "runtime/work_orders/cdp.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/json/json.hpp"

namespace vtr::work_orders::cdp {

Connection::Connection(vtr::process::Fd to_browser, vtr::process::Fd from_browser)
    : to_browser_(std::move(to_browser)), from_browser_(std::move(from_browser)) {
  // The reader polls without a timeout, so it needs a second descriptor through which the
  // destructor can wake it.
  auto stop = vtr::process::make_pipe();
  if (!stop) throw CdpError(stop.error());
  stop_ = std::move(*stop);
  reader_ = std::thread([this] { read_loop(); });
}

Connection::~Connection() {
  {
    std::lock_guard lock(mu_);
    // The reader can be blocked in two places: the flag ends a wait for inbox room, the byte
    // written below ends a poll.
    stopping_ = true;
  }
  room_cv_.notify_all();
  (void)vtr::process::write_all(stop_.write.get(), "x");
  if (reader_.joinable()) reader_.join();
}

void Connection::read_loop() {
  std::string pending;
  std::size_t scanned = 0;  // the bytes of `pending` known to hold no NUL
  char buf[65536];
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // A full inbox stops the reading, which leaves further output in the pipe until next makes
      // room. The limits are tested before a read, so the frames of one read may overshoot them.
      room_cv_.wait(
          lock, [&] { return stopping_ || (queued_bytes_ < kMaxQueuedBytes && inbox_.size() < kMaxQueuedMessages); });
      if (stopping_) break;
    }
    pollfd fds[2] = {{from_browser_.get(), POLLIN, 0}, {stop_.read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    ssize_t n = ::read(from_browser_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // The search skips bytes already scanned. With 10 bytes pending and 5 more read, a NUL at
    // index 12 is sought from 10, the frame is bytes 0 to 11, and 2 bytes stay for the next round.
    for (std::size_t end; (end = pending.find('\0', std::max(start, scanned))) != std::string::npos; start = end + 1) {
      auto parsed = vtr::json::parse(std::string_view(pending).substr(start, end - start));
      if (!parsed || !parsed->is_object()) continue;
      std::lock_guard lock(mu_);
      queued_bytes_ += end - start;
      inbox_.emplace_back(std::move(*parsed), end - start);
      cv_.notify_all();
    }
    pending.erase(0, start);
    scanned = pending.size();
    // A frame that never ends is no protocol message; nothing after it can be trusted either.
    if (pending.size() > kMaxMessageBytes) break;
  }
  std::lock_guard lock(mu_);
  // Set on every way out of the loop, so waiters wake instead of sitting out their deadline.
  // Messages already queued are still delivered first.
  eof_ = true;
  cv_.notify_all();
}

bool Connection::closed() const {
  std::lock_guard lock(mu_);
  return eof_;
}

int Connection::write_command(const std::string& method, const nlohmann::json& params, const std::string& session) {
  std::lock_guard lock(write_mu_);
  int id = ++next_id_;
  nlohmann::json message{{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  // Non-ASCII is escaped and invalid UTF-8 replaced rather than thrown on. A NUL inside a string
  // becomes an escape too, so the terminator is the frame's only zero byte.
  std::string frame = message.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  frame.push_back('\0');
  if (!vtr::process::write_all(to_browser_.get(), frame)) throw CdpError("browser pipe closed");
  return id;
}

void Connection::send(const std::string& method, const nlohmann::json& params, const std::string& session) {
  int id = write_command(method, params, session);
  ignored_.insert(id);
}

bool Connection::next(nlohmann::json& out, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // Checked first: a wait whose time is up takes nothing more, however much keeps coming.
  if (std::chrono::steady_clock::now() >= deadline) return false;
  if (!cv_.wait_until(lock, deadline, [&] { return !inbox_.empty() || eof_; })) return false;
  if (inbox_.empty()) throw CdpError("browser pipe closed");
  out = std::move(inbox_.front().first);
  queued_bytes_ -= inbox_.front().second;
  inbox_.pop_front();
  room_cv_.notify_all();
  return true;
}

void Connection::dispatch(const nlohmann::json& message) {
  if (message.contains("id")) {
    if (!message["id"].is_number_integer()) return;
    int id = message["id"].get<int>();
    if (ignored_.erase(id) == 0) answers_[id] = message;
    return;
  }
  if (handler_) handler_(message);
}

// The caller owes the returned id an answer or a forget; otherwise its reply stays in the table.
int Connection::post(const std::string& method, const nlohmann::json& params, const std::string& session) {
  return write_command(method, params, session);
}

void Connection::forget(int id) {
  // A reply already here is dropped now; a later one is dropped by dispatch on arrival.
  if (answers_.erase(id) == 0) ignored_.insert(id);
}

nlohmann::json Connection::answer(int id, const std::string& method, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::steady_clock::duration allowed = handler_allowance_;
  for (;;) {
    // Looked up afresh each turn, because a handler run by dispatch may make its own call and file
    // this reply while waiting.
    if (auto it = answers_.find(id); it != answers_.end()) {
      nlohmann::json answer = std::move(it->second);
      answers_.erase(it);
      if (answer.contains("error")) {
        std::string text = answer["error"].value("message", std::string("error"));
        throw CdpError(method + ": " + text);
      }
      return answer.value("result", nlohmann::json::object());
    }
    nlohmann::json message;
    if (!next(message, deadline)) {
      forget(id);
      throw CdpError(method + ": timed out");
    }
    // The limit is the browser's time: an event handler that waits on the browser or the host
    // (a new target's set-up, a request's check) does not use up the caller's, within the allowance.
    auto handled_from = std::chrono::steady_clock::now();
    dispatch(message);
    if (!message.contains("id")) {
      // With an allowance of 10 s, say, handlers taking 4 s and then 8 s move the deadline by 4 s
      // and then 6 s.
      auto spent = std::min(std::chrono::steady_clock::now() - handled_from, allowed);
      deadline += spent;
      allowed -= spent;
    }
  }
}

nlohmann::json Connection::call(const std::string& method, const nlohmann::json& params, const std::string& session,
                                std::chrono::milliseconds timeout) {
  return answer(write_command(method, params, session), method, timeout);
}

bool Connection::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    nlohmann::json message;
    // The condition gets a last look when time is up. Unlike in answer, time spent in handlers
    // counts against this timeout.
    if (!next(message, deadline)) return done();
    dispatch(message);
  }
  return true;
}

}  // namespace vtr::work_orders::cdp
