/*
 * Runs the real bridge program in a temporary directory tree and talks to it over its native HTTP
 * routes. Constructing a `Bridge` prepares the directories and the certificate database, `start`
 * launches the program, `push_session` signs it in, and `native` with `route` sends work-order
 * requests whose outcome `wait_for_end` polls for. Call `wrap_browser` before `start`, because the
 * tool directory is passed in the environment at launch. Home, temporary and data directories stay
 * the same across `stop`, `kill` and another `start`, so a test can check what a restarted bridge
 * makes of earlier state.
 */
#pragma once
// The built veltrane-runtime as an unprivileged user (Chromium keeps its sandbox on, which
// root cannot have), with a home whose NSS database trusts the test CA, against the fake
// gateway; pages come from a TLS server on 127.0.0.1.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/process/process.hpp"
#include "tests/drivers/bridge_launcher.hpp"
#include "tests/fakes/gateway/fake_gateway.hpp"
#include "tests/fakes/gateway/work_orders.hpp"
#include "tests/fakes/http/fake_server.hpp"
#include "tests/fakes/http/test_ca.hpp"
#include "tests/runtime/routes/bridge_harness.hpp"
#include "tests/support/support.hpp"

namespace work_orders_blackbox {

namespace fs = std::filesystem;

using bridge_blackbox::kBridgeToken;
using bridge_blackbox::kNativeToken;
// Must match the ids given to setpriv in `start`; otherwise the program would run as a user who
// doesn't own its directories.
inline constexpr uid_t kTestUser = 65534;
inline constexpr const char* kChromium = "/usr/lib/chromium/chromium";
inline const std::string kReviewDigest(64, 'a');

inline bool have_chromium() { return ::access(kChromium, X_OK) == 0; }
// A missing browser fails under CI and skips elsewhere.
#define REQUIRE_CHROMIUM()                                                               \
  do {                                                                                   \
    if (!work_orders_blackbox::have_chromium()) {                                        \
      const char* ci = std::getenv("CI");                                                \
      if (ci && std::string(ci) == "true") FAIL() << "chromium is not installed";        \
      GTEST_SKIP() << "chromium is not installed";                                       \
    }                                                                                    \
  } while (0)

// Decides both whether files change owner and whether the program is started through setpriv.
// Without root, everything stays with the current user.
inline bool as_root() { return ::geteuid() == 0; }

// Changes the contents first and then `p` itself. `lchown` acts on a symbolic link and not on its
// target, so nothing outside the tree changes owner through a link. Failures are ignored here.
inline void give_to_test_user(const fs::path& p) {
  if (!as_root()) return;
  for (auto& e : fs::recursive_directory_iterator(p)) (void)::lchown(e.path().c_str(), kTestUser, kTestUser);
  (void)::lchown(p.c_str(), kTestUser, kTestUser);
}

using bridge_blackbox::Answer;

// An approved order whose ids match the defaults of `route` and the device in `push_session`.
// `origin` is the one origin the manifest lists, so pass that of the test's page server.
inline nlohmann::json make_order(const std::string& origin, nlohmann::json actions = {"browser.read", "browser.interact"}) {
  return {{"id", "wo1"},
          {"venture_id", "v1"},
          {"device_id", "dev_1"},
          {"state", "approved"},
          {"review_digest", kReviewDigest},
          {"manifest",
           {{"applications", {"com.google.Chrome"}},
            {"origins", {origin}},
            {"actions", actions},
            {"duration_seconds", 900},
            {"instruction", "Open the next page and stop."}}}};
}

// Owns one bridge process and its directories. The destructor body stops the process before any
// member is destroyed, so the program is not left running while its directory object goes away.
class Bridge {
 public:
  explicit Bridge(const vtr::fakes::TestCa& ca) : root_("vtr-wo") {
    ::chmod(root_.path().c_str(), 0755);
    home_ = root_ / "home";
    tmp_ = root_ / "tmp";
    data_ = root_ / "data";
    fs::create_directories(home_ / ".pki" / "nssdb");
    fs::create_directories(tmp_);
    fs::create_directories(data_);
    std::string db = "sql:" + (home_ / ".pki" / "nssdb").string();
    // An empty password keeps certutil from asking for one; `run` gives it no input to answer
    // with.
    run({"certutil", "-N", "-d", db, "--empty-password"});
    // The trust string "C,," trusts the CA for issuing TLS server certificates and leaves the
    // email and code-signing fields empty.
    run({"certutil", "-A", "-d", db, "-n", "vtr-test-ca", "-t", "C,,", "-i", ca.ca_file()});
    ::chmod(tmp_.c_str(), 0700);
    // Comes last because certutil has just written its files as the current user; under root they
    // would otherwise stay root's, out of the test user's control.
    give_to_test_user(root_.path());
  }
  ~Bridge() { stop(); }

  const fs::path& tmp() const { return tmp_; }
  pid_t pid() const { return launcher_.pid(); }
  const fs::path& data() const { return data_; }

  // Runs a set-up tool to its end, for at most 30 seconds, and throws if it can't be run or exits
  // with failure, with its error output in the message. `argv` must not be empty, since its first
  // element is the program.
  static void run(const std::vector<std::string>& argv) {
    vtr::process::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    cmd.set_stdin(vtr::process::Stdio::null);
    auto r = vtr::process::run_capture(cmd, std::chrono::seconds(30));
    if (!r || !r->status.success()) throw std::runtime_error(argv[0] + " failed: " + (r ? r->err : r.error()));
  }

