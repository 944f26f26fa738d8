/*
 * Runs an httplib server on a thread of its own, records what reaches it and answers from a table
 * of routes. A request goes through answer(), which records it first, then picks a handler and
 * turns its Reply into a plain body or a chunked stream. One mutex guards the routes, the
 * fallback, the records and the stop flag. One condition variable wakes both callers waiting for
 * requests and replies that are being delayed or stalled. The constructor binds the port before it
 * starts the thread, and stop() must end the waiting replies before it can join that thread.
 */
#include "tests/fakes/http/fake_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vtr::fakes {

namespace {

// Folds only A to Z, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

}  // namespace

// With a repeated name the first value in the list is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// The ordered JSON type keeps the keys in the order they are inserted here. Tests compare the
// dumped text, so moving a line changes the expected output.
nlohmann::ordered_json RecordedRequest::to_json() const {
  nlohmann::ordered_json j;
  j["method"] = method;
  j["path"] = path;
  j["query"] = query;
  auto hs = nlohmann::ordered_json::array();
  // As the receiver is an array, the two strings are appended as a nested [name, value] pair,
  // which keeps repeated names apart where an object would merge them.
  for (const auto& [n, v] : headers) hs.push_back({n, v});
  j["headers"] = std::move(hs);
  j["body"] = body;
  return j;
}

Reply text_reply(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

Reply json_reply(int status, const nlohmann::json& body) {
  return text_reply(status, body.dump(), "application/json");
}

// The body is stored whole and trimmed later by answer(): "hello" with `sent` 2 puts "he" on the
// wire.
Reply cut_short_reply(std::string body, std::size_t sent, std::string content_type) {
  Reply r = text_reply(200, std::move(body), std::move(content_type));
  r.cut_after = sent;
  return r;
}

Reply redirect_reply(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

struct FakeHttpServer::Impl {
  ServerOptions options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;
  // Set when the listener returns, so that stop() does not wait forever for a listener that has
  // already ended.
  std::atomic<bool> finished{false};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback = [](const RecordedRequest&) { return text_reply(404, "not found"); };
  std::vector<RecordedRequest> recorded;

  // Waits for `d` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d) {
    // wait_for returns the value of the predicate, hence the negation. record() notifies the same
    // condition variable, and the predicate keeps such wake-ups from cutting the delay short.
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, d, [&] { return stopping; });
  }

  void record(const RecordedRequest& r) {
    // An indent of -1 gives a single line. Without the replace handler, dump() would throw on a
    // body that is not valid UTF-8.
    std::string line = r.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The lock covers both the list and the file, so the two have the same order. The stream
    // closes before the notification, so a woken waiter finds the complete line.
    std::lock_guard lock(mutex);
    recorded.push_back(r);
    if (!options.record_file.empty()) {
      std::ofstream out(options.record_file, std::ios::app | std::ios::binary);
      out << line << '\n';
    }
    changed.notify_all();
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    // "/a?x=1" splits into "/a" and "x=1". Without a "?" the position is npos and substr takes the
    // whole target; "/a?" and "/a" both leave the query empty.
    auto q = req.target.find('?');
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [n, v] : req.headers) {
      // The server library adds these for its own bookkeeping; they were not on the wire.
      if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" || n == "LOCAL_PORT") continue;
      r.headers.emplace_back(n, v);
    }
    r.body = req.body;
    // Recording comes before the handler and any delay, so wait_for_requests() can return while
    // the reply is still held back.
    record(r);

    // The handler is copied under the lock and called without it. A handler may therefore call
    // on() or requests() on this server, which would deadlock if the mutex were still held.
    Handler handler;
    {
      std::lock_guard lock(mutex);
      const std::string& method = r.method == "HEAD" ? std::string("GET") : r.method;
      auto it = routes.find({method, r.path});
      handler = it != routes.end() ? it->second : fallback;
    }
    Reply reply = handler(r);
    // pause() is false only when the server is stopping; the reply is then dropped for a 503.
    if (reply.delay.count() > 0 && !pause(reply.delay)) {
      res.status = 503;
      return;
    }
    res.status = reply.status;
    // Only a reply with none of the three streaming options takes this path. On the other one
    // `body` is used just for `cut_after`, so a reply with `chunks` ignores its body.
    if (reply.chunks.empty() && !reply.stall_after_chunks && !reply.cut_after) {
      for (const auto& [n, v] : reply.headers) res.set_header(n.c_str(), v);
      res.body = std::move(reply.body);
      return;
    }
    // The content type is handed to the provider call, which sets that header itself; setting it
    // in the loop as well would send it twice.
    std::string content_type = "application/octet-stream";
    for (const auto& [n, v] : reply.headers) {
      if (iequals(n, "content-type"))
        content_type = v;
      else
        res.set_header(n.c_str(), v);
    }
    // A cut-off body is one chunk whose closing chunk never comes.
    std::vector<std::string> chunks = reply.chunks;
    // `cut_after` takes precedence over `chunks`. A limit beyond the end sends the full body,
    // still without the closing chunk.
    if (reply.cut_after) chunks = {reply.body.substr(0, std::min(*reply.cut_after, reply.body.size()))};
    // The library runs this callback after answer() has returned, so the chunks are moved into it
    // and nothing refers to the local reply. `this` stays valid because stop() joins the server
    // before Impl is destroyed. A single call writes everything, and returning false makes the
    // library drop the connection.
    res.set_chunked_content_provider(
        content_type, [this, chunks = std::move(chunks), gap = reply.chunk_delay, stall = reply.stall_after_chunks,
                       cut = reply.cut_after.has_value()](std::size_t, httplib::DataSink& sink) {
          for (const auto& c : chunks) {
            if (gap.count() > 0 && !pause(gap)) return false;
            if (!sink.write(c.data(), c.size())) return false;
          }
          if (stall) {
            std::unique_lock lock(mutex);
            // The wait releases the mutex while it sleeps, so other requests are still recorded
            // during a stall.
            changed.wait(lock, [&] { return stopping; });
            return false;
          }
          if (cut) return false;
          sink.done();
          return true;
        });
  }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(ServerOptions{}) {}

