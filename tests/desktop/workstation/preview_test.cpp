// The preview server's hold on its connections: a client that stops or trickles is let go at
// its pace, one that keeps it is not, a newcomer past the places takes the place of a connection
// that is really stalled, and an answered client keeps its answer while newcomers come.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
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

TEST_F(Preview, ANewcomerTakesThePlaceOfAReallyStalledConnection) {
  // Idle: connected, sends nothing. Stalled: asks for a big file and never reads. Paced: the
  // same, but takes 16 MiB first and then pauses, well ahead of the least rate; its wait began
  // before the others'.
  enum Kind { idle, stalled, paced };
  struct Case {
    const char* what;
    std::vector<Kind> held;
    std::chrono::milliseconds young_head;
    std::optional<std::size_t> goes;  // nothing: the newcomer is served past the places
  };
  const Case cases[] = {
      {"the longer stalled of two stalled readers", {stalled, stalled}, 200ms, 0},
      {"a stalled reader rather than an older head", {idle, stalled}, 200ms, 1},
      {"a stalled reader rather than an older one that keeps the pace", {paced, stalled}, 200ms, 1},
      {"the older of two heads past their young time", {idle, idle}, 200ms, 0},
      {"no head while it is young", {idle}, 120s, std::nullopt},
      {"no reader that keeps the pace", {paced}, 200ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(vtr::test::wait_until([] { return waiting_threads() == 0; }, kSlow));
    const std::uint16_t port = start({.connections = static_cast<int>(c.held.size()),
                                      .timing = {.read_limit = 120s,
                                                 .stall_limit = 120s,
                                                 .rate_window = 120s,
                                                 .least_rate = 1u << 20,
                                                 .young_head = c.young_head}});
    ASSERT_NE(port, 0);
    std::vector<Socket> held;
    for (Kind k : c.held) {
      held.push_back(connect_to(port, k == stalled));
      if (k != idle) send_text(held.back(), get("/big.bin"));
      if (k == paced) {
        // More than every buffer on the way holds, so that the client's end has taken it.
        std::vector<char> buf(1 << 20);
        std::size_t got = 0;
        while (got < (16u << 20)) {
          ssize_t n = ::recv(held.back().fd, buf.data(), buf.size(), 0);
          ASSERT_GT(n, 0);
          got += static_cast<std::size_t>(n);
        }
      }
      // One at a time into its wait, so that the order of their waits is this one.
      const int now_waiting = static_cast<int>(held.size());
      ASSERT_TRUE(vtr::test::wait_until([&] { return waiting_threads() == now_waiting; }, kSlow));
    }
    // The heads' age is what is under test: they must be past their young time.
    std::this_thread::sleep_for(c.young_head < 1s ? c.young_head : 0ms);

    EXPECT_EQ(fetch(port, get("/")), kIndexAnswer);
    if (c.goes) {
      EXPECT_TRUE(vtr::test::wait_until([&] { return closed(held[*c.goes]); }, kSlow));
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (i != c.goes) {
        EXPECT_FALSE(closed(held[i])) << "connection " << i;
      }
    }
  }
}

TEST_F(Preview, AClientIsLetGoAtItsPaceNotByTheLengthOfTheAnswer) {
  enum Reader { stops, trickles, paced, keeps_up };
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
      // On a small receive buffer the server's own buffer fills and empties slowly: a wait
      // for room there outlasts the stall limit though the client takes its share all along.
      {"a reader above the least rate behind a full send buffer, never",
       {.stall_limit = 2s, .rate_window = 3s, .least_rate = 16 * 1024}, paced, 0ms},
      {"a reader that keeps up, never", {}, keeps_up, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint16_t port = start({.timing = c.timing});
    ASSERT_NE(port, 0);
    Socket s = connect_to(port, c.reader != keeps_up);
    const auto asked = Clock::now();
    send_text(s, get("/big.bin"));
    if (c.reader == paced) {
      // 64 KiB/s for 6 s, measured against the time that really passed.
      constexpr double kRate = 64 * 1024;
      std::size_t got = 0;
      char buf[4096];
      while (Clock::now() - asked < 6s && !closed(s)) {
        const double due = kRate * std::chrono::duration<double>(Clock::now() - asked).count();
        if (static_cast<double>(got) + sizeof buf <= due) {
          ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) got += static_cast<std::size_t>(n);
          if (n > 0 || (n < 0 && errno != EAGAIN)) continue;
        }
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_FALSE(closed(s)) << "cut after " << got << " bytes";
      EXPECT_GE(static_cast<double>(got), 0.8 * kRate * std::chrono::duration<double>(Clock::now() - asked).count());
      continue;
    }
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
