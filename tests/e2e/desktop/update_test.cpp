// veltrane-desktop from outside, updating itself: a copy of the program in a scratch program
// folder, the release channel a fake TLS server with a CA made at test time, archives and
// minisign signatures made here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <future>
#include <mutex>
#include <regex>
#include <set>

#include "common/json/json.hpp"
#include "common/process/process.hpp"
#include "tests/drivers/desktop_launcher.hpp"
#include "tests/drivers/driver_client.hpp"
#include "tests/fakes/roles/fake_roles.hpp"
#include "tests/fakes/update/install_restart.hpp"
#include "tests/fakes/update/update_fixtures.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using vtr::fakes::ArchiveEntry;
using vtr::fakes::UpdateServer;
using webview::driver::Answer;
using webview::driver::Client;
using webview::driver::Json;
using namespace std::chrono_literals;

constexpr const char* kUpdatePage = "veltrane://localhost/update.html";
constexpr const char* kWithheld = "Update installed, but a local process could not be stopped. Restart was withheld.";
constexpr const char* kRestored =
    "The update could not be installed. Your previous app was restored and is still running.";
constexpr const char* kCopyChanged =
    "The update failed, and the copy of the previous app changed after it was made, so it was not put back. Keep "
    "this window open and reinstall Quorlin before restarting.";
constexpr const char* kNotWritable =
    "This app location is not writable. Move Quorlin to your Applications folder, then reopen it.";

vtr::fakes::MinisignKey& key() {
  static vtr::fakes::MinisignKey k;
  return k;
}
vtr::fakes::MinisignKey& other_key() {
  static vtr::fakes::MinisignKey k;
  return k;
}

using vtr::test::alive;

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// A reply the server holds until the test lets it go (at the latest when this goes, or after a
// minute), so that the test acts while the desktop is known to wait for it.
class HeldReply {
 public:
  explicit HeldReply(vtr::fakes::Reply reply) : reply_(std::move(reply)) {}
  ~HeldReply() { release(); }
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;

