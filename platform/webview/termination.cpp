#include "platform/webview/termination.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace webview::detail {
namespace {

int wake_fd = -1;  // write end; the handler only writes one byte to it

std::mutex callback_mu;
std::function<void(int)>& callback() {
  static std::function<void(int)> cb;
  return cb;
}

extern "C" void on_termination_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(wake_fd, &b, 1);
  errno = saved;
}

void watch(int read_fd) {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(read_fd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::function<void(int)> cb;
    {
      std::lock_guard lock(callback_mu);
      cb = callback();
    }
    if (cb) cb(b);
  }
}

}  // namespace

void watch_termination_signals(std::function<void(int)> on_signal) {
  {
    std::lock_guard lock(callback_mu);
    callback() = std::move(on_signal);
  }
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // The reader blocks; only the handler's end stays non-blocking so a flood cannot stall it.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
    wake_fd = fds[1];
    std::thread(watch, fds[0]).detach();
    struct sigaction sa {};
    sa.sa_handler = on_termination_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  });
}

}  // namespace webview::detail
