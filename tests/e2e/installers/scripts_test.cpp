// `make install` and `make uninstall` from outside, on a scratch user's prefix: what an entry
// that cannot be removed, a killed install, a tampered record and a refused prefix leave.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "common/process/process.hpp"
#include "tests/drivers/scratch_home.hpp"
#include "tests/fakes/update/update_fixtures.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vtr::fakes::tree_digest;

constexpr const char* kSizes[] = {"16", "24", "32", "48", "64", "128", "256"};

// Writes a file, making the folders above it.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  vtr::test::write_file(p, text);
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// What holds an entry of the install in place.
struct Blocker {
  fs::path entry;                   // the entry that stays
  std::string says;                 // why, as uninstall says it
  std::vector<std::string> within;  // what the uninstall runs in while it holds
};

// A user whose data folder is the prefix's share folder (so that the prefix's launchers are
// the ones the link handlers are looked up in), running make in a source tree.
class InstallScripts : public ::testing::Test {
 protected:
  InstallScripts() : dir_("vtr-install-scripts"), prefix_(dir_ / "prefix") {
    vtr::test::make_scratch_home(dir_.path());
    ::chmod(dir_.path().c_str(), 0755);
  }

  vtr::process::Command user_command(const std::string& program, const std::vector<std::string>& args) const {
    vtr::process::Command cmd(program, args);
    vtr::test::in_scratch_home(cmd, dir_.path(), dir_.path());
    cmd.set_env("XDG_DATA_HOME", (prefix_ / "share").string()).set_env("XDG_DATA_DIRS", (prefix_ / "share").string());
    for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "LXQT_SESSION_CONFIG", "DESKTOP",
                             "MAKEFLAGS", "MFLAGS", "MAKELEVEL", "CMAKE_FLAGS", "FROM", "PREFIX", "BUILD", "RUN_BUILD"})
      cmd.unset_env(name);
    // The tools' own words in the messages are their English ones.
    cmd.set_env("LC_ALL", "C.UTF-8").unset_env("LANGUAGE").set_stdin(vtr::process::Stdio::null);
    return cmd;
  }

  // Runs make to its end in `source`, whatever its status; a run past `limit` is killed. `within`
  // is a command that runs make in turn.
  vtr::process::Captured try_make(const std::vector<std::string>& args, const fs::path& source = VTR_SOURCE_DIR,
                                  std::chrono::seconds limit = 240s, std::vector<std::string> within = {}) {
    within.insert(within.end(), {"make", "-s", "-C", source.string()});
    within.insert(within.end(), args.begin(), args.end());
    auto cmd = user_command(within[0], std::vector<std::string>(within.begin() + 1, within.end()));
    cmd.new_session();
    auto ran = vtr::process::run_capture(cmd, limit);
    EXPECT_TRUE(ran) << ran.error();
    return ran ? *ran : vtr::process::Captured{};
  }
  // make that must succeed; its standard output.
  std::string make(const std::vector<std::string>& args) {
    auto ran = try_make(args);
    EXPECT_TRUE(ran.status.success()) << args[0] << ": " << ran.out << ran.err;
    return ran.out;
  }
  std::string install() {
    return make({"install", "PREFIX=" + prefix_.string(), std::string("FROM=") + VTR_BUILD_DIR});
  }
  vtr::process::Captured uninstall(const std::vector<std::string>& within = {}) {
    return try_make({"uninstall", "PREFIX=" + prefix_.string()}, VTR_SOURCE_DIR, 240s, within);
  }

  // The user's default for quorlin: links.
  std::string handler() {
    auto ran = vtr::process::run_capture(user_command("xdg-mime", {"query", "default", "x-scheme-handler/quorlin"}));
    EXPECT_TRUE(ran && ran->status.success());
    return ran ? ran->out : std::string();
  }

  void uninstall_past(const Blocker& b, const std::function<void()>& arrange, const std::function<void()>& clear);

  fs::path record() const { return prefix_ / "share/quorlin/installed"; }
  fs::path mimeapps() const { return dir_ / "config/mimeapps.list"; }
  std::vector<std::string> record_lines() const {
    std::vector<std::string> out;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  vtr::test::TempDir dir_;
  const fs::path prefix_;
};

// An entry of the install that cannot be taken away while `within` runs the uninstall (made by
// `arrange`, taken out of the way by `clear`): it is named and stays on the record with what is
// left around it; the rest goes. Once it is out of the way, uninstall again finishes and install
// works.