  vtr::fakes::Handler handler() const {
    return [gate = gate_, reply = reply_](const vtr::fakes::RecordedRequest&) {
      std::unique_lock lock(gate->mu);
      gate->cv.wait_for(lock, 60s, [&] { return gate->open; });
      return reply;
    };
  }
  void release() {
    std::lock_guard lock(gate_->mu);
    gate_->open = true;
    gate_->cv.notify_all();
  }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  vtr::fakes::Reply reply_;
};

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    // Open to the unprivileged user that one case runs the program as.
    ::chmod(dir_.c_str(), 0755);
    parent_ = dir_ / "Applications";
    app_dir_ = parent_ / "Program";
    make_program_folder();
    // The test CA where any user of the program can read it.
    fs::copy_file(server_.ca().ca_file(), dir_ / "ca.pem");
  }

  void make_program_folder() {
    fs::create_directories(app_dir_ / "binaries");
    // A second name for the built program where the file system allows it (nothing writes into
    // the program folder's files: updates replace the folder), else a copy.
    std::error_code ec;
    fs::create_hard_link(std::string(VTR_BIN_DIR) + "/veltrane-desktop", app_dir_ / "veltrane-desktop", ec);
    if (ec) fs::copy_file(std::string(VTR_BIN_DIR) + "/veltrane-desktop", app_dir_ / "veltrane-desktop");
    vtr::test::write_file(app_dir_ / "binaries/veltrane-runtime", "#!/bin/sh\nexit 0\n");
    ::chmod((app_dir_ / "binaries/veltrane-runtime").c_str(), 0755);
  }

  void TearDown() override {
    client_ = nullptr;
    desk_.stop();
  }

  // `wrapper`: a program and its arguments that run the desktop, which is appended.
  void launch(const std::function<void(vtr::process::Command&)>& edit = {}, const std::vector<std::string>& wrapper = {},
              bool connect = true) {
    auto cmd = desk_.command({}, wrapper, (app_dir_ / "veltrane-desktop").string());
    cmd.set_env("VELTRANE_TEST_UPDATE_ENDPOINT", server_.endpoint())
        .set_env("VELTRANE_TEST_UPDATE_PUBKEY", key().public_key_base64())
        .set_env("VELTRANE_TEST_CA_FILE", (dir_ / "ca.pem").string())
        .set_env("VELTRANE_TEST_UPDATE_LAUNCH_DELAY_MS", "3600000")
        .set_env("VELTRANE_LOG", "veltrane_desktop_lib=info");
    if (edit) edit(cmd);
    if (!connect) {
      desk_.spawn(std::move(cmd));
      return;
    }
    desk_.launch(std::move(cmd));
    if (!HasFatalFailure()) client_ = &desk_.client();
  }

  // Checks and installations go to the TLS channel, download, verify and unpack before they
  // answer.
  Answer invoke(const std::string& command, Json args = Json::object(), std::string url = kUpdatePage,
                std::string window = "updates") {
    auto a = client_->invoke(window, command, std::move(args), url, 60s);
    EXPECT_TRUE(a) << a.error();
    return a ? *a : Answer{};
  }

  // A check that found an update: its check id.
  std::string check_id() {
    auto a = invoke("check_for_update");
    EXPECT_TRUE(a.resolved) << a.error;
    EXPECT_EQ(a.value["available"], true) << a.value_json;
    return a.value["check_id"].is_string() ? a.value["check_id"].get<std::string>() : "";
  }

  // Publishes `version` whose archive at `path` is `archive`, signed with `signature`
  // (by default a good one over the archive).
  void release(const std::string& version, const std::string& path, std::string archive,
               std::optional<std::string> signature = std::nullopt, std::optional<std::string> notes = std::nullopt) {
    std::string sig = signature ? *signature : key().sign(archive);
    server_.serve(path, std::move(archive));
    server_.publish(UpdateServer::manifest(version, server_.url(path), sig, notes));
  }

  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(parent_))
      if (starts_with(e.path().filename().string(), ".quorlin-update-")) out.push_back(e.path().string());
    return out;
  }

  // The payloads as `main` received them, each as its exact text.
  std::vector<std::string> progress_texts() {
    std::vector<std::string> out;
    auto ev = client_->events();
    if (!ev) return out;
    for (const auto& e : *ev)
      if (e.value("event", "") == "quorlin-update-progress" && e.value("window", "") == "main")
        out.push_back(e["payload_json"]);
    return out;
  }
  std::vector<Json> progress_events() {
    std::vector<Json> out;
    for (const auto& t : progress_texts()) out.push_back(Json::parse(t));
    return out;
  }

  std::string log() const { return desk_.stderr_text(); }

  // The folders the tray's images are kept in (the real web view makes one per instance).
  std::set<std::string> tray_folders() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "run", ec))
      if (starts_with(e.path().filename().string(), "com.veltrane.app-tray-")) out.insert(e.path().filename().string());
    return out;
  }

  // A program folder whose desktop records that it ran, then becomes the built program.
  std::string new_program(const std::string& marker) const {
    auto entries = vtr::fakes::program_folder("Program", marker);
    entries[1].content = "#!/bin/sh\necho \"$0\" > '" + (dir_ / "new-program-ran").string() + "'\nexec '" +
                         std::string(VTR_BIN_DIR) + "/veltrane-desktop' \"$@\"\n";
    // Enough bytes for the download to arrive in several chunks.
    std::string payload;
    for (int i = 0; payload.size() < (1u << 20); ++i) payload += std::to_string(i * 2654435761u);
    entries.push_back({"Program/payload.bin", ArchiveEntry::Type::file, payload, 0644});
    return vtr::fakes::tar_gz(entries);
  }

  // The program folder's own identity: a folder put back from the copy is another one.
  std::pair<ino_t, ino_t> identity() const {
    struct stat folder {}, desktop {};
    ::lstat(app_dir_.c_str(), &folder);
    ::lstat((app_dir_ / "veltrane-desktop").c_str(), &desktop);
    return {folder.st_ino, desktop.st_ino};
  }

  struct FailedInstall {
    const char* name;
    const char* fault;  // VELTRANE_TEST_UPDATE_FAULT, or ""
    std::string archive;
    bool restored;  // the previous folder is back in place; otherwise it is kept in the backup
    bool untouched = false;  // refused before the exchange: the very folder stays, not a copy
    const char* cause = "";  // in the installer's text, which only the log holds
  };
  // One launch that is offered `c.archive` as 0.1.48, fails to install it and exits.
  void install_fails(const FailedInstall& c) {
    SCOPED_TRACE(c.name);
    launch([&](vtr::process::Command& cmd) {
      if (*c.fault) cmd.set_env("VELTRANE_TEST_UPDATE_FAULT", c.fault);
    });
    const std::string before = vtr::fakes::tree_digest(app_dir_);
    const auto was = identity();
    const auto earlier = backups();
    release("0.1.48", "/Program.tar.gz", c.archive);
    auto a = invoke("install_update", {{"checkId", check_id()}});
    std::vector<std::string> kept;
    for (const auto& b : backups())
      if (std::find(earlier.begin(), earlier.end(), b) == earlier.end()) kept.push_back(b);
    if (c.restored) {
      EXPECT_EQ(a.error, kRestored);
      EXPECT_EQ(vtr::fakes::tree_digest(app_dir_), before);
      EXPECT_TRUE(kept.empty());
      if (c.untouched) {
        EXPECT_EQ(identity(), was);
      }
    } else {
      ASSERT_EQ(kept.size(), 1u);
      const std::string previous = kept[0] + "/previous.app";
      EXPECT_EQ(a.error, "The update failed and automatic recovery could not finish. The previous app is preserved at " +
                             previous + ". Keep this window open and restore that app before restarting.");
      EXPECT_EQ(vtr::fakes::tree_digest(previous), before);
    }
    EXPECT_FALSE(fs::exists(parent_ / "x"));
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    const std::string lines = log();
    EXPECT_NE(lines.find("desktop_update phase=install_failed error="), std::string::npos) << lines;
    EXPECT_NE(lines.find(c.cause), std::string::npos) << c.cause;
    EXPECT_NE(lines.find("desktop_update phase=refused command=install_update error=" + a.error), std::string::npos);
    (void)client_->run_event("exit_requested", {{"code", 0}});
    client_ = nullptr;
    desk_.disconnect();
    ASSERT_TRUE(desk_.wait_exit());
  }

  static constexpr int kNobody = 65534;
  // The scratch folder handed to an unprivileged user, the program folder's desktop a file of its
  // own (not the build's).
  void hand_to_nobody() {
    fs::remove(app_dir_ / "veltrane-desktop");
    fs::copy_file(std::string(VTR_BIN_DIR) + "/veltrane-desktop", app_dir_ / "veltrane-desktop");
    for (const auto& e : fs::recursive_directory_iterator(dir_)) (void)::lchown(e.path().c_str(), kNobody, kNobody);
    (void)::chown(dir_.c_str(), kNobody, kNobody);
  }

  // As that user (under `before`, a command line that runs what follows it), the desktop and a
  // client that checks, installs and asks the program to end: the installation's answer, once the
  // program has ended well. `during` runs while the installation does.
  Json install_as_nobody(const std::function<void(vtr::process::Command&)>& edit = {},
                         const std::vector<std::string>& before = {}, const std::function<void()>& during = {}) {
    const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    std::vector<std::string> wrapper = before;
    wrapper.insert(wrapper.end(), as_nobody.begin(), as_nobody.end());
    launch(edit, wrapper, false);
    // The driver answers only its own user: the page calls come from a client run as that user.
    std::vector<std::string> client = as_nobody;
    client.insert(client.end(), {"/usr/bin/python3", "-c", R"(
import json, sys
sys.path.insert(0, sys.argv[1])
from webview_driver import Driver
page = "veltrane://localhost/update.html"
with Driver.connect(sys.argv[2], wait=60) as d:
    found = d.invoke("updates", "check_for_update", {}, url=page, timeout=60)
    print(json.dumps(d.invoke("updates", "install_update", {"checkId": found["value"]["check_id"]}, url=page,
                              timeout=90)))
    d.run_event("exit_requested", code=0)
)", std::string(VTR_SOURCE_DIR) + "/tests/drivers", socket_});
    vtr::process::Command cmd(client.front(), std::vector<std::string>(client.begin() + 1, client.end()));
    auto running =
        std::async(std::launch::async, [&] { return vtr::process::run_capture(cmd, std::chrono::seconds(150)); });
    if (during) during();
    auto ran = running.get();
    EXPECT_TRUE(ran) << ran.error();
    if (!ran) return Json();
    EXPECT_TRUE(ran->status.success()) << ran->err;
    auto st = desk_.child().wait_for(vtr::process::Clock::now() + 30s);
    EXPECT_TRUE(st && *st && (*st)->success());
    return Json::parse(ran->out, nullptr, false);
  }

  // Launches with `faults`, installs 0.1.48 up to its pause and kills the program there: the
  // backup folder it left.
  fs::path kill_an_installation(const std::string& faults = "pause") {
    const fs::path ready = dir_ / "install-paused";
    launch([&](vtr::process::Command& cmd) {
      cmd.set_env("VELTRANE_TEST_UPDATE_FAULT", faults).set_env("VELTRANE_TEST_UPDATE_PAUSED", ready.string());
    });
    if (HasFatalFailure()) return {};
    const auto earlier = backups();
    release("0.1.48", "/Program.tar.gz", new_program("0.1.48"));
    const std::string id = check_id();
    auto other = Client::connect(socket_, 30s);
    EXPECT_TRUE(other);
    if (!other) return {};
    auto installing = std::async(std::launch::async, [&] {
      return other->invoke("updates", "install_update", {{"checkId", id}}, std::string(kUpdatePage), 90s);
    });
    EXPECT_TRUE(vtr::test::wait_until([&] { return fs::exists(ready); }, 60s));
    fs::path left;
    for (const auto& b : backups())
      if (std::find(earlier.begin(), earlier.end(), b) == earlier.end()) left = b;
    EXPECT_TRUE(fs::exists(left / "previous.app/binaries/veltrane-runtime")) << left;
    EXPECT_EQ(::kill(desk_.pid(), SIGKILL), 0);
    EXPECT_TRUE(desk_.wait_exit());
    client_ = nullptr;
    EXPECT_FALSE(installing.get().ok());
    fs::remove(ready);
    return left;
  }

  // Starts the program and waits for its sweep of leftovers, which removes `removed` folders.
  void start_and_sweep(std::size_t removed) {
    const std::size_t earlier = log().size();
    auto since = [&] { return log().substr(earlier); };
    launch();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(vtr::test::wait_until(
        [&] { return since().find("desktop_update phase=leftovers_cleared") != std::string::npos; }, 60s))
        << since();
    EXPECT_NE(since().find("desktop_update phase=leftovers_cleared removed=" + std::to_string(removed) + "\n"),
              std::string::npos)
        << since();
  }

  UpdateServer server_;
  vtr::test::DesktopLauncher desk_{{.prefix = "desktop-update", .file_vault = false}};
  const fs::path dir_ = desk_.dir(), data_ = desk_.data();
  const std::string socket_ = desk_.socket();
  fs::path parent_, app_dir_;
  Client* client_ = nullptr;
};

