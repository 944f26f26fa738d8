// Runs the built veltrane-runtime against the fake gateway.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "common/process/process.hpp"
#include "tests/fakes/gateway/fake_gateway.hpp"
#include "tests/runtime/bridge/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kBridge = "e2e-bridge-token";
const std::string kNative(64, 'f');
const std::regex kMadeId("^req_[0-9a-hjkmnp-tv-z]{12}$");

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Runtime {
 public:
  Runtime(const fs::path& dir, Env env, std::vector<std::string> args) : log_(dir / "runtime.err") {
    vtr::process::Command cmd(VTR_BIN_DIR "/veltrane-runtime", std::move(args));
    cmd.clear_env();
    cmd.set_env("PATH", "/usr/bin:/bin");
    cmd.set_env("HOME", dir.string());
    for (auto& [k, v] : env) cmd.set_env(k, v);
    fd_ = vtr::process::open_cloexec(log_.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600).value();
    cmd.set_stdout(vtr::process::Stdio::null);
    cmd.set_stderr(fd_.get());
    child_ = vtr::process::spawn(cmd).value();
  }
  ~Runtime() {
    if (!child_.cached_status()) {
      (void)child_.kill();
      (void)child_.wait();
    }
  }
  // The port from the start line, or 0 when the program ended first.
  int wait_for_port(std::chrono::milliseconds timeout = 20s) {
    const std::regex line(R"(listening on http://[^ ]+:(\d+))");
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      std::string text = stderr_text();
      if (std::regex_search(text, m, line)) return std::stoi(m[1]);
      if (child_.has_exited().value_or(true)) return 0;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }
  std::optional<vtr::process::ExitStatus> wait(std::chrono::milliseconds timeout = 20s) {
    return child_.wait_for(std::chrono::steady_clock::now() + timeout).value_or(std::nullopt);
  }
  void signal(int sig) { (void)child_.signal(sig); }
  std::string stderr_text() const { return read(log_); }

 private:
  fs::path log_;
  vtr::process::Fd fd_;
  vtr::process::Child child_;
};

Env base_env(const vtr::fakes::FakeGateway& gateway) {
  return {{"GATEWAY_URL", gateway.origin()},
          {"BRIDGE_TOKEN", kBridge},
          {"BRIDGE_AUTH_OWNER", "native"},
          {"BRIDGE_NATIVE_TOKEN", kNative}};
}

class RunningBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new bridge_test::TempDir;
    gateway_ = new vtr::fakes::FakeGateway;
    runtime_ = new Runtime(dir_->path(), base_env(*gateway_), {"--port", "0", "--data-dir", (dir_->path() / "data").string()});
    port_ = runtime_->wait_for_port();
  }
  static void TearDownTestSuite() {
    delete runtime_;
    delete gateway_;
    delete dir_;
  }
  void SetUp() override { ASSERT_GT(port_, 0) << runtime_->stderr_text(); }

  static httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    return client.Get(path.c_str(), headers);
  }

  static bridge_test::TempDir* dir_;
  static vtr::fakes::FakeGateway* gateway_;
  static Runtime* runtime_;
  static int port_;
};
bridge_test::TempDir* RunningBridge::dir_;
vtr::fakes::FakeGateway* RunningBridge::gateway_;
Runtime* RunningBridge::runtime_;
int RunningBridge::port_;

TEST_F(RunningBridge, OpenRoutesAnswerWithoutToken) {
  for (const char* path : {"/health", "/ready"}) {
    auto r = get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"status":"ok","ready":true,"service":"bridge","connected":false})");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  }
  auto config = get("/config");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->body, R"({"mode":"hosted","gatewayUrl":")" + gateway_->origin() +
                              R"(","bridgeUrl":"http://127.0.0.1:3500","version":"0.1.0"})");
}