void InstallScripts::uninstall_past(const Blocker& b, const std::function<void()>& arrange,
                                    const std::function<void()>& clear) {
  put(prefix_ / "share/applications/other.desktop", "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true\n");
  const std::string before = tree_digest(prefix_);
  const std::string p = prefix_.string();
  EXPECT_EQ(install(), "installed " + p + "/lib/quorlin; start it with " + p +
                           "/bin/quorlin or from the applications menu\n");
  const auto installed = record_lines();
  ASSERT_FALSE(installed.empty());

  arrange();
  auto ran = uninstall(b.within);
  EXPECT_FALSE(ran.status.success());
  EXPECT_NE(ran.err.find("uninstall: left " + b.entry.string() + ": " + b.says + "\n"), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("uninstall: not finished: what is left is listed in " + record().string() +
                         "; take away what holds it and run uninstall again\n"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(ran.out, "");
  // Every file of the install before the blocked entry and after it is gone, and the default
  // for the links; the record names exactly what is left of the install.
  std::set<std::string> left;
  for (const auto& line : installed) {
    const auto tab = line.find('\t');
    const std::string kind = line.substr(0, tab), path = line.substr(tab + 1);
    if (kind == "mimeapps") continue;
    if (present(path)) left.insert(line);
    if (kind != "dir" && path != b.entry.string()) {
      EXPECT_FALSE(present(path)) << path;
    }
  }
  EXPECT_TRUE(left.contains((b.entry == prefix_ / "lib/quorlin" ? "program\t" : "file\t") + b.entry.string())) << b.entry;
  const auto lines = record_lines();
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), left);
  EXPECT_EQ(handler(), "");

  // While it holds, an install into the prefix says why it cannot replace what is there.
  ran = try_make({"install", "PREFIX=" + p, std::string("FROM=") + VTR_BUILD_DIR}, VTR_SOURCE_DIR, 240s, b.within);
  EXPECT_FALSE(ran.status.success());
  EXPECT_NE(ran.err.find("uninstall: left " + b.entry.string() + ": " + b.says + "\n"), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("install: what was installed under " + p +
                         " before could not all be taken away; nothing was installed\n"),
            std::string::npos)
      << ran.err;
  EXPECT_FALSE(present(prefix_ / "bin/quorlin"));

  clear();
  ran = uninstall();
  EXPECT_TRUE(ran.status.success()) << ran.err;
  EXPECT_EQ(ran.out, "uninstalled " + p + "/lib/quorlin\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(tree_digest(prefix_), before);

  install();
  EXPECT_EQ(handler(), "quorlin.desktop\n");
  EXPECT_TRUE(uninstall().status.success());
  EXPECT_EQ(tree_digest(prefix_), before);
}

// A file of the install turned into a folder with someone's file in it: no one removes it as a
// file, root neither, and uninstall does not look into it.
TEST_F(InstallScripts, UninstallGoesPastAFileThatBecameAFolderAndASecondRunFinishes) {
  const fs::path icon = prefix_ / "share/icons/hicolor/48x48/apps/quorlin.png";
  uninstall_past(
      {icon, "it is a folder, not the file that install wrote", {}},
      [&] {
        fs::remove(icon);
        put(icon / "kept", "kept\n");
      },
      [&] {
        EXPECT_EQ(vtr::test::read_file(icon / "kept"), "kept\n");
        fs::remove_all(icon);
      });
}

// A folder of the program that something is mounted on, in the mount namespace the uninstall
// runs in; outside it nothing is mounted there.
TEST_F(InstallScripts, UninstallGoesPastAProgramFolderItCannotRemoveAndASecondRunFinishes) {
  auto probe = vtr::process::run_capture(vtr::process::Command("unshare", {"-m", "true"}));
  if (!probe || !probe->status.success()) GTEST_SKIP() << "no mount namespace for this user";
  const fs::path binaries = prefix_ / "lib/quorlin/binaries";
  uninstall_past({prefix_ / "lib/quorlin", "cannot remove '" + binaries.string() + "': Device or resource busy",
                  {"unshare", "-m", "sh", "-c", "mount -t tmpfs blocker \"$0\" && exec \"$@\"", binaries.string()}},
                 [] {}, [] {});
}

// A build tree whose bridge program never finishes reading: an install of it stops in the middle
// of its copy, where it is killed.
class KilledInstall : public InstallScripts {
 protected:
  void SetUp() override {
    const fs::path b = stalled_;
    fs::create_directories(b / "bin");
    fs::create_directories(b / "desktop/pages/icons");
    fs::copy_file(std::string(VTR_BUILD_DIR) + "/bin/veltrane-runtime", b / "bin/veltrane-desktop");
    ASSERT_EQ(::mkfifo((b / "bin/veltrane-runtime").c_str(), 0755), 0);
    for (const char* s : kSizes)
      fs::copy_file(std::string(VTR_BUILD_DIR) + "/desktop/pages/icons/" + s + ".png",
                    b / "desktop/pages/icons" / (std::string(s) + ".png"));
  }

  // The staging folder the killed install left.
  fs::path kill_while_copying() {
    std::vector<std::string> args = {"-s", "-C", VTR_SOURCE_DIR, "install", "PREFIX=" + prefix_.string(),
                                     "FROM=" + stalled_.string()};
    auto cmd = user_command("make", args);
    cmd.new_session().set_stdout(vtr::process::Stdio::null).set_stderr(vtr::process::Stdio::null);
    auto child = vtr::process::spawn(cmd);
    EXPECT_TRUE(child) << child.error();
    if (!child) return {};
    const auto size = fs::file_size(stalled_ / "bin/veltrane-desktop");
    fs::path staging;
    const bool copying = vtr::test::wait_until(
        [&] {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(prefix_ / "lib", ec)) {
            const std::string name = e.path().filename();
            if (name.size() == 23 && name.starts_with(".quorlin-install-") && !e.is_symlink() &&
                fs::file_size(e.path() / "veltrane-desktop", ec) == size && !ec) {
              staging = e.path();
              return true;
            }
          }
          return false;
        },
        60s);
    EXPECT_TRUE(copying) << "the install never began to copy";
    EXPECT_TRUE(child->signal_group(SIGKILL));
    (void)child->wait();
    return staging;
  }

  const fs::path stalled_ = dir_ / "stalled";
};