TEST_F(Update, InstallsWithholdsTheRestartWhileASessionRunsThenRestartsIntoTheNewFolder) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path flag = dir_ / "stdio-stuck";
  vtr::test::write_file(flag, "1");
  launch([&](vtr::process::Command& c) { c.set_env("VELTRANE_TEST_FAIL_STDIO_STOP", flag.string()); });
  const int old_bridge = vtr::fakes::wait_newest_role_pid(data_, "bridge", 30s);
  ASSERT_GT(old_bridge, 0);
  std::set<std::string> old_tray;
  if (vtr::test::DesktopLauncher::on_gtk()) {
    ASSERT_TRUE(vtr::test::wait_until([&] { return (old_tray = tray_folders()).size() == 1; }, 30s));
  }

  const std::string archive = new_program("0.1.48");
  release("0.1.48", "/downloads/Program-0.1.48.tar.gz", archive);
  const std::string id = check_id();
  auto refused = invoke("install_update", {{"checkId", id}});
  EXPECT_EQ(refused.error, kWithheld);
  EXPECT_EQ(vtr::test::read_file(app_dir_ / "VERSION"), "0.1.48\n");
  EXPECT_TRUE(backups().empty());

  auto events = progress_events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(progress_texts().front(), R"({"phase":"downloading","downloaded":0,"total":null})");
  const Json size = archive.size();
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["phase"], "downloading");
    EXPECT_EQ(events[i]["total"], size);
    EXPECT_GT(events[i]["downloaded"].get<std::uint64_t>(), i > 1 ? events[i - 1]["downloaded"].get<std::uint64_t>() : 0);
  }
  EXPECT_EQ(progress_texts().back(),
            R"({"phase":"installing","downloaded":)" + size.dump() + R"(,"total":)" + size.dump() + "}");
  const std::string lines = log();
  for (const char* line : {"desktop_update phase=downloading version=0.1.48",
                           "desktop_update phase=signature_verified version=0.1.48"})
    EXPECT_NE(lines.find(line), std::string::npos) << line;
  EXPECT_TRUE(alive(desk_.pid()));
  EXPECT_TRUE(alive(old_bridge));

  // The session is gone: the same check id installs again and the program restarts from the
  // folder's new contents.
  fs::remove(flag);
  auto second = Client::connect(socket_, 30s);
  ASSERT_TRUE(second);
  client_ = nullptr;
  EXPECT_TRUE(vtr::fakes::install_and_restart(*second, desk_.child(), id, 90s));
  desk_.disconnect();
  EXPECT_FALSE(alive(old_bridge));
  EXPECT_NE(log().find("desktop_update phase=installed_restarting"), std::string::npos);

  desk_.connect();
  ASSERT_FALSE(HasFatalFailure());
  client_ = &desk_.client();
  EXPECT_EQ(vtr::test::read_file(dir_ / "new-program-ran"), (app_dir_ / "veltrane-desktop").string() + "\n");
  auto answer = client_->invoke("main", "is_desktop");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->resolved);
  EXPECT_TRUE(backups().empty());
  // The restart took the old instance's tray folder away, as a quit does; only the new one's is left.
  if (vtr::test::DesktopLauncher::on_gtk()) {
    std::set<std::string> now;
    EXPECT_TRUE(vtr::test::wait_until([&] { return !(now = tray_folders()).empty() && now != old_tray; }, 30s));
    EXPECT_EQ(now.size(), 1u);
    EXPECT_FALSE(now.count(*old_tray.begin())) << *old_tray.begin();
  }
  client_ = nullptr;
  EXPECT_TRUE(vtr::fakes::exit_and_reap_all(desk_.connection(), 60s));
  EXPECT_EQ(tray_folders(), std::set<std::string>());
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(Update, BadDownloadsChangeNothing) {
  launch([&](vtr::process::Command& c) { c.set_env("VELTRANE_TEST_FAIL_STDIO_STOP", "1"); });
  const std::string good = new_program("0.1.48");
  vtr::fakes::Reply huge = vtr::fakes::text_reply(200, "tiny", "application/octet-stream");
  huge.headers.emplace_back("Content-Length", std::to_string((1ull << 30) + 1));
  server_.http().on("GET", "/huge.tar.gz", huge);
  server_.http().on("GET", "/cut.tar.gz", vtr::fakes::cut_short_reply(good, good.size() / 2));
  const std::string before = vtr::fakes::tree_digest(app_dir_);
  struct Case {
    const char* name;
    std::string path;
    std::string signature;
    const char* prefix;
    const char* holds;
  } cases[] = {
      {"another key", "/a.tar.gz", other_key().sign(good),
       "The update file was not signed with this app's updater key (", "signature"},
      {"signature over other bytes", "/b.tar.gz", key().sign(good + "x"),
       "The update file was not signed with this app's updater key (", "signature"},
      {"cut-off body", "/cut.tar.gz", key().sign(good), "Update did not install (", "downloaded"},
      {"not found", "/missing.tar.gz", key().sign(good), "No signed update artifact was found (", "404"},
      {"above the size limit", "/huge.tar.gz", key().sign(good), "Update did not install (", "limit"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path == "/a.tar.gz" || c.path == "/b.tar.gz") server_.serve(c.path, good);
    server_.publish(UpdateServer::manifest("0.1." + std::to_string(48 + n++), server_.url(c.path), c.signature));
    auto a = invoke("install_update", {{"checkId", check_id()}});
    EXPECT_TRUE(starts_with(a.error, c.prefix)) << a.error;
    EXPECT_NE(a.error.find(c.holds), std::string::npos) << a.error;
    EXPECT_NE(log().find("desktop_update phase=refused command=install_update error=" + a.error), std::string::npos)
        << a.error;
    EXPECT_EQ(vtr::fakes::tree_digest(app_dir_), before);
    EXPECT_TRUE(backups().empty());
  }
  EXPECT_NE(log().find("desktop_update phase=download_failed"), std::string::npos);

  // An http archive address fails the check; the candidate before it still installs.
  release("0.1.60", "/good.tar.gz", good);
  const std::string id = check_id();
  server_.publish(UpdateServer::manifest("0.1.61", "http://127.0.0.1:1/x.tar.gz", key().sign(good)));
  auto refused = invoke("check_for_update");
  EXPECT_EQ(refused.error, "Updates require a secure release address. Nothing was installed.");
  EXPECT_EQ(invoke("install_update", {{"checkId", id}}).error, kWithheld);
  EXPECT_EQ(vtr::test::read_file(app_dir_ / "VERSION"), "0.1.48\n");
}

