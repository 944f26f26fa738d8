#pragma once
// The headless test driver: JSON lines on a Unix socket (protocol in README.md). Built only
// with test hooks.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result/result.hpp"

namespace webview::detail {

class Core;

class DriverServer {
 public:
  static vtr::Result<std::unique_ptr<DriverServer>> start(const std::string& path, std::shared_ptr<Core> core);
  ~DriverServer();
  void close_listener();  // stops accepting and removes the socket file
  void stop();            // also ends every connection, after its current answer

 private:
  DriverServer() = default;
  void accept_loop();
  struct Connection;
  void serve(int fd);
  std::vector<std::thread> take_ended();
  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::weak_ptr<Core> core_;
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> conn_threads_;
  std::vector<std::thread::id> ended_;  // connections whose thread is done but not yet joined
  std::atomic<bool> stopping_{false};
  bool listener_closed_ = false;
};

}  // namespace webview::detail
