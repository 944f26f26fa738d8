// The preview server's hold on its connections: a client that stops or trickles is let go at
// its pace, a newcomer past the places takes the place of the connection that has waited
// longest for its client, and an answered client keeps its answer while newcomers come.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <utility>

#include "desktop/workstation/preview.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vtr::workstation::ide;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a loaded machine under the sanitizers may take; every wait ends when its state holds.
constexpr auto kSlow = 30s;
constexpr std::uintmax_t kBig = 64u << 20;
const std::string kIndex = "<!doctype html><p>hi</p>";
const std::string kIndexAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(kIndex.size()) +
    "\r\nConnection: close\r\n\r\n" + kIndex;

struct Socket {
  explicit Socket(int f) : fd(f) {}
  Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// A connection to the server; a small receive buffer, set before the connect, makes the
// server's sends stall after a few kilobytes.
Socket connect_to(std::uint16_t port, bool small_buffer) {
  Socket s(vtr::test::connect_loopback(port, {.receive_buffer = small_buffer ? 4096 : 0}));
  EXPECT_GE(s.fd, 0);
  return s;
}

void send_text(const Socket& s, std::string_view text) {
  ASSERT_EQ(::send(s.fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

std::string get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\n\r\n"; }

// Everything up to the server's close; what came before a reset, or before kSlow passed.
std::string read_all(const Socket& s) {
  std::string out;
  char buf[65536];
  const auto end = Clock::now() + kSlow;
  while (Clock::now() < end) {
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string fetch(std::uint16_t port, std::string_view request) {
  Socket s = connect_to(port, false);
  send_text(s, request);
  return read_all(s);
}

// Whether the server has shut or reset the connection; looks without reading.
bool closed(const Socket& s) {
  pollfd p{s.fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool blocked_in_poll(const fs::path& task) {
  const std::string call = vtr::test::read_file(task / "syscall");
  const long number = std::atol(call.c_str());
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return call != "running\n" && number == SYS_ppoll;
}

// How many of this process's connection threads wait on their client now: the server polls
// only then, and an idle thread waits on a lock instead.
int waiting_threads() {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
    if (vtr::test::read_file(it->path() / "comm") == "preview-conn\n" && blocked_in_poll(it->path())) ++n;
  return n;
}

class Preview : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the programs: a write to a reset connection fails rather than ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    dir_.write("index.html", kIndex);
    vtr::test::write_file(dir_ / "big.bin", "");
    fs::resize_file(dir_ / "big.bin", kBig);
    // Servers of earlier cases are done with their clients before this one counts its own.
    ASSERT_TRUE(vtr::test::wait_until([] { return waiting_threads() == 0; }, kSlow));
  }

  std::uint16_t start(const PreviewLimits& limits) {
    auto port = start_preview_server(dir_.path(), limits);
    EXPECT_TRUE(port) << port.error();
    return port ? *port : 0;
  }

  vtr::test::TempDir dir_{"vtr-preview"};
};

TEST_F(Preview, ANewcomerTakesThePlaceOfTheConnectionThatWaitedLongest) {
  // Idle: connected, sends nothing. Stalled: asks for a big file and never reads. Moving: the
  // same, but read from at length after the others were set up, which is progress.
  enum Kind { idle, stalled, moving };
  struct Case {
    const char* what;
    std::vector<Kind> held;
    std::size_t goes;
  };
  const Case cases[] = {
      {"the older of two idle ones", {idle, idle}, 0},
      {"a stalled one older than an idle one", {stalled, idle}, 0},
      {"an idle one older than a stalled one", {idle, stalled}, 0},
      {"a stalled one newer than an older one still moving", {moving, stalled}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(vtr::test::wait_until([] { return waiting_threads() == 0; }, kSlow));
    const std::uint16_t port = start({.connections = static_cast<int>(c.held.size()),
                                      .timing = {.read_limit = 120s, .stall_limit = 120s, .rate_window = 120s}});
    ASSERT_NE(port, 0);
    std::vector<Socket> held;
    for (Kind k : c.held) {
      held.push_back(connect_to(port, k == stalled));
      if (k != idle) send_text(held.back(), get("/big.bin"));
      // One at a time into its wait, so that the order of their last moves is this one.
      const int now_waiting = static_cast<int>(held.size());
      ASSERT_TRUE(vtr::test::wait_until([&] { return waiting_threads() == now_waiting; }, kSlow));
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (c.held[i] != moving) continue;
      // More than every buffer on the way holds: the server has sent since the others waited.
      std::vector<char> buf(1 << 20);
      std::size_t got = 0;
      while (got < (16u << 20)) {
        ssize_t n = ::recv(held[i].fd, buf.data(), buf.size(), 0);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
      }
    }
    const int all = static_cast<int>(held.size());
    ASSERT_TRUE(vtr::test::wait_until([&] { return waiting_threads() == all; }, kSlow));

    EXPECT_EQ(fetch(port, get("/")), kIndexAnswer);
    EXPECT_TRUE(vtr::test::wait_until([&] { return closed(held[c.goes]); }, kSlow));
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (i != c.goes) {
        EXPECT_FALSE(closed(held[i])) << "connection " << i;
      }
    }
  }
}

TEST_F(Preview, AClientIsLetGoAtItsPaceNotByTheLengthOfTheAnswer) {
  enum Reader { stops, trickles, keeps_up };
  struct Case {
    const char* what;
    PreviewTiming timing;
    Reader reader;
    std::chrono::milliseconds not_before;  // the limit that lets it go
  };
  const Case cases[] = {
      {"a reader that stops, at the stall limit", {.stall_limit = 300ms, .rate_window = 120s, .least_rate = 0},
       stops, 300ms},
      // The stall limit is out of reach: each read lets the server move a little.
      {"a reader below the least rate, at the end of a window",
       {.stall_limit = 120s, .rate_window = 500ms, .least_rate = 4u << 20}, trickles, 500ms},
      {"a reader that keeps up, never", {}, keeps_up, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint16_t port = start({.timing = c.timing});
    ASSERT_NE(port, 0);
    Socket s = connect_to(port, c.reader != keeps_up);
    const auto asked = Clock::now();
    send_text(s, get("/big.bin"));
    if (c.reader == keeps_up) {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(kBig) + "\r\nConnection: close\r\n\r\n";
      const std::string got = read_all(s);
      EXPECT_EQ(got.size(), head.size() + kBig);
      EXPECT_EQ(got.substr(0, head.size()), head);
      continue;
    }
    bool gone = vtr::test::wait_until(
        [&] {
          char buf[4096];
          if (c.reader == trickles) (void)::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
          return closed(s);
        },
        kSlow, 10ms);
    EXPECT_TRUE(gone);
    EXPECT_GE(Clock::now() - asked, c.not_before);
  }
}

TEST_F(Preview, AnAnsweredClientsDrainHoldsNoPlace) {
  // One place: a drain that held it would be the connection waiting longest, and be reset.
  const std::uint16_t port = start({.connections = 1, .timing = {}});
  ASSERT_NE(port, 0);
  Socket answered = connect_to(port, false);
  // A body promised and never finished: the server drains it until its time is up.
  send_text(answered, "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nab");
  ASSERT_TRUE(vtr::test::wait_until([&] { return closed(answered); }, kSlow)) << "no answer";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(port, get("/")), kIndexAnswer);
  pollfd p{answered.fd, 0, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "reset";
  EXPECT_EQ(read_all(answered), kIndexAnswer);
}

}  // namespace