TEST_F(Update, FailedInstallationsRestoreOrPreserveThePreviousFolder) {
  const std::string good = new_program("0.1.48");
  const std::string broken = good.substr(0, good.size() / 2);
  auto with_escape = vtr::fakes::program_folder("Program", "0.1.48");
  with_escape.push_back({"../x", ArchiveEntry::Type::file, "escaped", 0644});
  const FailedInstall cases[] = {
      // Signed correctly, but it cannot be unpacked: the page says the app was restored, the log why.
      {"tar breaks half-way", "", broken, true, true, "the update archive is damaged"},
      {"entry climbing out", "", vtr::fakes::tar_gz(with_escape), true, true,
       "has an absolute name or climbs out of its folder"},
      {"installer deletes the folder, then fails", "delete_then_fail", good, true, false, "injected installer failure"},
      {"installer fails after the exchange", "fail_after_exchange", good, true, false,
       "injected failure after the exchange"},
      // Last: the folder left in place is the new one, not this program.
      {"the restore's rename fails", "fail_after_exchange,restore_rename", good, false, false,
       "injected failure after the exchange"},
  };
  for (const auto& c : cases) {
    install_fails(c);
    if (HasFatalFailure()) return;
  }
}

TEST_F(Update, ArchivesThatWouldReachOutsideOrFillTheDiskAreRefused) {
  auto chain = vtr::fakes::program_folder("Program", "0.1.48");
  // Each link alone stays inside; b through a leads two folders above the program folder.
  chain.push_back({"Program/a", ArchiveEntry::Type::symlink, "."});
  chain.push_back({"Program/b", ArchiveEntry::Type::symlink, "a/../.."});
  const FailedInstall cases[] = {
      {"link chain climbing out", "", vtr::fakes::tar_gz(chain), true, true, "is a link that leaves its folder"},
      {"4 GiB from a few megabytes", "",
       vtr::fakes::zero_bomb_tar_gz(vtr::fakes::program_folder("Program", "0.1.48"), "Program/zeros", 4ull << 30), true,
       true, "unpacks to more than"},
  };
  for (const auto& c : cases) {
    install_fails(c);
    if (HasFatalFailure()) return;
  }
}

