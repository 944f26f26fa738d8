// The macOS forms: the accessibility trust query and the system's own tools.
#include <ApplicationServices/ApplicationServices.h>

#include <algorithm>
#include <thread>

#include "common/process/process.hpp"
#include "common/text/text.hpp"
#include "platform/macos/macos.hpp"

namespace vtr::macos {
namespace {

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// folder.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A run cut off at the limit is turned into an error here, so a caller that gets a Captured may
// read its status as the tool's own ending. Null stdin keeps a tool from waiting on our terminal.
vtr::Result<process::Captured> run_bounded(process::Command cmd, std::chrono::milliseconds limit = kToolLimit) {
  cmd.set_stdin(process::Stdio::null);
  auto got = process::run_capture(cmd, process::CaptureOptions{limit, std::chrono::milliseconds(20)});
  if (!got) return vtr::err(got.error());
  if (got->timed_out) return vtr::err(cmd.program() + " did not finish in time");
  return got;
}

}  // namespace

bool process_trusted() { return AXIsProcessTrusted(); }

bool automation_allowed(const std::string& app) {
  std::string script = "tell application \"" + app + "\" to get name\nreturn \"ok\"";
  auto got = run_bounded(process::Command("/usr/bin/osascript", {"-e", script}));
  if (!got) return false;
  if (got->status.success()) return true;
  // Only a failed script gets this far. Its error text still counts as allowed when it says that
  // the application isn't running; ascii_lower leaves the bytes of the curly apostrophe alone,
  // hence the two spellings.
  std::string err = text::ascii_lower(text::lossy_utf8(got->err));
  return err.find("isn\u2019t running") != std::string::npos || err.find("isn't running") != std::string::npos ||
         err.find("-600") != std::string::npos;
}

void prompt_system_events() {
  (void)run_bounded(process::Command("/usr/bin/osascript",
                                     {"-e", "tell application \"System Events\" to get name of first process"}));
}

bool open_settings_url(const std::string& url) {
  auto got = run_bounded(process::Command("/usr/bin/open", {url}));
  return got && got->status.success();
}

std::optional<fs::path> find_app(const std::string& name) {
  for (const fs::path& dir : {fs::path("/Applications"), home_or_root() / "Applications"})
    if (is_dir(dir / (name + ".app"))) return dir / (name + ".app");
  // The two probes above see only bundles lying directly in the folders; Spotlight also finds one
  // deeper down, such as /Applications/Tools/Foo.app.
  process::Command cmd("/usr/bin/mdfind", {"-onlyin", "/Applications", "-onlyin",
                                           (home_or_root() / "Applications").string(),
                                           "kMDItemFSName == '" + name + ".app'"});
  cmd.set_stderr(process::Stdio::null);
  auto got = run_bounded(std::move(cmd), std::chrono::milliseconds(400));
  if (!got || got->out.empty()) return std::nullopt;
  std::string out = text::lossy_utf8(got->out);
  // Only the first hit is used. Without a newline find gives npos and substr keeps the whole text;
  // "/Applications/Tools/Foo.app\nrest" is cut to the path before the newline.
  std::string first = out.substr(0, out.find('\n'));
  if (!first.empty() && first.back() == '\r') first.pop_back();
  fs::path found(std::string(text::trim_unicode(first)));
  // The index can still list a bundle that has since been deleted, so the answer is checked on
  // disk.
  if (found.empty() || !is_dir(found)) return std::nullopt;
  return found;
}

// `open -a` takes a bundle path as well as a name, so an answer of find_app can be passed on as it
// is. A nonzero exit is a value here, not an error.
vtr::Result<int> open_app(const std::string& app_or_name) {
  auto got = run_bounded(process::Command("/usr/bin/open", {"-a", app_or_name}));
  if (!got) return vtr::err(got.error());
  return got->status.code_or_negative_signal();
}

vtr::Result<int> open_app_on(const std::string& app_or_name, const std::string& path) {
  auto got = run_bounded(process::Command("/usr/bin/open", {"-a", app_or_name, path}));
  if (!got) return vtr::err(got.error());
  return got->status.code_or_negative_signal();
}

std::vector<fs::path> docker_app_candidates() {
  return {"/Applications/Docker.app", home_or_root() / "Applications" / "Docker.app"};
}

fs::path docker_install_target() { return "/Applications/Docker.app"; }

std::string docker_installer_name() { return "Docker.dmg"; }

vtr::Result<int> start_docker_app(const fs::path& app) { return open_app(app.string()); }

namespace {
// The check and the install both derive the folder from the image path, which is all that links
// them: /d/Docker.dmg is mounted on /d/docker-mount.
fs::path mount_folder(const fs::path& image) { return image.parent_path() / "docker-mount"; }
void detach(const fs::path& mount) { (void)run_bounded(process::Command("/usr/bin/hdiutil", {"detach", mount.string()})); }
}  // namespace

InstallerCheck check_docker_installer(const fs::path& image) {
  const fs::path mount = mount_folder(image);
  // A mount left by an earlier run has to go first, or remove_all would descend into the mounted
  // volume. With nothing mounted the detach fails and that is ignored.
  detach(mount);
  std::error_code ec;
  fs::remove_all(mount, ec);
  fs::create_directories(mount, ec);
  // create_directories resets ec, so this tests only whether the folder could be made, not whether
  // the removal worked.
  if (ec) return InstallerCheck::unreadable;
  process::Command attach("/usr/bin/hdiutil",
                          {"attach", "-nobrowse", "-readonly", "-mountpoint", mount.string(), image.string()});
  attach.set_stdin(process::Stdio::null);
  auto got = process::run_capture(attach);
  if (!got || !got->status.success()) return InstallerCheck::unreadable;
  if (!is_dir(mount / "Docker.app")) {
    detach(mount);
    return InstallerCheck::no_app;
  }
  // The image stays attached on this path, because install_docker_app copies from the mount and
  // does not attach anything itself.
  return InstallerCheck::ok;
}

vtr::Result<int> install_docker_app(const fs::path& image) {
  const fs::path mount = mount_folder(image), target = docker_install_target();
  std::error_code ec;
  // `cp -R` into an existing folder would put the new bundle inside the old one, as
  // Docker.app/Docker.app, so the target must be gone before the copy.
  fs::remove_all(target, ec);
  process::Command copy("/bin/cp", {"-R", (mount / "Docker.app").string(), target.string()});
  copy.set_stdin(process::Stdio::null);
  // Goes round run_bounded: its default limit of five seconds would cut off a large copy.
  auto got = process::run_capture(copy);
  if (!got) return vtr::err(got.error());
  detach(mount);
  return got->status.code_or_negative_signal();
}

}  // namespace vtr::macos
