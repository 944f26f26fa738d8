// The landing preview of the real desktop against clients that read at their own pace and
// against floods: a client is judged by what it has taken, so a reader that keeps the least pace
// keeps its download, one that takes nothing or too little is let go, and a flood gives up only
// places that are really stalled, never a fresh request's.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/drivers/desktop_launcher.hpp"
#include "tests/e2e/ide/preview_clients.hpp"

namespace {

namespace fs = std::filesystem;
using vtr::test::DesktopLauncher;
using vtr::test::EndlessHeads;
using vtr::test::PacedReader;
using vtr::test::StalledFlood;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a loaded two-core machine under the sanitizers may take; every wait ends when its state
// holds.
constexpr auto kSlow = 30s;
constexpr std::size_t kKiB = 1024;
constexpr std::uintmax_t kBig = 64u << 20;
const std::string kIndex = "<!doctype html><title>landing</title><p>hello</p>";

std::string ok_head(const std::string& type, std::uintmax_t size) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(size) +
         "\r\nConnection: close\r\n\r\n";
}
const std::string kIndexAnswer = ok_head("text/html; charset=utf-8", kIndex.size()) + kIndex;
const std::string kBigHead = ok_head("application/octet-stream", kBig);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
long long millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The field of /proc/<pid>/status (a count, or KiB), or 0.
long status_field(int pid, const std::string& name) {
  std::istringstream status(vtr::test::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  return 0;
}

// The most threads and resident memory a process had while this watched it.
class Footprint {
 public:
  explicit Footprint(int pid)
      : pid_(pid),
        threads_before_(status_field(pid, "Threads")),
        rss_before_(status_field(pid, "VmRSS")),
        threads_(threads_before_),
        rss_(rss_before_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        threads_ = std::max(threads_.load(), status_field(pid_, "Threads"));
        rss_ = std::max(rss_.load(), status_field(pid_, "VmRSS"));
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~Footprint() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long threads() const { return threads_; }
  long rss_kib() const { return rss_; }
  long threads_before() const { return threads_before_; }
  long rss_before_kib() const { return rss_before_; }

 private:
  const int pid_;
  const long threads_before_, rss_before_;
  std::atomic<bool> stop_{false};
  std::atomic<long> threads_, rss_;
  std::thread thread_;
};

// A request answered in full, and how long after its start.
struct Fresh {
  std::string answer;
  Clock::duration took{};
};

// One GET / from its connect to the server's close (at most kSlow); when `split`, the head goes
// in two writes half a second apart, as a slow or loaded client sends it.
Fresh fresh_get(std::uint16_t port, bool split) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  const auto t0 = Clock::now();
  Fresh out;
  const int fd = vtr::test::connect_loopback(port);
  if (fd < 0) return {"<refused>", Clock::now() - t0};
  const std::string first = split ? "GET / HTTP/1.1\r\n" : "GET / HTTP/1.1\r\n" + host;
  bool sent = ::send(fd, first.data(), first.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(first.size());
  if (sent && split) {
    std::this_thread::sleep_until(t0 + 500ms);
    sent = ::send(fd, host.data(), host.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(host.size());
  }
  char buf[8192];
  const auto end = t0 + kSlow;
  while (sent && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.answer.append(buf, static_cast<std::size_t>(n));
  }
  out.took = Clock::now() - t0;
  ::close(fd);
  return out;
}

// `count` fresh requests begun half a second apart, each on its own thread; every other one
// splits its head when `split` is set.
std::vector<Fresh> fresh_gets(std::uint16_t port, int count, bool split) {
  std::vector<Fresh> out(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      std::this_thread::sleep_until(t0 + i * 500ms);
      out[static_cast<std::size_t>(i)] = fresh_get(port, split && i % 2 == 1);
    });
  for (auto& t : threads) t.join();
  return out;
}

// Each fresh request got the index whole within `limit`; the slowest one's time.
Clock::duration expect_answered(const std::vector<Fresh>& fresh, Clock::duration limit) {
  Clock::duration slowest{};
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    SCOPED_TRACE("fresh request " + std::to_string(i));
    EXPECT_EQ(fresh[i].answer, kIndexAnswer);
    EXPECT_LT(fresh[i].took, limit);
    slowest = std::max(slowest, fresh[i].took);
  }
  return slowest;
}

class LandingPreview : public ::testing::Test {
 protected:
  void SetUp() override {
    // The floods hold hundreds of connections at once.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = std::min<rlim_t>(files.rlim_max, 16384);
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // A sanitizer build keeps freed memory aside for a while; that would read as growth here.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    desk_.launch([&](vtr::process::Command& c) { c.set_env("ASAN_OPTIONS", asan); });
  }

  // The preview of a venture's folder holding index.html and the 64 MiB big.bin; its port, 0
  // when it did not start.
  std::uint16_t open_preview(const std::string& venture) {
    auto made = desk_.invoke("main", "venture_workspace_path", {{"ventureId", venture}});
    EXPECT_TRUE(made.resolved) << made.error;
    const fs::path folder = made.value.is_string() ? made.value.get<std::string>() : std::string();
    if (folder.empty()) return 0;
    vtr::test::write_file(folder / "index.html", kIndex);
    vtr::test::write_file(folder / "big.bin", "");
    fs::resize_file(folder / "big.bin", kBig);
    auto landing = desk_.invoke("main", "read_venture_landing", {{"ventureId", venture}});
    const std::string url = landing.value.value("preview_url", "");
    const std::string prefix = "http://127.0.0.1:";
    EXPECT_TRUE(url.starts_with(prefix)) << landing.value_json;
    return url.starts_with(prefix) ? static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size()))) : 0;
  }

  static std::string get(const std::string& path, std::uint16_t port) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }

  // Threads the desktop may add while it serves a flood on `servers` previews: each serves at
  // most 64 connections at once on a thread each (twice its places).
  static long thread_room(int servers) { return 64L * servers + 8; }
  // Memory it may add meanwhile: stacks, buffers, the sanitizer's shadow of both.
  static constexpr long kRssRoomKib = 64 * 1024;

  // Ends the watch of a flood on `servers` previews, notes its figures and holds them to the
  // bounds above.
  void expect_bounded(Footprint& footprint, int servers) {
    footprint.stop();
    RecordProperty("threads_before", std::to_string(footprint.threads_before()));
    RecordProperty("peak_threads", std::to_string(footprint.threads()));
    RecordProperty("rss_before_kib", std::to_string(footprint.rss_before_kib()));
    RecordProperty("rss_growth_kib", std::to_string(footprint.rss_kib() - footprint.rss_before_kib()));
    EXPECT_LE(footprint.threads() - footprint.threads_before(), thread_room(servers));
    EXPECT_LE(footprint.rss_kib() - footprint.rss_before_kib(), kRssRoomKib);
  }

  DesktopLauncher desk_{{.prefix = "vtr-preview-e2e"}};
};