TEST_F(Update, AFolderThatCannotBeWrittenBesideIsRefusedBeforeAnythingIsMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  // Everything belongs to an unprivileged user except the folder that holds the program folder.
  hand_to_nobody();
  (void)::chown(parent_.c_str(), 0, 0);
  ::chmod(parent_.c_str(), 0755);
  release("0.1.48", "/Program.tar.gz", new_program("0.1.48"));
  const std::string before = vtr::fakes::tree_digest(parent_);
  Json answer = install_as_nobody();
  EXPECT_EQ(answer["error"], kNotWritable) << answer.dump();
  EXPECT_EQ(vtr::fakes::tree_digest(parent_), before);
}

TEST_F(Update, ARefusedArchiveLeavesAFolderWithAReadOnlyPartAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  // Root would remove a read-only folder's entries; the program's own user cannot.
  fs::create_directory(app_dir_ / "docs");
  vtr::test::write_file(app_dir_ / "docs/notes.txt", "kept as it is");
  hand_to_nobody();
  ::chmod((app_dir_ / "docs").c_str(), 0555);
  const std::string good = new_program("0.1.48");
  release("0.1.48", "/Program.tar.gz", good.substr(0, good.size() / 2));
  const std::string before = vtr::fakes::tree_digest(app_dir_);
  const auto was = identity();
  Json answer = install_as_nobody();
  EXPECT_EQ(answer["error"], kRestored) << answer.dump();
  EXPECT_EQ(vtr::fakes::tree_digest(app_dir_), before);
  EXPECT_EQ(identity(), was);
  EXPECT_TRUE(backups().empty());
  vtr::process::Command runtime((app_dir_ / "binaries/veltrane-runtime").string());
  auto ran = vtr::process::run_capture(runtime, std::chrono::seconds(30));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->status.success());
}

