// The program as a user installs, releases and updates it, from outside: `make install` into a
// scratch prefix, `make dist` of the next version signed with a test key, the installed program
// updating itself from a TLS release channel that serves those files, and `make uninstall`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "common/process/process.hpp"
#include "tests/drivers/desktop_launcher.hpp"
#include "tests/drivers/driver_client.hpp"
#include "tests/fakes/gateway/fake_gateway.hpp"
#include "tests/fakes/http/raw_peer.hpp"
#include "tests/fakes/tools/fake_tools.hpp"
#include "tests/fakes/update/install_restart.hpp"
#include "tests/fakes/update/update_fixtures.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using webview::driver::Client;
using webview::driver::Json;
using namespace std::chrono_literals;

constexpr const char* kUpdatePage = "veltrane://localhost/update.html";

using vtr::test::alive;

// The live processes whose program file is `exe`.
std::vector<int> running(const fs::path& exe) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == exe && alive(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

// Width and height from a PNG's header; zero when it is not a PNG.
std::pair<unsigned, unsigned> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) return {0, 0};
  auto be = [&](std::size_t at) {
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be(16), be(20)};
}

// A scratch user of a desktop session, `make` in the source tree, and the program installed
// under a prefix of that user's.
class Installed : public ::testing::Test {
 protected:
  Installed(vtr::test::DesktopOptions options, const std::string& prefix_name)
      : desk_(options), dir_(desk_.dir()), prefix_(dir_ / prefix_name), data_(desk_.data()) {}

  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ::chmod(dir_.c_str(), 0755);
  }

  void TearDown() override {
    desk_.stop();
    // An instance a restart or a link made is no child of the launcher's.
    for (int pid : running(prefix_ / "lib/quorlin/veltrane-desktop")) ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // A session whose desktop no opener knows: the prefix's share folder is where the menu and
  // the link handlers are looked up, and none of the caller's make settings leak in.
  vtr::process::Command& as_user(vtr::process::Command& cmd) {
    cmd.set_env("XDG_DATA_HOME", (prefix_ / "share").string()).set_env("XDG_DATA_DIRS", (prefix_ / "share").string());
    for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "LXQT_SESSION_CONFIG", "DESKTOP",
                             "MAKEFLAGS", "MAKELEVEL", "CMAKE_FLAGS", "FROM", "PREFIX", "VERSION", "DIST", "DIST_URL",
                             "MINISIGN_KEY", "BUILD", "RUN_BUILD", "SOURCE_DATE_EPOCH"})
      cmd.unset_env(name);
    cmd.set_stdin(vtr::process::Stdio::null);
    return cmd;
  }
  vtr::process::Command user_command(const std::string& program, const std::vector<std::string>& args) {
    vtr::process::Command cmd(program, args);
    vtr::test::in_scratch_home(cmd, dir_, dir_);
    return as_user(cmd);
  }

  // Runs a tool to its end, whatever its status.
  vtr::process::Captured attempt(const std::string& program, const std::vector<std::string>& args) {
    auto cmd = user_command(program, args);
    auto ran = vtr::process::run_capture(cmd, 240s);
    EXPECT_TRUE(ran) << program << ": " << ran.error();
    return ran ? *ran : vtr::process::Captured{};
  }
  // Runs a tool that must succeed; its standard output.
  std::string run(const std::string& program, const std::vector<std::string>& args) {
    auto ran = attempt(program, args);
    EXPECT_TRUE(ran.status.success()) << program << " " << (args.empty() ? "" : args[0]) << ": " << ran.out << ran.err;
    return ran.out;
  }
  static std::vector<std::string> make_args(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-s", "-C", VTR_SOURCE_DIR};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  std::string make(const std::vector<std::string>& args) { return run("make", make_args(args)); }
  vtr::process::Captured try_make(const std::vector<std::string>& args) { return attempt("make", make_args(args)); }

  fs::path launcher() const { return prefix_ / "share/applications/quorlin.desktop"; }

  vtr::test::DesktopLauncher desk_;
  const fs::path dir_, prefix_, data_;
};

