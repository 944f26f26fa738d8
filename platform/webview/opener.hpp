#pragma once
// Opening an address or a path with the desktop's default handler. Injectable so that tests and
// other backends can replace the system tool.
#include <chrono>
#include <memory>
#include <string>

#include "common/result/result.hpp"

namespace webview {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual vtr::Status open(const std::string& target) = 0;
  // As open, but waits up to `wait` for the handler to finish, so that one that fails to start
  // or ends unsuccessfully is an error; one still running then counts as opened.
  virtual vtr::Status open_checked(const std::string& target, std::chrono::milliseconds wait) {
    (void)wait;
    return open(target);
  }
};

// Starts `xdg-open <target>` (found through the process module's tool table) without a shell
// and reaps it in the background. Targets that would read as an option are refused.
std::shared_ptr<Opener> system_opener();

// Shared checks of every opener: non-empty, no leading "-", no NUL or line break.
vtr::Status check_open_target(const std::string& target);

}  // namespace webview