TEST_F(Update, AStartClearsWhatAKilledInstallationLeftAndNothingElse) {
  const std::string before = vtr::fakes::tree_digest(app_dir_);
  const fs::path left = kill_an_installation();
  ASSERT_FALSE(HasFailure());

  // Beside it: a folder of the user's own renamed to the installer's pattern, one with the marker
  // of a kept copy, a link with that pattern and a name that only begins like it; inside it, a
  // link to a folder elsewhere.
  const fs::path mine = parent_ / ".quorlin-update-2d1e5f7a-8b9c-4d0e-a1f2-3b4c5d6e7f80";
  const fs::path told = parent_ / ".quorlin-update-0b6a3c52-5e0f-4d7a-9c1e-2f3a4b5c6d7e";
  for (const fs::path& p :
       {dir_ / "elsewhere", mine / "previous.app", told / "previous.app", parent_ / ".quorlin-update-notes"})
    fs::create_directories(p);
  vtr::test::write_file(mine / "previous.app/report.txt", "the user's own work");
  vtr::test::write_file(dir_ / "elsewhere/file", "not the installer's");
  vtr::test::write_file(told / "previous.app/veltrane-desktop", "the only good copy");
  vtr::test::write_file(told / "kept", "");
  fs::create_directory_symlink(dir_ / "elsewhere", parent_ / ".quorlin-update-1c7b4d63-6f10-4e8b-8d2f-3a4b5c6d7e8f");
  vtr::test::write_file(parent_ / ".quorlin-update-notes/file", "someone's");
  fs::create_directory_symlink(dir_ / "elsewhere", left / "link");

  start_and_sweep(1);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(vtr::test::read_file(mine / "previous.app/report.txt"), "the user's own work");
  EXPECT_EQ(vtr::test::read_file(told / "previous.app/veltrane-desktop"), "the only good copy");
  EXPECT_TRUE(fs::is_symlink(parent_ / ".quorlin-update-1c7b4d63-6f10-4e8b-8d2f-3a4b5c6d7e8f"));
  EXPECT_TRUE(fs::exists(parent_ / ".quorlin-update-notes/file"));
  EXPECT_EQ(vtr::test::read_file(dir_ / "elsewhere/file"), "not the installer's");
  EXPECT_EQ(vtr::fakes::tree_digest(app_dir_), before);
}

TEST_F(Update, ACopyToldPreservedSurvivesTheNextStartAlsoWhenItsMarkerCouldNotBeWritten) {
  for (const char* faults : {"fail_after_exchange,restore_rename", "fail_after_exchange,restore_rename,mark_fails"}) {
    SCOPED_TRACE(faults);
    const std::string before = vtr::fakes::tree_digest(app_dir_);
    const auto earlier = backups();
    install_fails({"the restore's rename fails", faults, new_program("0.1.48"), false, false,
                   "injected failure after the exchange"});
    if (HasFatalFailure()) return;
    fs::path kept;
    for (const auto& b : backups())
      if (std::find(earlier.begin(), earlier.end(), b) == earlier.end()) kept = b;
    // The new folder stayed in place; the user puts a program back without the copy.
    fs::rename(app_dir_, parent_ / ("NewProgram" + std::to_string(earlier.size())));
    make_program_folder();

    // A killed installation's folder shows that the start has swept.
    const fs::path left = kill_an_installation();
    ASSERT_FALSE(HasFailure());
    start_and_sweep(1);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(vtr::fakes::tree_digest(kept / "previous.app"), before);
    client_ = nullptr;
    desk_.stop();
  }
  EXPECT_EQ(backups().size(), 2u);
}

