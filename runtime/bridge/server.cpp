#include "runtime/bridge/server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace vtr::bridge {
namespace {

// Grows from min to max workers whenever every worker is busy.
class ElasticPool final : public httplib::TaskQueue {
 public:
  ElasticPool(std::size_t min, std::size_t max) : max_(max) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < min; ++i) spawn_locked();
  }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
      if (jobs_.size() > idle_ && threads_.size() < max_) spawn_locked();
    }
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void spawn_locked() {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "bridge-http");
      work();
    });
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

class HttpServer final : public httplib::Server {
 public:
  void widen_backlog(int backlog) { ::listen(svr_sock_, backlog); }
  // Closing the listening socket ends the accept loop whether or not it has started yet.
  void close_listener() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }
};

}  // namespace

struct Server::Impl {
  const HttpApp& app;
  ServerOptions options;
  HttpServer http;
};

Server::Server(const HttpApp& app, ServerOptions options) : impl_(new Impl{app, options, {}}) {
  auto& http = impl_->http;
  const auto& o = impl_->options;
  http.new_task_queue = [min = o.min_threads, max = o.max_threads] { return new ElasticPool(min, max); };
  http.set_keep_alive_max_count(o.keep_alive_max_count);
  http.set_keep_alive_timeout(o.keep_alive_timeout_s);
  http.set_read_timeout(o.read_timeout_s, 0);
  http.set_write_timeout(o.write_timeout_s, 0);
  http.set_payload_max_length(o.payload_max_length);
  http.set_tcp_nodelay(true);
  // Plain SO_REUSEADDR: a port another process listens on must stay refused.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  auto handler = [this](const httplib::Request& raw, httplib::Response& res) {
    Request request = Request::from(raw);
    Reply reply = impl_->app.handle(request);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.content_type);
  };
  const std::string any = ".*";
  http.Get(any, handler);
  http.Post(any, handler);
  http.Put(any, handler);
  http.Patch(any, handler);
  http.Delete(any, handler);
  http.Options(any, handler);
}

Server::~Server() { stop(); }

vtr::Result<int> Server::bind(const std::string& host, int port) {
  auto& http = impl_->http;
  int bound = -1;
  if (port == 0) {
    bound = http.bind_to_any_port(host);
  } else if (port > 0 && port <= 65535 && http.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0) return vtr::err("cannot bind " + host + ":" + std::to_string(port));
  http.widen_backlog(impl_->options.listen_backlog);
  return bound;
}

bool Server::run() { return impl_->http.listen_after_bind(); }

void Server::stop() { impl_->http.close_listener(); }

}  // namespace vtr::bridge