class Release : public Installed {
 protected:
  Release() : Installed({.prefix = "vtr-release", .file_vault = false}, "prefix") {}

  void SetUp() override {
    Installed::SetUp();
    // The prefix already holds another program's files; they stay as they are.
    fs::create_directories(prefix_ / "bin");
    fs::create_directories(prefix_ / "share/applications");
    vtr::test::write_file(prefix_ / "bin/other", "#!/bin/sh\n");
    vtr::test::write_file(prefix_ / "share/applications/other.desktop",
                          "[Desktop Entry]\nType=Application\nName=Other\nExec=other %u\nMimeType=x-scheme-handler/other;\n");
    fs::copy_file(server_.ca().ca_file(), dir_ / "ca.pem");
  }

  // The installed program, started by its link, as the launcher of the applications menu starts it.
  void launch() {
    auto cmd = desk_.command({}, {}, (prefix_ / "bin/quorlin").string());
    as_user(cmd)
        .set_env("VELTRANE_TEST_UPDATE_ENDPOINT", server_.endpoint())
        .set_env("VELTRANE_TEST_UPDATE_PUBKEY", key_.public_key_base64())
        .set_env("VELTRANE_TEST_CA_FILE", (dir_ / "ca.pem").string())
        .set_env("VELTRANE_TEST_UPDATE_LAUNCH_DELAY_MS", "3600000")
        .set_env("VELTRANE_LOG", "veltrane_desktop_lib=info");
    desk_.launch(std::move(cmd));
  }

  Json version() {
    auto a = desk_.client().invoke("main", "app_version", Json::object(), std::string("veltrane://localhost/index.html"), 30s);
    EXPECT_TRUE(a && a->resolved) << (a ? a->error : a.error());
    return a ? a->value : Json();
  }

  vtr::fakes::MinisignKey key_;
  vtr::fakes::UpdateServer server_;
};

