#include "runtime/bridge/server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/text/text.hpp"
#include "common/url/url.hpp"

namespace vtr::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// Route workers: grows from min to max whenever every worker is busy.
class WorkerPool {
 public:
  WorkerPool(std::size_t min, std::size_t max) : max_(max < 1 ? 1 : max) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < min; ++i) spawn_locked();
  }
  ~WorkerPool() { shutdown(); }

  void enqueue(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
      if (jobs_.size() > idle_ && threads_.size() < max_) spawn_locked();
    }
    cv_.notify_one();
  }

  void shutdown() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  void spawn_locked() {
    try {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "bridge-route");
        work();
      });
    } catch (const std::system_error&) {
      // The jobs wait for a worker that exists.
    }
  }

  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Reads one request into a Request: header values as received, the body within the cap; a
// chunked body's trailer is not kept.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(std::size_t max_fields, std::size_t max_header_bytes, std::size_t max_body)
      : max_fields_(max_fields) {
    header_limit(static_cast<std::uint32_t>(max_header_bytes));
    body_limit(max_body);
  }

  Request request;
  std::string target;
  int version = 11;
  bool head = false;
  bool too_many_fields = false;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target_text, int v,
                       error_code&) override {
    request.method = std::string(method.data(), method.size());
    head = request.method == "HEAD";
    if (head) request.method = "GET";
    target = std::string(target_text.data(), target_text.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field field, beast::string_view name, beast::string_view value, error_code& ec) override {
    // A chunked body's trailer fields come here too, once the header has admitted the request;
    // mixed in, they would be read as its Host, Origin or keys. They are dropped unread.
    if (header_done_) return;
    if (request.headers.size() >= max_fields_) {
      too_many_fields = true;
      ec = http::error::header_limit;
      return;
    }
    if (field == http::field::transfer_encoding) {
      if (transfer_codings_) *transfer_codings_ += ',';
      else transfer_codings_.emplace();
      transfer_codings_->append(value.data(), value.size());
    }
    request.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  // A coding we do not decode would leave its body to be read as the next request: only a
  // lone "chunked" frames a body.
  void on_header_impl(error_code& ec) override {
    header_done_ = true;
    if (transfer_codings_ && !only_chunked(*transfer_codings_)) ec = http::error::bad_transfer_encoding;
  }
  static bool only_chunked(std::string_view list) {
    int codings = 0;
    bool chunked = false;
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = vtr::text::trim_ascii(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (item.empty()) continue;
      ++codings;
      chunked = vtr::text::ascii_lower(item) == "chunked";
    }
    return codings == 1 && chunked;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The body limit has refused larger lengths already.
    if (length) request.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  std::size_t max_fields_;
  bool header_done_ = false;
  std::optional<std::string> transfer_codings_;  // every Transfer-Encoding field, joined
};

bool safe_header_text(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos && !s.empty(); }

std::string serialize(const Reply& reply, bool head_only, bool keep_alive, int version) {
  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(reply.status);
  out += ' ';
  auto reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : reply.headers) {
    if (!safe_header_text(name) || value.find_first_of("\r\n") != std::string::npos) continue;
    out += name + ": " + value + "\r\n";
  }
  out += "Content-Type: " + reply.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head_only) out += reply.body;
  return out;
}

// An answer the server gives on its own, before any route: no body.
Reply bare(int status) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain";
  return r;
}

class Connection;

// What the connections share with the server.
struct Hub {
  Hub(const HttpApp& a, ServerOptions o)
      : app(a), options(std::move(o)), workers(options.min_workers, options.max_workers) {
    // One single-threaded context per I/O thread: a connection stays on one thread, and the
    // threads share no queue.
    std::size_t n = options.io_threads;
    if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
    for (std::size_t i = 0; i < n; ++i)
      ios.push_back(std::make_unique<asio::io_context>(1));
    acceptor.emplace(*ios[0]);
  }
  // Pending operations hold their connections: they end with the I/O context, while the
  // connection list they leave is still there.
  ~Hub() {
    workers.shutdown();
    acceptor.reset();
    ios.clear();
  }

  const HttpApp& app;
  ServerOptions options;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::size_t next_io = 0;  // only on the acceptor's thread
  asio::io_context& pick() { return *ios[next_io++ % ios.size()]; }
  std::optional<tcp::acceptor> acceptor;
  int port = 0;
  std::size_t max_connections = 0;
  WorkerPool workers;

  std::mutex mu;
  std::condition_variable stopped_cv;
  bool stopped = false;
  std::list<std::weak_ptr<Connection>> connections;

