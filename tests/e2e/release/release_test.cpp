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

#include "common/process/process.hpp"
#include "tests/drivers/desktop_launcher.hpp"
#include "tests/drivers/driver_client.hpp"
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

class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ::chmod(dir_.c_str(), 0755);
    // The prefix already holds another program's files; they stay as they are.
    fs::create_directories(prefix_ / "bin");
    fs::create_directories(prefix_ / "share/applications");
    vtr::test::write_file(prefix_ / "bin/other", "#!/bin/sh\n");
    vtr::test::write_file(prefix_ / "share/applications/other.desktop",
                          "[Desktop Entry]\nType=Application\nName=Other\nExec=other %u\nMimeType=x-scheme-handler/other;\n");
    fs::copy_file(server_.ca().ca_file(), dir_ / "ca.pem");
  }

  void TearDown() override {
    desk_.stop();
    // The instance a restart made is no child of the launcher's.
    for (int pid : running(prefix_ / "lib/quorlin/veltrane-desktop")) ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // A desktop session's view of the user's folders: the prefix's share folder is where the
  // menu and the link handlers are looked up.
  vtr::process::Command& as_user(vtr::process::Command& cmd) {
    cmd.set_env("XDG_DATA_HOME", (prefix_ / "share").string())
        .set_env("XDG_DATA_DIRS", (prefix_ / "share").string())
        .unset_env("XDG_CURRENT_DESKTOP")
        .unset_env("DESKTOP_SESSION")
        .unset_env("MAKEFLAGS")
        .unset_env("MAKELEVEL");
    cmd.set_stdin(vtr::process::Stdio::null);
    return cmd;
  }
  vtr::process::Command user_command(const std::string& program, const std::vector<std::string>& args) {
    vtr::process::Command cmd(program, args);
    vtr::test::in_scratch_home(cmd, dir_, dir_);
    return as_user(cmd);
  }

  // Runs a tool to its end; its standard output.
  std::string run(const std::string& program, const std::vector<std::string>& args) {
    auto cmd = user_command(program, args);
    auto ran = vtr::process::run_capture(cmd, 240s);
    EXPECT_TRUE(ran) << program << ": " << ran.error();
    if (!ran) return "";
    EXPECT_TRUE(ran->status.success()) << program << " " << (args.empty() ? "" : args[0]) << ": " << ran->out << ran->err;
    return ran->out;
  }
  std::string make(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-s", "-C", VTR_SOURCE_DIR};
    all.insert(all.end(), args.begin(), args.end());
    return run("make", all);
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

  vtr::test::DesktopLauncher desk_{{.prefix = "vtr-release", .file_vault = false}};
  const fs::path dir_ = desk_.dir(), prefix_ = dir_ / "prefix", data_ = desk_.data();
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
  const fs::path launcher = prefix_ / "share/applications/quorlin.desktop";
  EXPECT_EQ(run("desktop-file-validate", {launcher.string()}), "");
  EXPECT_NE(vtr::test::read_file(launcher).find("Exec=\"" + (prefix_ / "bin/quorlin").string() + "\" %u\n"),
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

}  // namespace