TEST_F(Release, InstalledProgramUpdatesItselfFromTheFilesOfMakeDistAndUninstallLeavesThePrefixAsItWas) {
  const std::string prefix_before = vtr::fakes::tree_digest(prefix_);
  const std::string config_before = vtr::fakes::tree_digest(dir_ / "config");
  make({"install", "PREFIX=" + prefix_.string(), std::string("FROM=") + VTR_BUILD_DIR});

  // The layout the updater recognises, the link, the icons, the launcher and the link handler.
  const fs::path program = prefix_ / "lib/quorlin";
  EXPECT_TRUE(fs::is_regular_file(program / "veltrane-desktop"));
  EXPECT_TRUE(fs::is_regular_file(program / "binaries/veltrane-runtime"));
  EXPECT_EQ(fs::canonical(prefix_ / "bin/quorlin"), program / "veltrane-desktop");
  for (unsigned size : {16u, 24u, 32u, 48u, 64u, 128u, 256u}) {
    const fs::path icon = prefix_ / "share/icons/hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps/quorlin.png";
    EXPECT_EQ(png_size(vtr::test::read_file(icon)), std::make_pair(size, size)) << icon;
  }
  EXPECT_EQ(run("desktop-file-validate", {launcher().string()}), "");
  EXPECT_NE(vtr::test::read_file(launcher()).find("\nExec=" + (prefix_ / "bin/quorlin").string() + " %u\n"),
            std::string::npos);
  EXPECT_EQ(run("xdg-mime", {"query", "default", "x-scheme-handler/quorlin"}), "quorlin.desktop\n");

  // The next version's release files, for the channel to serve as they are.
  const fs::path dist = dir_ / "dist";
  make({"dist", std::string("FROM=") + VTR_NEXT_DIR, "DIST=" + dist.string(), "MINISIGN_KEY=" + key_.secret_key_file(),
        "DIST_URL=" + server_.url("/downloads"), std::string("VERSION=") + VTR_NEXT_VERSION});
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  const std::string archive = std::string("quorlin-") + VTR_NEXT_VERSION + "-linux-" + u.machine + ".tar.gz";
  ASSERT_TRUE(fs::is_regular_file(dist / archive));
  // Every member carries the sources' time, so that updated files are not dated 1970.
  const auto commit = attempt("git", {"-C", VTR_SOURCE_DIR, "log", "-1", "--format=%ct"});
  const std::string times = run("python3", {"-c", "import sys, tarfile\n"
                                                  "print(sorted({m.mtime for m in tarfile.open(sys.argv[1])}))",
                                            (dist / archive).string()});
  if (commit.status.success()) {
    EXPECT_EQ(times, "[" + commit.out.substr(0, commit.out.find('\n')) + "]\n");
  }
  EXPECT_NE(times, "[0]\n");
  EXPECT_TRUE(fs::is_regular_file(dist / (archive + ".minisig")));
  const std::string manifest = vtr::test::read_file(dist / "latest.json");
  const Json parsed = Json::parse(manifest, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << manifest;
  EXPECT_EQ(parsed["platforms"][std::string("linux-") + u.machine]["url"], server_.url("/downloads/" + archive));
  server_.serve("/downloads/" + archive, vtr::test::read_file(dist / archive));
  server_.http().on("GET", "/downloads/latest.json", vtr::fakes::text_reply(200, manifest, "application/json"));

  launch();
  EXPECT_EQ(version(), VTR_VERSION);
  const int old_bridge = vtr::fakes::wait_newest_role_pid(data_, "bridge", 30s);
  ASSERT_GT(old_bridge, 0);
  auto found = desk_.client().invoke("updates", "check_for_update", Json::object(), std::string(kUpdatePage), 60s);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->resolved) << found->error;
  EXPECT_EQ(found->value["version"], VTR_NEXT_VERSION) << found->value_json;
  const std::string id = found->value["check_id"].get<std::string>();
  ASSERT_TRUE(vtr::fakes::install_and_restart(desk_.client(), desk_.child(), id, 120s));
  desk_.disconnect();
  EXPECT_TRUE(vtr::test::wait_until([&] { return !alive(old_bridge); }, 30s));

  // The new instance runs the new program from the same folder, and says it is the new version.
  desk_.connect();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(version(), VTR_NEXT_VERSION);
  EXPECT_EQ(running(program / "veltrane-desktop").size(), 1u);
  EXPECT_EQ(vtr::fakes::tree_digest(program), [] {
    vtr::test::TempDir t("vtr-release-next");
    fs::create_directories(fs::path(t.str()) / "binaries");
    fs::copy_file(std::string(VTR_NEXT_DIR) + "/bin/veltrane-desktop", fs::path(t.str()) / "veltrane-desktop");
    fs::copy_file(std::string(VTR_NEXT_DIR) + "/bin/veltrane-runtime", fs::path(t.str()) / "binaries/veltrane-runtime");
    fs::permissions(fs::path(t.str()), fs::perms(0755));
    fs::permissions(fs::path(t.str()) / "binaries", fs::perms(0755));
    fs::permissions(fs::path(t.str()) / "veltrane-desktop", fs::perms(0755));
    fs::permissions(fs::path(t.str()) / "binaries/veltrane-runtime", fs::perms(0755));
    return vtr::fakes::tree_digest(t.str());
  }());
  EXPECT_TRUE(vtr::fakes::exit_and_reap_all(desk_.connection(), 60s));
  // Both runs left the launcher the handler of the scheme: they registered no entry of their own.
  EXPECT_FALSE(fs::exists(prefix_ / "share/applications/quorlin-url-handler.desktop"));
  EXPECT_EQ(run("xdg-mime", {"query", "default", "x-scheme-handler/quorlin"}), "quorlin.desktop\n");

  make({"uninstall", "PREFIX=" + prefix_.string()});
  EXPECT_EQ(vtr::fakes::tree_digest(prefix_), prefix_before);
  EXPECT_EQ(vtr::fakes::tree_digest(dir_ / "config"), config_before);
  EXPECT_EQ(run("xdg-mime", {"query", "default", "x-scheme-handler/quorlin"}), "");
}

