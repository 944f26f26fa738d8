/*
 * Talks to the program's test driver over a Unix stream socket, one JSON object per line each way.
 * The public calls each build a request object and pass it to request(), which numbers it;
 * send_line() then writes it and reads until the answer with that number arrives. Calls share one
 * socket, one read buffer and one counter without a lock, so a connection carries one call at a
 * time, and a caller that needs two at once opens a second connection.
 */
#include "tests/drivers/driver_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/codec/codec.hpp"

namespace webview::driver {

vtr::Result<Client> Client::connect(const std::string& path, std::chrono::milliseconds wait) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path would leave no room for the ending zero, which the zeroed addr
  // supplies after the copy below.
  if (path.size() >= sizeof addr.sun_path) return vtr::err("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Each attempt gets a fresh socket, because POSIX leaves a socket's state unspecified after a
    // failed connect.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return vtr::err(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // The client owns the descriptor from here, so a failed ping closes it on return.
      Client c(fd);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The ping gets at least a second even when connecting used up the wait, so the whole call
      // can outlast `wait` by about that much.
      auto pong = c.request({{"op", "ping"}}, std::max(left, std::chrono::milliseconds(1000)));
      if (!pong) return vtr::err("driver did not answer: " + pong.error());
      return c;
    }
    // Saved before close(), which may overwrite errno.
    int e = errno;
    ::close(fd);
    // Checked after an attempt, so even a zero wait tries once.
    if (std::chrono::steady_clock::now() >= deadline)
      return vtr::err("cannot connect to the driver at " + path + ": " + std::strerror(e));
    std::this_thread::sleep_for(10ms);
  }
}

// The source is left with -1 so that its destructor does not close the descriptor now held here.
// The counter moves along with the buffer: restarting it could match a late answer to a new
// request.
Client::Client(Client&& o) noexcept : fd_(o.fd_), buffer_(std::move(o.buffer_)), next_id_(o.next_id_) { o.fd_ = -1; }

Client& Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    buffer_ = std::move(o.buffer_);
    next_id_ = o.next_id_;
    o.fd_ = -1;
  }
  return *this;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

vtr::Result<Json> Client::request(Json req, std::chrono::milliseconds timeout) {
  std::uint64_t id = next_id_++;
  req["id"] = id;
  return send_line(req.dump() + "\n", id, timeout);
}

// Splices the id in behind the opening brace without parsing the rest: with id 7, {"op":"ping"}
// becomes {"id":7,"op":"ping"} and {} becomes {"id":7}. The text must hold no raw newline, since a
// newline ends a request.
vtr::Result<Json> Client::request_text(std::string_view object_text, std::chrono::milliseconds timeout) {
  if (object_text.empty() || object_text.front() != '{') return vtr::err(std::string("a request is a JSON object"));
  std::uint64_t id = next_id_++;
  object_text.remove_prefix(1);
  std::string line = "{\"id\":" + std::to_string(id) + (object_text.starts_with('}') ? "" : ",");
  line.append(object_text).append("\n");
  return send_line(line, id, timeout);
}