TEST_F(RunningBridge, TokensOriginsAndRequestIds) {
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
    std::string code;  // refusal code, "" when the request passes
  } cases[] = {
      {"/health/", {}, 401, "bridge_unauthorized"},
      {"/health/", {{"x-bridge-token", kBridge}}, 404, ""},
      {"/no-such-route", {{"Authorization", "BEARER " + kBridge}}, 404, ""},
      {"/health", {{"Origin", "https://elsewhere.example"}}, 403, "bridge_origin_denied"},
      {"/health", {{"Origin", "veltrane://localhost"}}, 200, ""},
      {"/native/clear", {}, 401, "native_auth_required"},
      {"/native/clear", {{"x-native-token", "wrong"}}, 401, "native_auth_required"},
      {"/native/clear", {{"x-native-token", kNative}, {"Origin", "http://veltrane.localhost"}}, 401, "native_auth_required"},
      {"/native/no-such-route", {{"x-native-token", kNative}}, 404, ""},
      {"/health", {{"x-request-id", "desk-0001"}}, 200, ""},
      {"/health", {{"x-request-id", "bad id!"}}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(c.path, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (!c.code.empty()) {
      EXPECT_EQ(r->body, R"({"error":{"code":")" + c.code + R"("}})");
      EXPECT_FALSE(r->has_header("Cache-Control"));
    } else {
      EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    }
    std::string id = r->get_header_value("x-request-id");
    auto incoming = c.headers.find("x-request-id");
    if (incoming != c.headers.end() && incoming->second == "desk-0001") {
      EXPECT_EQ(id, "desk-0001");
    } else {
      EXPECT_TRUE(std::regex_match(id, kMadeId)) << id;
    }
  }
}

TEST_F(RunningBridge, IdleKeepAliveConnectionsDoNotStarveANewClient) {
  // A browser page and a desktop holding many idle keep-alive connections. A starved client
  // would wait for one of them to time out (2 s). One slow answer on a loaded machine may be
  // the scheduler; starvation shows every time, so each round first makes every connection
  // idle again and the fastest round counts.
  std::vector<std::unique_ptr<httplib::Client>> idle;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_keep_alive(true);
    c->set_read_timeout(30, 0);
    idle.push_back(std::move(c));
  }
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int round = 0; round < 3 && fastest >= 1s; ++round) {
    for (auto& c : idle) ASSERT_TRUE(c->Get("/health"));
    auto start = std::chrono::steady_clock::now();
    auto r = get("/health");
    fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(r);
  }
  EXPECT_LT(fastest, 1s);
}

TEST(RuntimeStart, UnsafeStartsAreRefusedWithACrashRecord) {
  vtr::fakes::FakeGateway gateway;
  struct Case {
    Env overrides;
    std::string code;
  } cases[] = {
      {{{"BRIDGE_NATIVE_TOKEN", std::string(31, 'x')}}, "native_bridge_secret_required"},
      {{{"GATEWAY_URL", "http://gateway.example"}}, "bridge_requires_secure_gateway"},
      {{{"GATEWAY_URL", "https://gateway.example/api"}}, "invalid_gateway_origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    bridge_test::TempDir dir;
    Env env = base_env(gateway);
    for (const auto& [k, v] : c.overrides) env.emplace_back(k, v);
    Runtime runtime(dir.path(), env, {"--port", "0", "--data-dir", (dir.path() / "data").string()});
    auto status = runtime.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    std::string err = runtime.stderr_text();
    EXPECT_NE(err.find(c.code), std::string::npos) << err;
    EXPECT_EQ(err.find("listening"), std::string::npos);
    fs::path queue = dir.path() / "data" / "crash_queue";
    struct stat st {};
    ASSERT_EQ(::stat(queue.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::vector<fs::path> files(fs::directory_iterator(queue), fs::directory_iterator{});
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto record = nlohmann::json::parse(read(files[0]));
    EXPECT_EQ(record["kind"], "crash");
    EXPECT_NE(record["stack"].get<std::string>().find(c.code), std::string::npos);
  }
}

TEST(RuntimeStart, BadOptionsEndWithUsageAndStatusTwo) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--host", "0.0.0.0"}, {"--port", "x"}, {"--role", "client"}}) {
    bridge_test::TempDir dir;
    Runtime runtime(dir.path(), {}, args);
    auto status = runtime.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 2);
    EXPECT_EQ(runtime.stderr_text().rfind("usage: veltrane-runtime ", 0), 0u) << runtime.stderr_text();
  }
}