FakeHttpServer::FakeHttpServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.cert_file.empty()) {
    auto ssl = std::make_unique<httplib::SSLServer>(impl_->options.cert_file.c_str(),
                                                    impl_->options.key_file.c_str());
    if (!ssl->is_valid()) throw std::runtime_error("fake server: the TLS certificate or key did not load");
    impl_->server = std::move(ssl);
    impl_->tls = true;
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto& server = *impl_->server;
  // In seconds: an idle kept-alive connection does not occupy a worker for longer than this.
  server.set_keep_alive_timeout(1);
  // The library's default also sets SO_REUSEPORT, with which a second server on a fixed port
  // binds beside the first and takes half its connections; a taken port must read as taken.
  server.set_socket_options([](int sock) {
    // Allows binding a port that still has old connections in TIME_WAIT.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->answer(req, res); };
  // Every path, newlines included, goes to the scenario.
  const std::string any = R"([\s\S]*)";
  // HEAD needs no line of its own, since the library sends it to the GET handlers; answer() then
  // looks up the GET route.
  server.Get(any, handler);
  server.Post(any, handler);
  server.Put(any, handler);
  server.Patch(any, handler);
  server.Delete(any, handler);
  server.Options(any, handler);
  if (impl_->options.port == 0) {
    impl_->port = server.bind_to_any_port("127.0.0.1");
  } else {
    // Tries every 50 ms until the deadline; a failure becomes -1 and is caught by the check below.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool bound = server.bind_to_port("127.0.0.1", impl_->options.port);
    while (!bound && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      bound = server.bind_to_port("127.0.0.1", impl_->options.port);
    }
    impl_->port = bound ? impl_->options.port : -1;
  }
  // This must throw before the thread starts. The destructor does not run for a constructor that
  // throws, and destroying a joinable std::thread terminates the program.
  if (impl_->port <= 0) throw std::runtime_error("fake server: could not bind 127.0.0.1");
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server->listen_after_bind();
    impl->finished = true;
  });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

// Can be called again: once the thread is joined, a second call only sets the flag and notifies.
void FakeHttpServer::stop() {
  {
    // Setting the flag under the mutex closes the gap between a waiter's check and its sleep, in
    // which the notification would be missed.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  if (impl_->thread.joinable()) {
    // A stop before the listener has entered its loop would be lost, so wait for it.
    while (!impl_->finished.load()) {
      if (impl_->server->is_running()) {
        impl_->server->stop();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The listener returns only after its workers finish, so a stalled reply would block this join
    // if the flag had not been set first.
    impl_->thread.join();
  }
}

void FakeHttpServer::on(std::string method, std::string path, Reply reply) {
  // The handler owns the reply and returns a fresh copy for each request.
  on(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpServer::otherwise(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

std::uint16_t FakeHttpServer::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string FakeHttpServer::origin() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakeHttpServer::url(std::string_view path_and_query) const {
  return origin() + std::string(path_and_query);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<std::string> FakeHttpServer::json_lines() const {
  std::vector<std::string> lines;
  // Uses the same dump arguments as record(), so the text equals the line in the record file.
  for (const auto& r : requests())
    lines.push_back(r.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return lines;
}

// Counts everything recorded since the last clear_requests(), not only new arrivals, so it may
// return at once.
bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

// Empties only the list in memory; lines already in the record file stay.
void FakeHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace vtr::fakes