// A prefix whose path the launcher could not name bare, or that leads elsewhere through a
// link, is refused before anything is written.
TEST_F(Release, APrefixALinkOpenerCouldNotStartTheProgramFromIsRefusedAndNothingIsWritten) {
  fs::create_directories(dir_ / "real dir");
  fs::create_symlink(dir_ / "real dir", dir_ / "spaced");
  fs::create_directories(dir_ / "leaky");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "leaky/share");
  const std::string before = vtr::fakes::tree_digest(dir_);
  const struct {
    std::string prefix, says;
  } cases[] = {
      {"new/a b", "space"},
      {"new/a\rb", "control character"},
      {"new/a\tb", "control character"},
      {"new/a\x7f", "control character"},
      {"new/a\xc2\x85", "control character"},  // NEXT LINE, a control character of Unicode's
      {"new/a\xff", "UTF-8"},
      {"new/a'b", "space or one of"},
      {"new/a;b", "space or one of"},
      {"new/a~", "space or one of"},
      {"new/a(1)", "space or one of"},
      {"new/a[1]", "space or one of"},
      {"new/100%", "space or one of"},
      {"spaced/p", "space or one of"},
      {"leaky", "leads outside"},
  };
  for (const auto& c : cases) {
    const auto ran = try_make({"install", "PREFIX=" + (dir_ / c.prefix).string(), std::string("FROM=") + VTR_BUILD_DIR});
    EXPECT_FALSE(ran.status.success()) << c.prefix;
    EXPECT_EQ(ran.err.rfind("install: ", 0), 0u) << c.prefix << ": " << ran.err;
    EXPECT_NE(ran.err.find(c.says), std::string::npos) << c.prefix << ": " << ran.err;
  }
  EXPECT_EQ(vtr::fakes::tree_digest(dir_), before);
}

// The record is a file in the prefix: entries that lead out of it, by `..`, through a link
// inside the prefix or by naming another place, are left alone.
TEST_F(Release, UninstallChangesNothingOutsideThePrefixWhateverItsRecordNames) {
  make({"install", "PREFIX=" + prefix_.string(), std::string("FROM=") + VTR_BUILD_DIR});
  const fs::path outside = dir_ / "outside";
  for (const char* d : {"sub", "e1", "e2", "e3", "e4"}) fs::create_directories(outside / d);
  for (const char* f : {"x1", "x2", "x3", "sub/y"}) vtr::test::write_file(outside / f, "keep\n");
  fs::create_symlink(outside, prefix_ / "share/out");
  const std::string p = prefix_.string();
  {
    std::ofstream record(prefix_ / "share/quorlin/installed", std::ios::app);
    record << "file\t" << p << "/../outside/x1\n"
           << "file\t" << p << "/share/out/x2\n"
           << "cache\t" << p << "/share/out/x3\n"
           << "program\t" << p << "/share/out/sub\n"
           << "refresh\t" << p << "/share/out\n"
           << "dir\t" << (outside / "e1").string() << "\n"
           << "dir\t" << p << "/../outside/e2\n"
           << "dir\t" << p << "/share/out/e3\n"
           << "dir\t" << p << "/lib/../../outside/e4\n"
           << "dir\t" << dir_.string() << "\n";
  }
  const std::string outside_before = vtr::fakes::tree_digest(outside);
  const auto ran = try_make({"uninstall", "PREFIX=" + p});
  EXPECT_FALSE(ran.status.success()) << ran.out << ran.err;
  EXPECT_NE(ran.err.find("uninstall: left " + p + "/share/out/x2: it lies outside " + p), std::string::npos) << ran.err;
  EXPECT_EQ(vtr::fakes::tree_digest(outside), outside_before);
  EXPECT_TRUE(fs::exists(dir_ / "ca.pem"));
  // What the install wrote is gone all the same.
  EXPECT_FALSE(fs::exists(prefix_ / "lib/quorlin"));
  EXPECT_FALSE(fs::exists(launcher()));
  EXPECT_TRUE(fs::exists(prefix_ / "bin/other"));
}