TEST_F(Update, BackupFoldersArePrivateAndRecoveryPutsBackOnlyTheCopyItMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  // The program's user is nobody (65534, group 65534); another user (65533) shares that group.
  hand_to_nobody();
  release("0.1.48", "/Program.tar.gz", new_program("0.1.48"));
  const std::string before = vtr::fakes::tree_digest(app_dir_);
  const fs::path ready = dir_ / "install-paused";
  constexpr uid_t kOther = 65533;
  // Their folder is open to all, so that the program's user could move it into place.
  const std::string replace =
      "mv \"$0/previous.app\" \"$0/gone\" && mkdir -m 0777 \"$0/previous.app\" && "
      "echo theirs > \"$0/previous.app/veltrane-desktop\"";
  struct Case {
    const char* umask;
    std::vector<std::string> as;  // how the other user's command runs
    bool gets_in;
  } cases[] = {
      {"000", {"setpriv", "--reuid=65533", "--regid=65534", "--clear-groups", "--"}, false},
      {"002", {"setpriv", "--reuid=65533", "--regid=65534", "--clear-groups", "--"}, false},
      // With root's power it gets in, and the copy is not the one recovery made. Last: the new
      // folder stays in place.
      {"022", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    std::vector<std::string> beside;
    bool replaced = false;
    Json answer = install_as_nobody(
        [&](vtr::process::Command& cmd) {
          cmd.set_env("VELTRANE_TEST_UPDATE_FAULT", "pause,fail_after_exchange")
              .set_env("VELTRANE_TEST_UPDATE_PAUSED", ready.string());
        },
        {"/bin/sh", "-c", "umask \"$0\" && exec \"$@\"", c.umask}, [&] {
          ASSERT_TRUE(vtr::test::wait_until([&] { return fs::exists(ready); }, 60s));
          // The installation goes on however this ends.
          struct Resume {
            const fs::path& ready;
            ~Resume() { fs::remove(ready); }
          } resume{ready};
          for (const auto& e : fs::directory_iterator(parent_)) {
            if (e.path() == app_dir_) continue;
            struct stat st {};
            ::lstat(e.path().c_str(), &st);
            if (st.st_mode & (S_IRWXG | S_IRWXO)) beside.push_back(e.path().filename().string());
          }
          // The other user puts a program of theirs where the copy is.
          const auto made = backups();
          ASSERT_EQ(made.size(), 1u);
          std::vector<std::string> line = c.as;
          line.insert(line.end(), {"/bin/sh", "-c", replace, made[0]});
          vtr::process::Command theirs(line.front(), std::vector<std::string>(line.begin() + 1, line.end()));
          auto ran = vtr::process::run_capture(theirs, 30s);
          ASSERT_TRUE(ran) << ran.error();
          replaced = ran->status.success();
          if (replaced) (void)::lchown((made[0] + "/previous.app").c_str(), kOther, 65534);
        });
    EXPECT_EQ(beside, std::vector<std::string>());
    EXPECT_EQ(replaced, c.gets_in);
    struct stat st {};
    ASSERT_EQ(::lstat(app_dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kNobody));
    EXPECT_NE(vtr::test::read_file(app_dir_ / "veltrane-desktop"), "theirs\n");
    if (c.gets_in) {
      // The program folder stays as the installer left it, and the user is told.
      EXPECT_EQ(answer["error"], kCopyChanged) << answer.dump();
      EXPECT_EQ(vtr::test::read_file(app_dir_ / "VERSION"), "0.1.48\n");
      EXPECT_NE(log().find("desktop_update phase=backup_changed"), std::string::npos);
    } else {
      EXPECT_EQ(answer["error"], kRestored) << answer.dump();
      EXPECT_EQ(vtr::fakes::tree_digest(app_dir_), before);
      EXPECT_TRUE(backups().empty());
    }
    if (HasFailure()) return;
  }
}

TEST_F(Update, ChecksWindowsAndTheGate) {
  launch();
  // A required update cannot be deferred, and its window cannot be closed.
  release("0.1.48", "/Program.tar.gz", "bytes", std::nullopt, "<!--vtr-update {\"mandatory\": true} -->\nSecurity fix.");
  EXPECT_TRUE(invoke("request_update_check", {}, "veltrane://localhost/index.html", "main").resolved);
  ASSERT_TRUE(client_->window("updates"));
  auto forced = invoke("check_for_update");
  ASSERT_TRUE(forced.resolved) << forced.error;
  EXPECT_EQ(forced.value["force"], true);
  EXPECT_EQ(forced.value["notes"], "Security fix.");
  EXPECT_EQ(vtr::test::read_file(data_ / "update_status.json"),
            vtr::json::dump(*vtr::json::parse_ordered(forced.value_json), vtr::json::indent2()));
  EXPECT_EQ(invoke("defer_update").error, "This update is required and cannot be deferred.");
  EXPECT_FALSE(*client_->close("updates"));
  EXPECT_TRUE(client_->window("updates"));

  // The gate: the updates page in either form, query and fragment aside, or main on its own
  // page or the console. Addresses off the own origin (a user name makes one) already stop at
  // the access list.
  const std::string kAcl = "Command defer_update not allowed by ACL";
  const std::string kGate = "Updates can only be controlled from Quorlin's own window.";
  const std::string kAdmitted = "This update is required and cannot be deferred.";
  struct Gate {
    const char* window;
    const char* url;
    const std::string& answer;
  } gates[] = {
      {"updates", "veltrane://localhost/update.html?x#y", kAdmitted},
      {"updates", "http://veltrane.localhost/update.html", kAdmitted},
      {"main", "veltrane://localhost/index.html", kAdmitted},
      {"main", "http://127.0.0.1:1/ventures", kAdmitted},
      {"updates", "veltrane://localhost/offline.html", kGate},
      {"setup", "veltrane://localhost/update.html", kGate},
      {"main", "http://127.0.0.1:2/", kGate},
      {"updates", "veltrane://user@localhost/update.html", kAcl},
      {"main", "https://elsewhere.test/", kAcl},
  };
  for (const auto& g : gates) {
    SCOPED_TRACE(std::string(g.window) + " " + g.url);
    EXPECT_EQ(invoke("defer_update", {}, g.url, g.window).error, g.answer);
  }

  // A downgrade is up to date, leaves no candidate, and nothing installs.
  server_.publish(UpdateServer::manifest("0.1.46", server_.url("/Program.tar.gz"), "c2ln"));
  auto older = invoke("check_for_update");
  EXPECT_EQ(older.value["available"], false);
  EXPECT_EQ(older.value["honesty"], "You're on 0.1.47. No newer signed release.");
  EXPECT_TRUE(older.value["check_id"].is_null());
  EXPECT_EQ(invoke("install_update", {{"checkId", "x"}}).error, "Check for updates before installing.");
  EXPECT_TRUE(*client_->close("updates"));
  EXPECT_FALSE(client_->window("updates"));

  // Two checks on a channel that holds its answer: one of them is turned away.
  HeldReply manifest(vtr::fakes::json_reply(200, UpdateServer::manifest("0.1.48", server_.url("/slow"), "c2ln")));
  server_.http().on("GET", "/downloads/latest.json", manifest.handler());
  auto other = Client::connect(socket_, 30s);
  ASSERT_TRUE(other);
  const std::size_t requests_before = server_.http().requests().size();
  auto first = std::async(std::launch::async, [&] {
    return other->invoke("updates", "check_for_update", Json::object(), std::string(kUpdatePage), 90s);
  });
  // The first check holds the operation once its manifest request has reached the channel.
  ASSERT_TRUE(server_.http().wait_for_requests(requests_before + 1, 30s));
  auto busy = invoke("check_for_update");
  manifest.release();
  auto done = first.get();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->resolved) << done->error;
  EXPECT_EQ(busy.error, "An update operation is already running. Wait for its result.");

  // During an installation the window stays open: the download is held until it was asked to close.
  vtr::fakes::Reply trickle;
  trickle.chunks = {"a", "b", "c"};
  trickle.chunk_delay = 400ms;
  HeldReply download(trickle);
  server_.http().on("GET", "/slow", download.handler());
  EXPECT_TRUE(invoke("request_update_check", {}, "veltrane://localhost/index.html", "main").resolved);
  const std::string id = check_id();
  auto installing = std::async(std::launch::async, [&] {
    return other->invoke("updates", "install_update", {{"checkId", id}}, std::string(kUpdatePage), 90s);
  });
  ASSERT_TRUE(vtr::test::wait_until([&] { return !progress_events().empty(); }, 30s));
  EXPECT_FALSE(*client_->close("updates"));
  download.release();
  auto ended = installing.get();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(starts_with(ended->error, "The update file was not signed with this app's updater key (")) << ended->error;
  for (const auto& p : progress_events()) EXPECT_EQ(p["total"], nullptr) << p.dump();  // no Content-Length
  EXPECT_TRUE(*client_->close("updates"));
}

TEST_F(Update, TheLaunchCheckOpensTheWindowForANewerRelease) {
  release("0.1.48", "/Program.tar.gz", "bytes");
  launch([](vtr::process::Command& c) { c.set_env("VELTRANE_TEST_UPDATE_LAUNCH_DELAY_MS", "0"); });
  ASSERT_TRUE(vtr::test::wait_until([&] { return client_->window("updates").ok(); }, 30s));
  const std::string lines = log();
  EXPECT_NE(lines.find("desktop_update phase=checked available=true version=Some(\"0.1.48\")"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("desktop_update phase=launch_update_available version=Some(\"0.1.48\") force=false"),
            std::string::npos);
  auto w = client_->window("updates");
  EXPECT_EQ((*w)["url"], kUpdatePage);
  EXPECT_EQ((*w)["title"], "Quorlin updates");
}

}  // namespace
