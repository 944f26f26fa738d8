// Starts a program on the X display and reports how long it took to map its first top-level
// window: the X server's own MapNotify for a window whose _NET_WM_PID is the program's, timed
// from just before the program was started. Prints "map_ms=<ms> pid=<pid>" and then waits for
// the program, whose exit status it returns.
// Usage: vtr-map-clock LIMIT_SECONDS PROGRAM [ARG...]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace {

long window_pid(Display* d, Window w, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
      data && type == XA_CARDINAL && format == 32 && items == 1)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }  // windows may go before they are read

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LIMIT_SECONDS PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  const double limit = std::atof(argv[1]);
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "map-clock: no display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  // Without a window manager, top-level windows are the root's children: their maps reach us.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);

  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  if (posix_spawnp(&child, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
    std::perror("map-clock: spawn");
    return 2;
  }
  bool mapped = false;
  const int fd = ConnectionNumber(d);
  while (!mapped) {
    const double left = limit - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (left <= 0) break;
    if (!XPending(d)) {
      pollfd p{fd, POLLIN, 0};
      (void)poll(&p, 1, static_cast<int>(left * 1000) + 1);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != MapNotify) continue;
    // Programs set the property before they map the window.
    const long pid = window_pid(d, ev.xmap.window, pid_atom);
    if (pid == child) mapped = true;
  }
  if (!mapped) {
    std::fprintf(stderr, "map-clock: no window of %s mapped within %s s\n", argv[2], argv[1]);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 1;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("map_ms=%.0f pid=%d\n", ms, static_cast<int>(child));
  std::fflush(stdout);
  XCloseDisplay(d);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