// The manifest says the version the programs are, or an update would offer itself again.
TEST_F(Release, DistRefusesAVersionOtherThanTheProgramsAreAndWritesNothing) {
  const fs::path dist = dir_ / "dist";
  const struct {
    std::string from, version;
  } cases[] = {
      {VTR_BUILD_DIR, "9.9.9"},
      {VTR_BUILD_DIR, VTR_NEXT_VERSION},
      {VTR_NEXT_DIR, "9.9.9"},
  };
  for (const auto& c : cases) {
    const auto ran = try_make({"dist", "FROM=" + c.from, "DIST=" + dist.string(), "MINISIGN_KEY=" + key_.secret_key_file(),
                               "DIST_URL=" + server_.url("/downloads"), "VERSION=" + c.version});
    EXPECT_FALSE(ran.status.success()) << c.from << " " << c.version;
    EXPECT_EQ(ran.err.rfind("dist: ", 0), 0u) << ran.err;
    EXPECT_NE(ran.err.find(" " + c.version + ":"), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("-DVELTRANE_VERSION=" + c.version), std::string::npos) << ran.err;
    EXPECT_FALSE(fs::exists(dist)) << c.from << " " << c.version;
  }
}

// Flags given to an install over a release tree that exists configure it again: the program
// installed then asks the release channel the flags name. The tree is the user's, so its
// setting comes back afterwards.
TEST_F(Release, FlagsGivenToAnInstallReachTheProgramItInstallsOverATreeThatExists) {
  const fs::path tree = fs::path(VTR_SOURCE_DIR) / "build-run";
  if (!fs::is_regular_file(tree / "bin/veltrane-desktop") || !fs::is_regular_file(tree / "CMakeCache.txt"))
    GTEST_SKIP() << "no release tree at " << tree << " (make test builds it)";
  auto setting = [&] {
    const std::string cache = vtr::test::read_file(tree / "CMakeCache.txt");
    const std::string key = "\nVELTRANE_UPDATE_ENDPOINT:STRING=";
    const auto at = cache.find(key);
    return at == std::string::npos ? std::string() : cache.substr(at + key.size(), cache.find('\n', at + 1) - at - key.size());
  };
  const std::string original = setting();
  ASSERT_FALSE(original.empty());
  const auto restore = std::shared_ptr<void>(nullptr, [&](void*) {
    make({"run-build", "CMAKE_FLAGS=-DVELTRANE_UPDATE_ENDPOINT=" + original});
  });
  make({"install", "PREFIX=" + prefix_.string()});

  vtr::fakes::RawPeer channel(vtr::fakes::RawPeer::close_at_once());
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(channel.port()) + "/releases/latest.json";
  make({"install", "PREFIX=" + prefix_.string(), "CMAKE_FLAGS=-DVELTRANE_UPDATE_ENDPOINT=" + endpoint});
  EXPECT_EQ(setting(), endpoint);

  // The release program needs a display; it checks for updates shortly after it starts.
  auto cmd = user_command(std::string(VTR_SOURCE_DIR) + "/tests/support/with-display.sh",
                          {(prefix_ / "bin/quorlin").string()});
  cmd.set_env("VELTRANE_TEST_WEBVIEW", "gtk").new_session().set_stdout(vtr::process::Stdio::null);
  auto app = vtr::process::spawn(cmd);
  ASSERT_TRUE(app) << app.error();
  EXPECT_TRUE(channel.wait_for_connections(1, 120s)) << "the installed program did not ask " << endpoint;
  vtr::process::terminate_group(*app);
  make({"uninstall", "PREFIX=" + prefix_.string()});
}

// The installed launcher as a session without a desktop that the system's opener knows uses
// it: the opener runs the launcher's program for a sign-in link, which hands the link to the
// running program and ends.
class Links : public Installed {
 protected:
  // A prefix with characters a launcher line holds as they are.
  Links() : Installed({.prefix = "vtr-links", .health_limit = std::chrono::milliseconds(30000)}, "préfixe=1+2,@") {}

  void SetUp() override {
    Installed::SetUp();
    // The program's own opener of the sign-in page in the browser.
    bin_.add("xdg-open");
    gw_.accept_token("at_1", {"usr_1", "dev_1"});
    gw_.on_token(vtr::fakes::json_reply(200, {{"access_token", "at_1"}, {"refresh_token", "rt_1"}, {"expires_in", 3600},
                                               {"device_id", "dev_1"}, {"subject", "usr_1"}}));
  }

