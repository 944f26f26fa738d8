/*
 * Opens an editor on a session's folder and lists the agents found on this machine.
 * open_coding_ide() picks a row of a fixed table by provider name and hands its apps and tools to
 * open_gui_ide(), which tries them in order until one takes the folder. Providers without a row
 * have their own branches after the table. Program lookups use the shell PATH when it is known,
 * through path_view().
 */
#include "desktop/runtime/ide.hpp"

#include <cerrno>
#include <filesystem>

#include "common/process/process.hpp"
#include "common/text/text.hpp"
#include "desktop/supervisor/supervisor.hpp"
#include "desktop/workstation/install.hpp"
#include "desktop/workstation/tools.hpp"
#include "platform/macos/macos.hpp"

namespace vtr::sessions {
namespace {

namespace fs = std::filesystem;

std::optional<std::string_view> path_view(const std::optional<std::string>& shell_path) {
  if (shell_path) return std::string_view(*shell_path);
  return std::nullopt;
}

// One provider's choices: the apps and then the command-line tools to try, in order of preference,
// and the text shown on success.
struct Provider {
  const char* name;
  std::vector<std::string> apps;
  std::vector<std::string> tools;
  const char* message;
};

const std::vector<Provider>& gui_providers() {
  static const std::vector<Provider> table = {
      {"claude",
       {"Cursor", "Visual Studio Code"},
       {"cursor", "code"},
       "Opened the IDE. Claude Code --ide will attach this session to that window."},
      {"codex",
       {"Cursor", "Visual Studio Code"},
       {"cursor", "code"},
       "Opened the IDE on this venture. Codex is writing into that folder."},
      {"cursor", {"Cursor"}, {"cursor"}, "Opened Cursor on this venture. The ACP session is editing that window."},
  };
  return table;
}

}  // namespace

vtr::Status open_gui_ide(const std::vector<std::string>& apps, const std::vector<std::string>& tools,
                         const std::string& folder, const std::optional<std::string>& shell_path,
                         const RevealFn& reveal) {
  for (const auto& app : apps) {
    auto found = macos::find_app(app);
    if (!found) continue;
    auto code = macos::open_app_on(found->string(), folder);
    // A failed open call ends the search at once; a nonzero code only moves on to the next app.
    if (!code) return vtr::err(code.error());
    if (*code == 0) return {};
  }
  for (const auto& tool : tools) {
    auto found = supervisor::which_in_path(tool, path_view(shell_path));
    if (!found) continue;
    // The tool is waited for, so this call lasts until it exits. A nonzero exit tries the next
    // tool, while a failed start or wait returns without revealing the folder.
    auto child = process::spawn(process::Command(found->string(), {folder}));
    if (!child) return vtr::err(child.error());
    auto status = child->wait();
    if (!status) return vtr::err(status.error());
    if (status->success()) return {};
  }
  if (reveal) reveal(folder);
  return vtr::err(std::string(kNoIdeText));
}

vtr::Result<std::string> open_coding_ide(const std::string& provider, const std::string& folder,
                                         const std::optional<std::string>& shell_path, const RevealFn& reveal) {
  std::error_code ec;
  // Made before the provider is checked, so an unknown name still leaves the folder behind. An
  // existing folder is no error.
  fs::create_directories(folder, ec);
  if (ec) return vtr::err(text::os_error_text(ec.value()));
  // Trimmed and lowered first, so " Cursor " finds the row named cursor.
  const std::string name = text::ascii_lower(text::trim_unicode(provider));
  for (const auto& p : gui_providers()) {
    if (name != p.name) continue;
    if (auto opened = open_gui_ide(p.apps, p.tools, folder, shell_path, reveal); !opened)
      return vtr::err(opened.error());
    return std::string(p.message);
  }
  if (name == "opencode") {
    auto found = supervisor::which_in_path("opencode", path_view(shell_path));
    if (!found) return vtr::err(std::string("opencode is not on PATH"));
    // The web server is handed off and not waited for, with null streams so that it does not use
    // ours.
    process::Command cmd(found->string(), {"web"});
    cmd.cwd(folder)
        .set_stdin(process::Stdio::null)
        .set_stdout(process::Stdio::null)
        .set_stderr(process::Stdio::null);
    auto child = process::spawn(cmd);
    if (!child) return vtr::err("opencode web: " + child.error());
    process::detach(std::move(*child));
    return std::string("Opened the OpenCode web IDE on this venture. ACP is the live session.");
  }
  if (name == "zuviri") return std::string("Quorlin Computer Use runs in this pane. There is no separate IDE to open.");
  return vtr::err("unsupported provider: " + name);
}

nlohmann::ordered_json to_json(const std::vector<LocalCli>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : list) {
    nlohmann::ordered_json j;
    j["name"] = c.name;
    j["bin"] = c.bin;
    j["path"] = c.path;
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<LocalCli> list_local_clis(const std::optional<std::string>& shell_path) {
  std::vector<LocalCli> out;
  std::optional<fs::path> agent = supervisor::which_in_path("zuviri", path_view(shell_path));
  // Without a hit on PATH, the installer's own location counts if a regular file is there.
  if (!agent) {
    fs::path venv = workstation::install::zuviri_bin_path();
    std::error_code ec;
    if (fs::is_regular_file(venv, ec)) agent = venv;
  }
  if (agent) out.push_back({"zuviri", "zuviri", text::lossy_utf8(agent->native())});
  for (const auto& tool : workstation::tools::list_local_tools(shell_path)) {
    // zuviri was settled above, so a second entry from the tool list is skipped.
    if (tool.name == "zuviri" || !tool.cli_path || !tool.installed) continue;
    std::string file = tool.cli_path->filename().native();
    // The file name of the path, so /opt/bin/foo gives foo; the tool's name stands in when that is
    // empty or not UTF-8, as JSON text must be.
    std::string bin = file.empty() || !text::is_valid_utf8(file) ? tool.name : file;
    out.push_back({tool.name, bin, text::lossy_utf8(tool.cli_path->native())});
  }
  return out;
}

}  // namespace vtr::sessions
