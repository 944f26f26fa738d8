/*
 * Opens a target by starting xdg-open as a child process. Both entry points share one path: check
 * the target, spawn the tool, optionally wait for its result, then leave a child that has not
 * reported one to a detached thread that reaps it.
 */
#include "platform/webview/opener.hpp"

#include <thread>

#include "common/process/process.hpp"

namespace webview {

vtr::Status check_open_target(const std::string& target) {
  if (target.empty()) return vtr::err("nothing to open: the target is empty");
  if (target.front() == '-') return vtr::err("refusing to open a target that begins with \"-\"");
  // The explicit length 3 keeps the leading NUL in the search set; without it the string would end
  // there and match nothing.
  if (target.find_first_of(std::string("\0\n\r", 3)) != std::string::npos)
    return vtr::err("refusing to open a target with a control character");
  return {};
}

namespace {

class XdgOpener : public Opener {
 public:
  vtr::Status open(const std::string& target) override { return open_checked(target, std::chrono::milliseconds(0)); }

  vtr::Status open_checked(const std::string& target, std::chrono::milliseconds wait) override {
    if (auto ok = check_open_target(target); !ok) return ok;
    // The target is passed as a single argument, so spaces in it do not split it.
    vtr::process::Command cmd(vtr::process::tool_path("xdg-open", "xdg-open"), {target});
    cmd.set_stdin(vtr::process::Stdio::null);
    auto child = vtr::process::spawn(cmd);
    if (!child) return vtr::err("cannot start xdg-open: " + child.error());
    // open passes zero and skips this block, so it reports only a refused target or a failed
    // start, not a bad exit.
    if (wait.count() > 0) {
      auto st = child->wait_for(vtr::process::Clock::now() + wait);
      if (st && *st) {
        if ((*st)->success()) return {};
        return vtr::err("xdg-open failed: " + vtr::process::describe(**st));
      }
    }
    // Some handlers keep xdg-open alive until the document closes; wait off the caller's thread.
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    return {};
  }
};

}  // namespace

std::shared_ptr<Opener> system_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace webview
