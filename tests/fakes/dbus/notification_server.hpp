#pragma once
// The fake notification server on the test's own session bus, for runs on the real web view,
// where a notice goes to the desktop's notification service. On the headless backend, which
// shows notices itself, it starts nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/process/process.hpp"
#include "tests/support/support.hpp"

namespace vtr::fakes {

class NotificationServer {
 public:
  // Calls go as JSON lines to `dir`/notify.jsonl.
  explicit NotificationServer(const std::filesystem::path& dir) {
    const char* backend = std::getenv("VELTRANE_TEST_WEBVIEW");
    if (!backend || std::string(backend) != "gtk") return;
    const std::string out = (dir / "notify.out").string();
    // The system's interpreter: it has the GObject bindings the fake speaks D-Bus with.
    vtr::process::Command cmd("/usr/bin/python3", {std::string(VTR_SOURCE_DIR) + "/tests/fakes/dbus/notifications.py",
                                                   (dir / "notify.jsonl").string()});
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("notification server: cannot open " + out);
    cmd.set_stdout(fd).new_process_group();
    auto child = vtr::process::spawn(cmd);
    ::close(fd);
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(*child);
    if (!vtr::test::wait_until([&] { return vtr::test::read_file(out) == "ready\n"; }, std::chrono::seconds(10)))
      throw std::runtime_error("notification server: not ready");
  }
  ~NotificationServer() {
    if (child_) vtr::process::terminate_group(*child_);
  }
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

 private:
  std::optional<vtr::process::Child> child_;
};

}  // namespace vtr::fakes