  void accept();
  void adopt(tcp::socket socket);
  void make_room();
  void close_all();
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Hub* server, tcp::socket socket)
      : server_(server), options_(server_->options), stream_(std::move(socket)) {}

  std::list<std::weak_ptr<Connection>>::iterator slot;

  void start() {
    waiting_since_ = SteadyClock::now().time_since_epoch().count();
    wait_for_request(options_.first_request_wait);
  }

  // A connection waiting for bytes may be closed to make room; one with a route running may not.
  std::optional<SteadyClock::rep> waiting_since() const {
    SteadyClock::rep since = waiting_since_.load();
    if (since < 0) return std::nullopt;
    return since;
  }

  void close_from_outside() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  ~Connection() {
    std::lock_guard lock(server_->mu);
    server_->connections.erase(slot);
  }

 private:
  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  void wait_for_request(std::chrono::milliseconds idle) {
    waiting_since_ = SteadyClock::now().time_since_epoch().count();
    if (buffer_.size() > 0) return read_header();  // pipelined
    stream_.expires_after(idle);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->read_header();
                            });
  }

  void read_header() {
    parser_.emplace(options_.max_header_fields, options_.max_header_bytes, options_.payload_max_length);
    stream_.expires_after(options_.header_deadline);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->on_header(ec);
    });
  }

  void on_header(error_code ec) {
    if (ec == http::error::header_limit) return refuse(431);
    if (ec == http::error::body_limit) return refuse(413);
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
      return close();
    if (ec) return refuse(400);
    RequestParser& p = *parser_;
    if (p.target.empty() || p.target[0] != '/') return refuse(400);
    // HTTP/1.1 makes Host mandatory, and the host check is what keeps other sites' pages out.
    if (p.version == 11 && p.request.header_count("host") == 0) return refuse(400);
    std::size_t q = p.target.find('?');
    p.request.path = vtr::url::percent_decode(std::string_view(p.target).substr(0, q));
    if (q != std::string::npos) p.request.query = p.target.substr(q + 1);
    p.request.local_port = server_->port;
    keep_alive_ = p.keep_alive();
    version_ = p.version;
    head_ = p.head;

    // Without a body to come the route's own run of the middleware decides.
    if (p.is_done()) return dispatch();
    // The middleware decides on the header; a refusal reads nothing more.
    if (auto refusal = server_->app.admit(p.request)) {
      keep_alive_ = false;
      return answer(std::move(*refusal));
    }
    auto expect = p.request.header("expect");
    if (expect && vtr::text::ascii_lower(*expect) == "100-continue" && version_ == 11) {
      continue_line_ = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(options_.write_deadline);
      asio::async_write(stream_, asio::buffer(continue_line_), [self = shared_from_this()](error_code e, std::size_t) {
        if (e) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    stream_.expires_after(options_.body_deadline);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec == http::error::body_limit) return self->refuse(413);
      if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
        return self->close();
      if (ec) return self->refuse(400);
      self->dispatch();
    });
  }

  void dispatch() {
    waiting_since_ = -1;
    if (server_->app.routes().immediate(parser_->request)) return answer(server_->app.handle(parser_->request));
    server_->workers.enqueue([self = shared_from_this()] {
      Reply reply = self->server_->app.handle(self->parser_->request);
      asio::post(self->stream_.get_executor(),
                 [self, reply = std::move(reply)]() mutable { self->answer(std::move(reply)); });
    });
  }

  // Answers a request that is cut off here, and closes.
  void refuse(int status) {
    keep_alive_ = false;
    head_ = false;
    if (parser_ && parser_->version == 10) version_ = 10;
    answer(bare(status));
  }

  void answer(Reply reply) {
    waiting_since_ = -1;
    out_ = serialize(reply, head_, keep_alive_, version_);
    parser_.reset();
    stream_.expires_after(options_.write_deadline);
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](error_code ec, std::size_t) {
      self->out_.clear();
      self->out_.shrink_to_fit();
      if (ec) return self->close();
      if (!self->keep_alive_) return self->linger();
      self->wait_for_request(self->options_.keep_alive_idle);
    });
  }

  // Closing with unread bytes pending would reset the connection and could destroy the answer
  // before the client reads it; so stop sending, then drop what still arrives for a moment.
  void linger() {
    waiting_since_ = SteadyClock::now().time_since_epoch().count();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    if (!linger_started_) {
      linger_started_ = true;
      stream_.expires_after(std::chrono::seconds(1));
    }
    stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->linger();
    });
  }

  Hub* server_;
  const ServerOptions& options_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{options_.max_header_bytes + 4096};
  std::optional<RequestParser> parser_;
  std::string out_, continue_line_;
  bool keep_alive_ = true, head_ = false, linger_started_ = false;
  int version_ = 11;
  std::atomic<SteadyClock::rep> waiting_since_{0};
};

