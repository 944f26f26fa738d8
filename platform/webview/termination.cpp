/*
 * Takes signals out of the signal handler through a pipe: the handler writes the signal's number
 * as one byte, and a detached thread reads it and decides under mu what becomes of it. Without a
 * callback the signal is held, with one it is handed over, and once the hold has ended it gets its
 * default action. The callback is stored before the handlers go in, and held signals are delivered
 * after that.
 */
#include "platform/webview/termination.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace webview::detail {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

int wake_fd = -1;  // write end; the handler only writes one byte to it

std::mutex mu;
struct Watch {
  std::function<void(int)> callback;
  std::vector<int> held;  // came before there was a callback
  bool ended = false;     // no callback will come: signals act as by default
  bool installed = false;
};
Watch& state() {
  static Watch w;
  return w;
}

// Does no more than a write, since it may interrupt code at any point; errno is restored because
// write may change it under that code.
extern "C" void on_termination_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(wake_fd, &b, 1);
  errno = saved;
}

void act_by_default(int sig) {
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void watch(int read_fd) {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(read_fd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::function<void(int)> cb;
    {
      std::lock_guard lock(mu);
      Watch& w = state();
      if (w.ended) {
        act_by_default(b);
        continue;
      }
      if (!w.callback) {
        w.held.push_back(b);
        continue;
      }
      // Copied so that the call below runs without mu, which lets the callback itself register
      // another one.
      cb = w.callback;
    }
    cb(b);
  }
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // The reader blocks; only the handler's end stays non-blocking so a flood cannot stall it.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
    // Set before the handlers are installed, so that they do not write to -1.
    wake_fd = fds[1];
    std::thread(watch, fds[0]).detach();
    struct sigaction sa {};
    sa.sa_handler = on_termination_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
    std::lock_guard lock(mu);
    state().installed = true;
  });
}

}  // namespace

void watch_termination_signals(std::function<void(int)> on_signal) {
  std::vector<int> held;
  std::function<void(int)> cb = on_signal;
  {
    std::lock_guard lock(mu);
    Watch& w = state();
    w.callback = std::move(on_signal);
    w.ended = false;
    held.swap(w.held);
  }
  install();
  if (cb)
    for (int sig : held) cb(sig);
}

void hold_termination_signals() { install(); }

void end_termination_hold() {
  std::vector<int> held;
  {
    std::lock_guard lock(mu);
    Watch& w = state();
    if (w.callback || !w.installed) return;
    w.ended = true;
    held.swap(w.held);
    for (int sig : kSignals) ::signal(sig, SIG_DFL);
  }
  // One is enough: the default action of these signals ends the process.
  if (!held.empty()) act_by_default(held.front());
}

}  // namespace webview::detail