  // `program` as the installed program runs: in the session, against the fake gateway, with
  // the bridge program installed beside it, and a display that the opener looks for.
  vtr::process::Command session_command(const std::string& program, const std::vector<std::string>& args = {}) {
    auto cmd = desk_.command(args, {}, program);
    as_user(cmd)
        .set_env("VELTRANE_TEST_GATEWAY_ORIGIN", gw_.origin())
        .set_env("VTR_TOOL_DIR", bin_.dir())
        .unset_env("VELTRANE_TEST_RUNTIME_BIN");
    if (!vtr::test::DesktopLauncher::on_gtk()) cmd.set_env("DISPLAY", ":99");
    return cmd;
  }

  bool auth_state(const std::string& state) {
    return vtr::test::wait_until(
        [&] {
          auto events = desk_.client().events();
          if (!events) return false;
          for (const auto& e : *events)
            if (e["event"] == "quorlin-native-auth" && e["window"] == "main" && e["payload"]["state"] == state)
              return true;
          return false;
        },
        60s, 20ms);
  }

  std::size_t exchanges() {
    std::size_t n = 0;
    for (const auto& r : gw_.requests()) n += r.method == "POST" && r.path == "/auth/device/token";
    return n;
  }

  vtr::fakes::FakeBin bin_;
  vtr::fakes::FakeGateway gw_;
};

TEST_F(Links, TheOpenerOfASessionWithoutAKnownDesktopHandsASignInLinkToTheInstalledProgram) {
  make({"install", "PREFIX=" + prefix_.string(), std::string("FROM=") + VTR_BUILD_DIR});
  const fs::path program = prefix_ / "bin/quorlin";
  EXPECT_NE(vtr::test::read_file(launcher()).find("\nExec=" + program.string() + " %u\n"), std::string::npos);

  desk_.launch(session_command(program.string()));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(vtr::test::wait_until([&] {
    auto ready = desk_.client().invoke("main", "backend_ready", Json::object(), std::nullopt, 30s);
    return ready && ready->value == true;
  }, 60s)) << "the bridge did not start";
  ASSERT_TRUE(desk_.account_settled());
  auto started = desk_.client().invoke("main", "desktop_auth_start", Json::object(), std::nullopt, 60s);
  ASSERT_TRUE(started && started->resolved) << (started ? started->error : started.error());
  const std::string login = started->value.value("login_url", "");
  const auto at = login.find("&state=");
  ASSERT_NE(at, std::string::npos) << login;
  const std::string state = login.substr(at + 7, login.find('&', at + 1) - at - 7);
  const std::string code = "code_0123456789abcdef";

  // The opener with nothing to fall back on but the link handler.
  auto opener = session_command("xdg-open", {"quorlin://auth/callback?code=" + code + "&state=" + state});
  opener.set_env("BROWSER", "/bin/false").set_env("PATH", "/usr/bin:/bin").set_stdin(vtr::process::Stdio::null);
  auto opened = vtr::process::run_capture(opener, 120s);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->status.success()) << vtr::process::describe(opened->status) << ": " << opened->err;

  EXPECT_TRUE(auth_state("connected")) << [&] {
    std::string seen;
    if (auto events = desk_.client().events())
      for (const auto& e : *events)
        if (e["event"] == "quorlin-native-auth" && e["window"] == "main") seen += e["payload"].dump() + "\n";
    return seen;
  }();
  EXPECT_EQ(exchanges(), 1u);
  const auto requests = gw_.requests();
  for (const auto& r : requests)
    if (r.path == "/auth/device/token") {
      EXPECT_EQ(Json::parse(r.body, nullptr, false).value("code", ""), code);
    }
  // The program the opener started handed over and ended; the first one alone runs.
  EXPECT_EQ(running(prefix_ / "lib/quorlin/veltrane-desktop"), std::vector<int>{desk_.pid()});
}

}  // namespace