TEST_F(KilledInstall, ItsStagingGoesWithTheNextUninstallAndTheNextInstallAndNothingElseDoes) {
  // Neighbours by the name alone: a folder of the user's and a link to one.
  put(prefix_ / "lib/.quorlin-install-mine/notes", "mine\n");
  put(dir_ / "elsewhere/notes", "elsewhere\n");
  fs::create_directory_symlink(dir_ / "elsewhere", prefix_ / "lib/.quorlin-install-link");
  const std::string before = tree_digest(prefix_);
  const std::string elsewhere = tree_digest(dir_ / "elsewhere");

  for (const std::string then : {"uninstall", "install"}) {
    const fs::path staging = kill_while_copying();
    ASSERT_FALSE(staging.empty());
    ASSERT_TRUE(fs::is_directory(staging)) << then;
    if (then == "uninstall") {
      auto ran = uninstall();
      EXPECT_TRUE(ran.status.success()) << ran.err;
    } else {
      install();
      EXPECT_TRUE(fs::is_regular_file(prefix_ / "lib/quorlin/binaries/veltrane-runtime"));
      EXPECT_FALSE(present(staging)) << "after the install";
      EXPECT_TRUE(uninstall().status.success());
    }
    EXPECT_FALSE(present(staging)) << then;
    EXPECT_EQ(tree_digest(prefix_), before) << then;
    EXPECT_EQ(tree_digest(dir_ / "elsewhere"), elsewhere) << then;
  }
}

// The record names the staging folder, but what now bears its name is not that folder.
TEST_F(KilledInstall, WhatBearsTheStagingNameAndIsNotThatFolderIsLeftAsItIs) {
  const struct {
    const char* name;
    bool link;
  } cases[] = {{"a folder of the user's renamed to it", false}, {"a link to the staging folder moved away", true}};
  for (const auto& c : cases) {
    const fs::path staging = kill_while_copying();
    ASSERT_FALSE(staging.empty());
    const fs::path moved = dir_ / "moved";
    fs::remove_all(moved);
    fs::rename(staging, moved);
    if (c.link) {
      fs::create_directory_symlink(moved, staging);
    } else {
      put(dir_ / "mine/notes", "mine\n");
      fs::rename(dir_ / "mine", staging);
    }
    const std::string there = tree_digest(moved) + tree_digest(staging);
    auto ran = uninstall();
    EXPECT_FALSE(ran.status.success()) << c.name;
    EXPECT_NE(ran.err.find("uninstall: left " + staging.string() + ": it is not the staging folder that install made\n"),
              std::string::npos)
        << c.name << ": " << ran.err;
    EXPECT_TRUE(present(staging)) << c.name;
    EXPECT_EQ(tree_digest(moved) + tree_digest(staging), there) << c.name;
    // What the install had written besides is gone, and so is its record.
    EXPECT_FALSE(present(record())) << c.name;
    fs::remove_all(staging);
  }
}