  // Later starts run `script` (sh, with the browser's arguments) as the browser; it may run
  // the real one in its turn.
  void wrap_browser(const std::string& script) {
    fs::path tools = root_ / "tools";
    fs::create_directories(tools);
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before its mode changes or anything runs it.
    std::ofstream(tools / "chromium") << "#!/bin/sh\n" << script << "\n";
    ::chmod((tools / "chromium").c_str(), 0755);
    give_to_test_user(tools);
    // Read by `start` alone, so a bridge that is already running keeps its browser.
    tool_dir_ = tools;
  }

  // Starts the bridge; `wrap` goes before it (strace, say).
  bool start(const std::string& gateway, std::string& error, std::vector<std::string> wrap = {},
             bool enabled = true) {
    vtr::test::BridgeCommand how;
    how.data = data_;
    // Each start gets its own file, runtime-1.log and then runtime-2.log, so a restart doesn't
    // write over the earlier log.
    how.log = root_ / ("runtime-" + std::to_string(++starts_) + ".log");
    // The caller's wrapper precedes setpriv: with strace under root the command is strace, setpriv
    // and its options, then the bridge. The tracer thus keeps root's rights while the bridge runs
    // as the test user.
    how.wrapper = std::move(wrap);
    how.clean_env = true;
    if (as_root())
      for (const char* a : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"})
        how.wrapper.push_back(a);
    const char* log_level = std::getenv("VTR_WO_LOG");
    how.env = {{"PATH", "/usr/bin:/bin"},
               {"HOME", home_.string()},
               {"TMPDIR", tmp_.string()},
               {"LANG", "C.UTF-8"},
               {"GATEWAY_URL", gateway},
               {"BRIDGE_TOKEN", kBridgeToken},
               {"BRIDGE_NATIVE_TOKEN", kNativeToken},
               {"BRIDGE_AUTH_OWNER", "native"},
               {"VELTRANE_LOG", log_level ? log_level : "desktop_runtime=info"}};
    // When disabled, the variable is left out altogether rather than set to another value.
    if (enabled) how.env.emplace_back("QUORLIN_NATIVE_BROWSER_ENABLED", "1");
    if (!tool_dir_.empty()) how.env.emplace_back("VTR_TOOL_DIR", tool_dir_.string());
    // The clean environment drops inherited variables, so sanitizer options have to be passed on
    // by name or they would not reach the bridge.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) how.env.emplace_back(keep, v);
    auto started = launcher_.start(how);
    if (!started) error = started.error();
    return started.ok();
  }

  // SIGTERM and wait (the orderly stop closes a running browser); SIGKILL after `grace`.
  std::optional<vtr::process::ExitStatus> stop(std::chrono::seconds grace = vtr::test::BridgeLauncher::kStopLimit) {
    return launcher_.stop(grace);
  }

  // Ends the bridge at once, as a crash would; its browser sees the pipe close and exits.
  void kill() { launcher_.kill(); }

  std::string log() const { return launcher_.log(); }

  Answer native(const std::string& method, const std::string& path, const std::optional<std::string>& body = {}) {
    return bridge_blackbox::send_to(launcher_.port(), method, path, body, {{"x-native-token", kNativeToken}},
                                    std::chrono::seconds(60));
  }

  Answer push_session(const std::string& account = "usr_a", const std::string& token = "tok_a") {
    // Wall-clock seconds since the epoch, so the session expires ten minutes after it is pushed.
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    nlohmann::json b{{"account_id", account}, {"device_id", "dev_1"}, {"access_token", token}, {"expires_at", now + 600}};
    return native("POST", "/native/session", b.dump());
  }

  // With the defaults, "status" gives "/native/device-work-orders/v1/wo1/status".
  static std::string route(const std::string& what, const std::string& venture = "v1", const std::string& order = "wo1") {
    return "/native/device-work-orders/" + venture + "/" + order + "/" + what;
  }

  // Polls status until the receipt is terminal and settled (credits reported when claimed).
  nlohmann::json wait_for_end(std::chrono::seconds limit = std::chrono::seconds(150)) {
    // Holds the latest reply, and is returned even when the limit passes first, so callers must
    // check the state themselves.
    nlohmann::json last;
    vtr::test::wait_until(
        [&] {
          last = native("GET", route("status")).json();
          if (!last.is_object()) return false;
          std::string s = last.value("state", "");
          if (s == "not_started") return last.contains("evidence");
          // A finished run that was claimed also has to report its credits. If the evidence has no
          // execution id as a string, there was no claim to settle and the state alone is enough;
          // missing evidence reads as null and counts the same way.
          if (s == "stopped" || s == "reconciliation_required")
            return last.contains("credits_reconciled") || !last["evidence"]["execution_id"].is_string();
          return false;
        },
        limit, std::chrono::milliseconds(50));
    return last;
  }

  // Browser profiles left in the bridge's temporary folder.
  std::vector<std::string> profiles() const {
    // Looks at the top level only and matches names that begin with the prefix. An empty result
    // after a stop shows that no profile was left behind.
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(tmp_))
      if (e.path().filename().string().rfind("vtr-browser-", 0) == 0) out.push_back(e.path().string());
    return out;
  }

 private:
  vtr::test::TempDir root_;
  fs::path home_, tmp_, data_, tool_dir_;
  int starts_ = 0;
  vtr::test::BridgeLauncher launcher_;
};

}  // namespace work_orders_blackbox