TEST_F(LandingPreview, SteadyReadersKeepTheirDownloadAndStalledOnesAreLetGo) {
  const std::uint16_t port = open_preview("ven_Pace0001");
  ASSERT_NE(port, 0);
  struct Row {
    const char* what;
    std::size_t rate;
    int receive_buffer;
    std::optional<Clock::duration> dropped_within;  // nothing: kept to the end
  };
  const Row rows[] = {
      {"40 KiB/s", 40 * kKiB, 0, std::nullopt},
      {"40 KiB/s on a 4 KiB receive buffer", 40 * kKiB, 4096, std::nullopt},
      {"128 KiB/s", 128 * kKiB, 0, std::nullopt},
      {"256 KiB/s", 256 * kKiB, 0, std::nullopt},
      {"nothing read", 0, 0, 20s},
      {"4 KiB/s", 4 * kKiB, 0, 30s},
  };
  // Side by side, so that the case takes the time of one.
  std::vector<std::unique_ptr<PacedReader>> readers;
  for (const auto& r : rows) {
    readers.push_back(std::make_unique<PacedReader>(
        port, get("/big.bin", port), PacedReader::Options{.rate = r.rate, .receive_buffer = r.receive_buffer}));
  }
  constexpr auto kRun = 30s;
  const bool settled = vtr::test::wait_until(
      [&] {
        bool all = true;
        for (std::size_t i = 0; i < readers.size(); ++i) {
          const auto& r = *readers[i];
          if (!rows[i].dropped_within && r.closed_after()) return true;  // a failure already
          all = all && (rows[i].dropped_within ? r.closed_after().has_value() : r.elapsed() >= kRun);
        }
        return all;
      },
      kRun + kSlow, 100ms);
  EXPECT_TRUE(settled);
  for (auto& r : readers) r->stop();

  for (std::size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    const auto& r = *readers[i];
    ASSERT_TRUE(r.connected());
    const auto closed = r.closed_after();
    RecordProperty(std::string("got_kib ") + rows[i].what, std::to_string(r.got() / kKiB));
    if (rows[i].dropped_within) {
      ASSERT_TRUE(closed.has_value()) << "still served after " << seconds(r.elapsed()) << " s";
      EXPECT_LE(*closed, *rows[i].dropped_within) << "let go after " << seconds(*closed) << " s";
      RecordProperty(std::string("let_go_ms ") + rows[i].what, std::to_string(millis(*closed)));
      continue;
    }
    EXPECT_FALSE(closed.has_value()) << "cut after " << seconds(*closed) << " s, having taken " << r.got() << " bytes";
    EXPECT_EQ(r.start().substr(0, kBigHead.size()), kBigHead);
    // The reader takes at most the rate; a machine that held it up is caught up with.
    const double due = static_cast<double>(rows[i].rate) * seconds(r.elapsed());
    EXPECT_GE(static_cast<double>(r.got()), 0.8 * due) << "in " << seconds(r.elapsed()) << " s";
  }
}