// The default for quorlin: links that uninstall gives back: the launcher the install replaced,
// when the user's data folders hold it, and no name the record alone supplies.
TEST_F(InstallScripts, TheEarlierLinkHandlerComesBackOnlyWhenItsLauncherIsInTheDataFolders) {
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n";
  put(prefix_ / "share/applications/other.desktop", entry);
  put(prefix_ / "share/applications/vendor/tool.desktop", entry);
  put(prefix_ / "share/outside.desktop", entry);
  const struct {
    const char* name;
    std::string earlier;   // the user's default before the install
    std::string recorded;  // what the record says it was instead, when not empty
  } cases[] = {
      {"a launcher of the data folders", "other.desktop", ""},
      {"a launcher in a vendor's subfolder", "vendor-tool.desktop", ""},
      {"a record naming a launcher that exists nowhere", "", "ghost.desktop"},
      {"a record naming a path to a launcher", "", "../outside.desktop"},
      {"a record naming the launcher that uninstall takes away", "", "quorlin.desktop"},
  };
  for (const auto& c : cases) {
    fs::remove(mimeapps());
    if (!c.earlier.empty()) {
      auto set = vtr::process::run_capture(user_command("xdg-mime", {"default", c.earlier, "x-scheme-handler/quorlin"}));
      ASSERT_TRUE(set && set->status.success()) << c.name;
    }
    const std::string before = present(mimeapps()) ? vtr::test::read_file(mimeapps()) : "(none)";
    install();
    EXPECT_EQ(handler(), "quorlin.desktop\n") << c.name;
    if (!c.recorded.empty()) {
      auto lines = record_lines();
      for (auto& line : lines)
        if (line.starts_with("mimeapps\t")) line = line.substr(0, line.rfind('\t') + 1) + c.recorded;
      std::string text;
      for (const auto& line : lines) text += line + "\n";
      put(record(), text);
    }
    auto ran = uninstall();
    EXPECT_TRUE(ran.status.success()) << c.name << ": " << ran.err;
    EXPECT_EQ(handler(), c.earlier.empty() ? "" : c.earlier + "\n") << c.name;
    EXPECT_EQ(present(mimeapps()) ? vtr::test::read_file(mimeapps()) : "(none)", before) << c.name;
  }
}

// On a fresh copy of the sources (no build tree): a prefix that the install would refuse is
// refused by `make install` within seconds, before anything is built or installed.
TEST_F(InstallScripts, MakeInstallRefusesAPrefixBeforeItBuildsAnything) {
  const fs::path fresh = dir_ / "fresh";
  fs::create_directories(fresh);
  auto copied = vtr::process::run_capture(vtr::process::Command(
      "/bin/sh", {"-c", "git -C \"$1\" ls-files -z | (cd \"$1\" && tar --null -T - -cf -) | tar -xf - -C \"$2\"", "sh",
                  VTR_SOURCE_DIR, fresh.string()}));
  ASSERT_TRUE(copied) << copied.error();
  if (!copied->status.success() || !fs::exists(fresh / "Makefile"))
    GTEST_SKIP() << "the sources are no git checkout: " << copied->err;

  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dir_ / "leaky");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "leaky/share");
  put(dir_ / "taken/lib/quorlin/veltrane-desktop", "someone else's\n");
  const std::string sources = tree_digest(fresh);
  const std::string around = tree_digest(dir_ / "elsewhere") + tree_digest(dir_ / "leaky") + tree_digest(dir_ / "taken");
  const struct {
    std::string prefix, says;
  } cases[] = {
      {"new/a b", "holds a space or one of"},
      {"leaky", "leads outside"},
      {"taken", "/taken/lib/quorlin exists but was not installed here"},
  };
  for (const auto& c : cases) {
    const auto ran = try_make({"install", "PREFIX=" + (dir_ / c.prefix).string()}, fresh, 30s);
    EXPECT_FALSE(ran.timed_out) << c.prefix << ": still running after 30 s";
    EXPECT_FALSE(ran.status.success()) << c.prefix;
    EXPECT_EQ(ran.err.rfind("install: ", 0), 0u) << c.prefix << ": " << ran.err;
    EXPECT_NE(ran.err.find(c.says), std::string::npos) << c.prefix << ": " << ran.err;
    EXPECT_EQ(ran.out, "") << c.prefix;
    EXPECT_EQ(tree_digest(fresh), sources) << c.prefix;
  }
  EXPECT_FALSE(present(dir_ / "new"));
  EXPECT_EQ(tree_digest(dir_ / "elsewhere") + tree_digest(dir_ / "leaky") + tree_digest(dir_ / "taken"), around);
}

}  // namespace