void Hub::make_room() {
  // Declared before the lock: a connection that ends here must not take the lock while it is held.
  std::vector<std::shared_ptr<Connection>> open;
  std::lock_guard lock(mu);
  if (connections.size() < max_connections) return;
  open.reserve(connections.size());
  Connection* oldest = nullptr;
  SteadyClock::rep oldest_since = 0;
  for (auto& weak : connections) {
    auto c = weak.lock();
    if (!c) continue;
    auto since = c->waiting_since();
    if (since && (!oldest || *since < oldest_since)) {
      oldest = c.get();
      oldest_since = *since;
    }
    open.push_back(std::move(c));
  }
  if (oldest) oldest->close_from_outside();
}

void Hub::accept() {
  acceptor->async_accept(pick(), [self = this](error_code ec, tcp::socket socket) {
    if (!self->acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or a like shortage: try again shortly rather than spin.
      auto timer = std::make_shared<asio::steady_timer>(self->acceptor->get_executor(), std::chrono::milliseconds(50));
      timer->async_wait([self, timer](error_code) {
        if (self->acceptor->is_open()) self->accept();
      });
      return;
    }
    self->adopt(std::move(socket));
    // Take what else waits in the backlog now, so that a burst of connections is not
    // accepted one wake-up at a time while a new client waits behind it.
    for (int i = 0; i < 256; ++i) {
      tcp::socket more(self->pick());
      self->acceptor->accept(more, ec);
      if (ec) break;
      self->adopt(std::move(more));
    }
    self->accept();
  });
}

void Hub::adopt(tcp::socket socket) {
  error_code ec;
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  socket.set_option(tcp::no_delay(true), ec);
  make_room();
  auto connection = std::make_shared<Connection>(this, std::move(socket));
  {
    std::lock_guard lock(mu);
    connection->slot = connections.insert(connections.end(), connection);
  }
  connection->start();
}

void Hub::close_all() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mu);
    for (auto& weak : connections)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->close_from_outside();
}

}  // namespace

struct Server::Impl final : Hub {
  using Hub::Hub;
};

Server::Server(const HttpApp& app, ServerOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::~Server() { stop(); }

vtr::Result<int> Server::bind(const std::string& host, int port) {
  auto& impl = *impl_;
  auto fail = [&] { return vtr::err("cannot bind " + host + ":" + std::to_string(port)); };
  if (port < 0 || port > 65535) return fail();
  error_code ec;
  tcp::resolver resolver(*impl.ios[0]);
  auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return fail();
  for (const auto& entry : endpoints) {
    tcp::acceptor& a = *impl.acceptor;
    error_code e;
    a.open(entry.endpoint().protocol(), e);
    if (e) continue;
    ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
    // Plain SO_REUSEADDR: a port another process listens on must stay refused.
    a.set_option(tcp::acceptor::reuse_address(true), e);
    if (!e) a.bind(entry.endpoint(), e);
    if (!e) a.listen(impl.options.listen_backlog, e);
    if (e) {
      error_code ignored;
      a.close(ignored);
      continue;
    }
    a.non_blocking(true, e);
    impl.port = a.local_endpoint().port();
    break;
  }
  if (!impl.acceptor->is_open()) return fail();

  // Each connection holds a descriptor; keep room for the store, logs and child processes.
  rlimit limit{};
  std::size_t cap = impl.options.max_connections;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur < limit.rlim_max && limit.rlim_cur < cap + 256) {
      limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, cap + 256);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < cap + 256)
      cap = limit.rlim_cur > 320 ? static_cast<std::size_t>(limit.rlim_cur) - 256 : 64;
  }
  impl.max_connections = cap;
  return impl.port;
}

bool Server::run() {
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.stopped || !impl.acceptor->is_open()) return impl.stopped;
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& io : impl.ios) guards.push_back(asio::make_work_guard(*io));
  impl.accept();
  std::vector<std::thread> threads;
  for (auto& io : impl.ios) {
    threads.emplace_back([&io] {
      pthread_setname_np(pthread_self(), "bridge-http");
      io->run();
    });
  }
  {
    std::unique_lock lock(impl.mu);
    impl.stopped_cv.wait(lock, [&] { return impl.stopped; });
  }
  asio::post(impl.acceptor->get_executor(), [&impl] {
    error_code ignored;
    impl.acceptor->close(ignored);
  });
  impl.close_all();
  guards.clear();
  // Connections end once their closed sockets' operations are cancelled; give them a moment.
  auto deadline = SteadyClock::now() + std::chrono::seconds(2);
  while (SteadyClock::now() < deadline) {
    {
      std::lock_guard lock(impl.mu);
      if (impl.connections.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& io : impl.ios) io->stop();
  for (auto& t : threads) t.join();
  return true;
}

void Server::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
  }
  impl_->stopped_cv.notify_all();
}

}  // namespace vtr::bridge