TEST(RuntimeStart, PortInUseEndsWithFailure) {
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  vtr::fakes::FakeGateway gateway;
  bridge_test::TempDir dir;
  Runtime runtime(dir.path(), base_env(gateway),
                  {"--port", std::to_string(ntohs(addr.sin_port)), "--data-dir", (dir.path() / "data").string()});
  auto status = runtime.wait();
  ::close(sock);
  ASSERT_TRUE(status);
  EXPECT_NE(status->code.value_or(0), 0);
  EXPECT_NE(runtime.stderr_text().find("cannot bind"), std::string::npos);
}

TEST(RuntimeStart, PortBeyondTheRangeIsNotWrappedOntoARealOne) {
  vtr::fakes::FakeGateway gateway;
  bridge_test::TempDir dir;
  // Narrowed to 32 bits this would be port 80 plus a free one.
  Runtime runtime(dir.path(), base_env(gateway),
                  {"--port", std::to_string((1LL << 32) + 8080), "--data-dir", (dir.path() / "data").string()});
  auto status = runtime.wait();
  ASSERT_TRUE(status);
  EXPECT_NE(status->code.value_or(0), 0);
  EXPECT_EQ(runtime.stderr_text().find("listening"), std::string::npos) << runtime.stderr_text();
}

TEST(RuntimeStart, TerminationStopsInOrderWithOpenConnections) {
  vtr::fakes::FakeGateway gateway;
  for (int sig : {SIGTERM, SIGINT}) {
    bridge_test::TempDir dir;
    Runtime runtime(dir.path(), base_env(gateway), {"--port", "0", "--data-dir", (dir.path() / "data").string()});
    int port = runtime.wait_for_port();
    ASSERT_GT(port, 0) << runtime.stderr_text();
    // An idle keep-alive connection must not hold the stop for long.
    httplib::Client held("127.0.0.1", port);
    held.set_keep_alive(true);
    if (sig == SIGTERM) {
      ASSERT_TRUE(held.Get("/health"));
    }
    runtime.signal(sig);
    // Bounded for a loaded machine under the sanitizers, whose exit checks take a while.
    auto status = runtime.wait(20s);
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_EQ(status->code, 0);
    EXPECT_NE(runtime.stderr_text().find("bridge stopped"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "ventures"));
  }
}

// Started by a shell that then dies without stopping it, as a desktop killed outright would.
TEST(RuntimeStart, StopsInOrderWhenItsParentIsGone) {
  vtr::fakes::FakeGateway gateway;
  bridge_test::TempDir dir;
  const fs::path log = dir.path() / "runtime.err", pid_file = dir.path() / "pid";
  vtr::process::Command sh("/bin/sh", {"-c", "\"$0\" \"$@\" & echo $! > \"$PID_FILE\"; wait", VTR_BIN_DIR "/veltrane-runtime",
                                       "--port", "0", "--data-dir", (dir.path() / "data").string()});
  sh.clear_env().set_env("PATH", "/usr/bin:/bin").set_env("HOME", dir.path().string()).set_env("PID_FILE", pid_file.string());
  for (auto& [k, v] : base_env(gateway)) sh.set_env(k, v);
  auto err = vtr::process::open_cloexec(log.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600).value();
  sh.set_stdout(vtr::process::Stdio::null).set_stderr(err.get());
  auto shell = vtr::process::spawn(sh).value();
  auto until = [](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms))
      if (done()) return true;
    return done();
  };
  ASSERT_TRUE(until([&] { return read(log).find("listening") != std::string::npos && !read(pid_file).empty(); }, 20s))
      << read(log);
  const int pid = std::stoi(read(pid_file));
  const auto running = [pid] {
    std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  ASSERT_TRUE(running());
  // The shell lives: the bridge goes on.
  std::smatch port;
  const std::string started = read(log);
  ASSERT_TRUE(std::regex_search(started, port, std::regex(R"(listening on http://[^ ]+:(\d+))")));
  httplib::Client probe("127.0.0.1", std::stoi(port[1]));
  probe.set_read_timeout(30, 0);
  ASSERT_TRUE(probe.Get("/health"));

  ASSERT_TRUE(shell.kill());
  (void)shell.wait();
  // It looks for its parent every 200 ms; the rest is a loaded machine's orderly stop.
  EXPECT_TRUE(until([&] { return !running(); }, 30s)) << "still running after its parent was gone";
  if (running()) ::kill(pid, SIGKILL);
  EXPECT_NE(read(log).find("bridge stopped"), std::string::npos) << read(log);
}

}  // namespace
