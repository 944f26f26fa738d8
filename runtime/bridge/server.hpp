#pragma once
// Serves an HttpApp over HTTP/1.1 on Boost.Beast. A few I/O threads carry every connection
// asynchronously, so a slow or idle client costs a socket and never a thread; a complete
// request's route runs on a worker thread (one that never waits may be answered at once). The middleware first runs on the header alone: a
// request it refuses is answered and closed before any body byte is read.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/result/result.hpp"
#include "runtime/bridge/http_app.hpp"

namespace vtr::bridge {

struct ServerOptions {
  std::size_t io_threads = 0;  // 0: one per core, from 2 to 8
  // Route workers: grown while every one is busy, so a route that waits does not hold up others.
  std::size_t min_workers = 4;
  std::size_t max_workers = 64;
  // The oldest connection waiting for bytes is closed to make room beyond this many.
  std::size_t max_connections = 1000;
  std::size_t max_header_bytes = 64u << 10;  // request line and header block together
  std::size_t max_header_fields = 100;
  std::size_t payload_max_length = 8u << 20;  // also the sum of a chunked body's chunks
  std::chrono::milliseconds first_request_wait{5000};  // from the connection to its first byte
  std::chrono::milliseconds keep_alive_idle{2000};     // between one answer and the next request
  std::chrono::milliseconds header_deadline{10000};    // from a request's first byte to its header's end
  std::chrono::milliseconds body_deadline{30000};      // for the whole body
  std::chrono::milliseconds write_deadline{5000};
  int listen_backlog = 512;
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
