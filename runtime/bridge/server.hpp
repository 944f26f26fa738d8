#pragma once
// Serves an HttpApp over HTTP/1.1 on cpp-httplib.
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

#include "common/result/result.hpp"
#include "runtime/bridge/http_app.hpp"

namespace vtr::bridge {

struct ServerOptions {
  // Each open connection holds one worker while it lives, so the pool grows on demand well past
  // what a browser page (six connections per host) and the desktop keep open together.
  std::size_t min_threads = 8;
  std::size_t max_threads = 128;
  // Idle keep-alive connections give their worker back quickly; a long-lived one is recycled
  // after this many requests so that a busy client cannot pin workers for ever.
  std::size_t keep_alive_max_count = 1000;
  std::time_t keep_alive_timeout_s = 2;
  std::time_t read_timeout_s = 5;
  std::time_t write_timeout_s = 5;
  int listen_backlog = 512;
  std::size_t payload_max_length = 8u << 20;
};

class Server {
 public:
  explicit Server(const HttpApp& app, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Port 0 lets the system choose. Answers the bound port.
  vtr::Result<int> bind(const std::string& host, int port);
  // Serves until stop(); false when serving failed.
  bool run();
  // Thread-safe and idempotent; also effective before run() has begun.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vtr::bridge