TEST_F(LandingPreview, ADownloadOutlastsNewcomersThatTrickleTheirHeads) {
  // One server for each rate of newcomers, both at once.
  struct Row {
    const char* venture;
    int per_second;
  };
  const Row rows[] = {{"ven_Pace0020", 20}, {"ven_Pace0100", 100}};
  constexpr std::size_t kRate = 1024 * kKiB;
  std::vector<std::uint16_t> ports;
  std::vector<std::unique_ptr<PacedReader>> downloads;
  for (const auto& r : rows) {
    ports.push_back(open_preview(r.venture));
    ASSERT_NE(ports.back(), 0);
    downloads.push_back(std::make_unique<PacedReader>(ports.back(), get("/big.bin", ports.back()),
                                                      PacedReader::Options{.rate = kRate}));
  }
  for (auto& d : downloads) ASSERT_TRUE(vtr::test::wait_until([&] { return d->got() > 0; }, kSlow));

  Footprint footprint(desk_.pid());
  std::vector<std::unique_ptr<EndlessHeads>> floods;
  for (std::size_t i = 0; i < std::size(rows); ++i)
    floods.push_back(std::make_unique<EndlessHeads>(ports[i], EndlessHeads::Options{.per_second = rows[i].per_second}));
  const auto began = Clock::now();
  constexpr auto kRun = 20s;
  vtr::test::wait_until(
      [&] {
        for (auto& d : downloads)
          if (d->closed_after()) return true;
        return Clock::now() - began >= kRun;
      },
      kRun + kSlow, 100ms);
  const auto flooded = Clock::now() - began;
  for (auto& d : downloads) d->stop();
  footprint.stop();

  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(std::to_string(rows[i].per_second) + " newcomers a second");
    const auto& d = *downloads[i];
    EXPECT_FALSE(d.closed_after().has_value())
        << "cut " << seconds(flooded) << " s into the newcomers, having taken " << d.got() << " bytes";
    EXPECT_EQ(d.start().substr(0, kBigHead.size()), kBigHead);
    const double due = static_cast<double>(kRate) * seconds(d.elapsed());
    EXPECT_GE(static_cast<double>(d.got()), 0.8 * due) << "in " << seconds(d.elapsed()) << " s";
    // The newcomers really came, and the server kept letting them go.
    EXPECT_GE(floods[i]->opened(), static_cast<int>(0.8 * rows[i].per_second * seconds(flooded)));
    EXPECT_GT(floods[i]->let_go(), 0);
    RecordProperty("newcomers_" + std::to_string(rows[i].per_second), std::to_string(floods[i]->opened()));
    RecordProperty("let_go_" + std::to_string(rows[i].per_second), std::to_string(floods[i]->let_go()));
  }
  expect_bounded(footprint, 2);
}

TEST_F(LandingPreview, FreshRequestsAreAnsweredThroughChurnOfStalledReaders) {
  const std::uint16_t port = open_preview("ven_Pace0003");
  ASSERT_NE(port, 0);
  Footprint footprint(desk_.pid());
  StalledFlood flood(port, get("/big.bin", port), 180);
  // Every place taken, and the readers dropped and back again.
  ASSERT_TRUE(vtr::test::wait_until([&] { return flood.dropped() >= 180; }, kSlow, 10ms)) << flood.dropped();

  const Clock::duration slowest = expect_answered(fresh_gets(port, 10, true), 2s);
  footprint.stop();
  RecordProperty("slowest_fresh_ms", std::to_string(millis(slowest)));
  RecordProperty("flood_dropped", std::to_string(flood.dropped()));
  expect_bounded(footprint, 1);
}

TEST_F(LandingPreview, AFreshGetIsAnsweredThroughEndlessHeads) {
  const std::uint16_t port = open_preview("ven_Pace0004");
  ASSERT_NE(port, 0);
  Footprint footprint(desk_.pid());
  EndlessHeads heads(port, {.clients = 300});
  // All of them in, and the first ones let go and back again.
  ASSERT_TRUE(vtr::test::wait_until([&] { return heads.let_go() >= 300; }, kSlow, 10ms)) << heads.let_go();

  const Clock::duration slowest = expect_answered(fresh_gets(port, 10, false), 8s);
  footprint.stop();
  RecordProperty("slowest_fresh_ms", std::to_string(millis(slowest)));
  RecordProperty("heads_let_go", std::to_string(heads.let_go()));
  expect_bounded(footprint, 1);
}

}  // namespace
