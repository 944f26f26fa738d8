#pragma once
// A raw TCP peer on 127.0.0.1 and a free port that plays a script per connection: for
// faults no real server makes on purpose (close at once, stall, short bodies, lying
// lengths) and for checking the exact bytes a client puts on the wire.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vtr::fakes {

class RawPeer {
 public:
  class Connection {
   public:
    // Reads one request: the head up to the empty line, then a Content-Length body.
    // Returns what was read (also kept by the peer); empty when the client sent nothing.
    std::string read_request(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool write(std::string_view bytes);
    // Waits until the client closes, the peer shuts down or the time runs out;
    // true when the client closed.
    bool wait_for_close(std::chrono::milliseconds timeout);
    // Sends nothing more until the client gives up or the peer shuts down.
    void stall();
    void close();

   private:
    friend class RawPeer;
    Connection(int fd, int stop_fd, RawPeer* peer) : fd_(fd), stop_fd_(stop_fd), peer_(peer) {}
    int fd_;
    int stop_fd_;
    RawPeer* peer_;
  };

  using Script = std::function<void(Connection&)>;

  explicit RawPeer(Script script);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::uint16_t port() const;
  std::string origin() const;  // "http://127.0.0.1:<port>"
  std::string url(std::string_view path_and_query) const;

  std::vector<std::string> raw_requests() const;  // one per read_request call, in order
  std::size_t connections() const;
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const;

  // Accepts and closes without reading a byte.
  static Script close_at_once();
  // Reads the request, then closes without an answer.
  static Script close_after_request();
  // Reads the request, then sends nothing.
  static Script stall_after_request();
  // Reads the request, writes `bytes`, closes.
  static Script answer(std::string bytes);
  // The n-th connection reads its request and gets the n-th answer (the last one repeats),
  // for chains of redirects across connections.
  static Script answer_each(std::vector<std::string> answers);
  // Reads the request, writes `bytes` (say, a head promising more body), then sends nothing.
  static Script answer_then_stall(std::string bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "HTTP/1.1 <status line>" with the headers, a Content-Length unless one is given,
// "Connection: close", and the body.
std::string raw_response(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body);

}  // namespace vtr::fakes