vtr::Result<Json> Client::send_line(const std::string& line, std::uint64_t id, std::chrono::milliseconds timeout) {
  std::string_view rest = line;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; SIGPIPE would by default end the
    // test process. A send may take part of the line, hence the loop.
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vtr::err(std::string("driver write failed: ") + std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before polling, since one read can bring several lines and a complete
    // one may already be waiting.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      // With exceptions off, bad JSON parses to a discarded value, which the object check below
      // turns into an error.
      Json resp = Json::parse(buffer_.substr(0, nl), nullptr, false);
      buffer_.erase(0, nl + 1);
      if (!resp.is_object()) return vtr::err("driver sent a line that is not a JSON object");
      if (resp.value("id", Json()) != Json(id)) continue;  // an answer to a request that timed out
      if (resp.value("ok", false)) return resp.value("result", Json());
      return vtr::err(resp.value("error", std::string("driver error")));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return vtr::err("driver did not answer in time");
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return vtr::err("the driver closed the connection");
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

// Keeps two kinds of failure apart: an error means the driver gave no usable answer, while a
// command that rejected is a successful result with resolved false and its text in error.
vtr::Result<Answer> answer_of(vtr::Result<Json> r) {
  if (!r) return vtr::err(r.error());
  Answer a;
  a.resolved = r->value("resolved", false);
  if (a.resolved) {
    a.value = r->value("value", Json());
    a.value_json = r->value("value_json", std::string());
  }
  else a.error = r->value("error", std::string());
  return a;
}

}  // namespace

vtr::Result<Answer> Client::invoke(const std::string& window, const std::string& command, Json args,
                                   std::optional<std::string> url, std::chrono::milliseconds timeout) {
  Json req = {{"op", "invoke"}, {"window", window}, {"command", command}, {"args", std::move(args)}};
  if (url) req["url"] = *url;
  return answer_of(request(std::move(req), timeout));
}

vtr::Result<Answer> Client::invoke_text(const std::string& window, const std::string& command,
                                        const std::string& args_text, std::optional<std::string> url) {
  // The arguments travel as a string, because a Json object would keep just one of several
  // repeated keys.
  Json req = {{"op", "invoke"}, {"window", window}, {"command", command}, {"args_text", args_text}};
  if (url) req["url"] = *url;
  return answer_of(request(std::move(req)));
}

vtr::Result<Json> Client::windows() { return request({{"op", "windows"}}); }
vtr::Result<Json> Client::window(const std::string& label) { return request({{"op", "window"}, {"window", label}}); }
vtr::Result<Json> Client::window_when(const std::string& label, const std::string& key, const Json& want,
                                      std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto w = window(label);
    // A failed read returns at once instead of being retried. A key the record lacks reads as
    // null, so a null `want` matches it.
    if (!w || (*w)[key] == want || std::chrono::steady_clock::now() >= until) return w;
    std::this_thread::sleep_for(20ms);
  }
}
vtr::Result<Json> Client::page_eval(const std::string& window, const std::string& script,
                                    std::chrono::milliseconds limit) {
  // The program answers within `limit`; the margin is for a loaded machine's main loop.
  return request({{"op", "page_eval"}, {"window", window}, {"script", script}, {"timeout_ms", limit.count()}},
                 limit + 20s);
}

vtr::Result<Json> Client::page_eval_when(const std::string& window, const std::string& script, const Json& want,
                                         std::chrono::milliseconds whole, std::chrono::milliseconds each) {
  const auto until = std::chrono::steady_clock::now() + whole;
  for (;;) {
    auto r = page_eval(window, script, each);
    // Unlike window_when, an error is asked again until time runs out, as a page may be replaced
    // between asks. The limit is checked between asks, so the last one can run past `whole`.
    if ((r && *r == want) || std::chrono::steady_clock::now() >= until) return r;
    std::this_thread::sleep_for(20ms);
  }
}

vtr::Result<Json> Client::events(std::uint64_t since) { return request({{"op", "events"}, {"since", since}}); }
vtr::Result<Json> Client::notifications() { return request({{"op", "notifications"}}); }
vtr::Result<Json> Client::openings() { return request({{"op", "openings"}}); }

vtr::Result<bool> Client::close(const std::string& label) {
  auto r = request({{"op", "close"}, {"window", label}});
  if (!r) return vtr::err(r.error());
  return r->value("closed", false);
}

vtr::Result<Json> Client::run_event(const std::string& event, Json fields) {
  // Set after the caller's fields, so these two names win over the same keys in `fields`.
  fields["op"] = "run_event";
  fields["event"] = event;
  return request(std::move(fields));
}

vtr::Result<Json> Client::second_launch(const std::vector<std::string>& args, const std::string& cwd) {
  return request({{"op", "second_launch"}, {"args", args}, {"cwd", cwd}});
}

vtr::Result<Client::Fetched> Client::asset(const std::string& path) {
  auto r = request({{"op", "asset"}, {"path", path}});
  if (!r) return vtr::err(r.error());
  // The body comes as base64 because a JSON string cannot carry arbitrary bytes.
  auto body = vtr::codec::base64_decode_strict(r->value("body_base64", std::string()));
  if (!body) return vtr::err("asset body is not base64: " + body.error());
  return Fetched{r->value("status", 0), r->value("mime", std::string()), std::move(*body)};
}

}  // namespace webview::driver
