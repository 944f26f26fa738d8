#pragma once
// One running instance per user: the first launch listens on a Unix socket; a later launch
// hands its arguments and working folder to it and ends.
#include <chrono>
#include <cstddef>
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

struct InstanceLimits {
  // How long a later launch waits for the instance lock, and then again for the answer.
  std::chrono::milliseconds answer_wait = std::chrono::seconds(10);
  // Launches taken whose slots still live; the listener takes no more until one frees, so a
  // flood waits in its senders rather than in this process.
  std::size_t max_taken = 16;
};

class SingleInstance {
 public:
  // A launch's place among those taken and not yet carried out; the place frees when the last
  // copy goes, so a launch dropped without running frees it too.
  using Slot = std::shared_ptr<const void>;
  using Handler = std::function<void(SecondLaunch, Slot)>;
  struct Outcome {
    bool forwarded = false;  // another instance took this launch
    std::unique_ptr<SingleInstance> primary;  // set when this process is the instance
    // Set when an instance listens but did not take the launch: this process must not run.
    std::string unanswered;
  };
  using Limits = InstanceLimits;

  // Becomes the instance at `socket_path`, or forwards `self` to the one of this user already
  // there (an error when another user listens there). The handler runs on the listener's thread
  // for each later launch; the listener reads several connections at once, each for a few
  // seconds at most.
  static vtr::Result<Outcome> acquire(const std::string& socket_path, const SecondLaunch& self, Handler handler,
                                      const Limits& limits = {});
  // $XDG_RUNTIME_DIR/<identifier>.instance, else <cache>/<identifier>.instance/socket in a folder
  // only this user can enter, where <cache> is $XDG_CACHE_HOME or ~/.cache.
  static vtr::Result<std::string> default_path(const std::string& identifier);

  ~SingleInstance();
  // Stops listening and removes the socket, so that a new instance can take over.
  void release();

 private:
  struct Gate;
  SingleInstance() = default;
  void serve();
  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  Handler handler_;
  Limits limits_;
  std::shared_ptr<Gate> gate_;
  std::thread thread_;
};

}  // namespace webview
