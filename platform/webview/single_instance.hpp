#pragma once
// One running instance per user: the first launch listens on a Unix socket; a later launch
// hands its arguments and working folder to it and ends.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result/result.hpp"

namespace webview {

struct SecondLaunch {
  std::vector<std::string> args;  // without the program name
  std::string cwd;
};

class SingleInstance {
 public:
  using Handler = std::function<void(SecondLaunch)>;
  struct Outcome {
    bool forwarded = false;  // another instance took this launch
    std::unique_ptr<SingleInstance> primary;  // set when this process is the instance
    // Set when an instance listens but did not take the launch: this process must not run.
    std::string unanswered;
  };

  // Becomes the instance at `socket_path`, or forwards `self` to the one already there. The
  // handler runs on the listener's thread for each later launch; the listener reads several
  // connections at once, each for a few seconds at most.
  static vtr::Result<Outcome> acquire(const std::string& socket_path, const SecondLaunch& self, Handler handler);
  // $XDG_RUNTIME_DIR/<identifier>.instance, else a private folder under /tmp.
  static vtr::Result<std::string> default_path(const std::string& identifier);

  ~SingleInstance();
  // Stops listening and removes the socket, so that a new instance can take over.
  void release();

 private:
  SingleInstance() = default;
  void serve();
  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  Handler handler_;
  std::thread thread_;
};

}  // namespace webview
