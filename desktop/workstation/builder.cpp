/*
 * Installs and removes the local builder in a Python environment of its own under the data folder.
 * install_local_builder first accepts a command that is already there, then picks an interpreter,
 * replaces an unfit environment, creates a new one if needed and runs its pip twice. The steps run
 * as child processes that are waited for, and their captured output becomes the error text through
 * explain_pip_failure and tail_output. What carries over between runs is on disk: the environment
 * and the consent record, which is written last.
 */
#include "desktop/workstation/builder.hpp"

#include <algorithm>
#include <vector>

#include "common/files/files.hpp"
#include "common/text/text.hpp"
#include "desktop/workstation/files.hpp"
#include "platform/macos/macos.hpp"

namespace vtr::workstation::install {
namespace {

std::string text_of(const std::string& bytes) { return text::lossy_utf8(bytes); }

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

InstallResult result(bool already, const fs::path& path, const char* message) {
  return InstallResult{true, already, path_text(path), message};
}

vtr::Result<process::Captured> run(const process::Command& cmd) { return process::run_capture(cmd); }

}  // namespace

fs::path venv_dir() { return data_dir() / "zuviri-venv"; }

process::Command command_with_path(const fs::path& program, const SearchPath& search) {
  process::Command cmd(program.string());
  // With no input to read, a child such as pip cannot sit waiting for an answer.
  cmd.set_stdin(process::Stdio::null);
  if (search && !search->empty()) cmd.set_env("PATH", *search);
  return cmd;
}

// Asks the interpreter itself, since a file name like python3 does not tell the version. Printing
// 3.12 gives {3,12}; a failed start, a failing exit or text that is not two numbers gives nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> python_minor(const fs::path& interpreter) {
  process::Command cmd(interpreter.string(),
                       {"-c", "import sys; print(f'{sys.version_info.major}.{sys.version_info.minor}')"});
  cmd.set_stdin(process::Stdio::null);
  auto out = run(cmd);
  if (!out || !out->status.success()) return std::nullopt;
  const std::string said = text_of(out->out);
  std::string_view all = text::trim_unicode(said);
  std::string_view line = text::trim_unicode(all.substr(0, all.find('\n')));
  std::vector<std::string_view> pieces;
  for (std::size_t pos = 0;;) {
    std::size_t dot = line.find('.', pos);
    pieces.push_back(line.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (pieces.size() < 2) return std::nullopt;
  auto number = [](std::string_view p) -> std::optional<std::uint32_t> {
    // Ten digits at most keep v far below the 64-bit limit, so the sum cannot wrap before the
    // 32-bit check below.
    if (p.empty() || p.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
  auto major = number(pieces[0]), minor = number(pieces[1]);
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

namespace {
// Takes 3.11 to 3.13; {3,14}, {3,9} and an interpreter that gave no version are all refused.
bool accepted(const std::optional<std::pair<std::uint32_t, std::uint32_t>>& v) {
  return v && v->first == 3 && v->second >= 11 && v->second <= 13;
}
}  // namespace

bool venv_python_ok(const fs::path& venv) { return accepted(python_minor(venv / "bin" / "python")); }

// Gathers candidates in order of preference and returns the first whose reported version is
// accepted. Those on the search path come before the fixed places, so a python3.11 found there
// wins over a Homebrew python3.13. A path listed twice is only asked twice.
vtr::Result<fs::path> pick_python(const SearchPath& search) {
  std::vector<fs::path> candidates;
  std::optional<std::string_view> list;
  if (search) list = *search;
  for (const char* name : {"python3.13", "python3.12", "python3.11", "python3"})
    if (auto found = process::which_in_path(name, list)) candidates.emplace_back(*found);
  for (const char* fixed :
       {"/opt/homebrew/bin/python3.13", "/opt/homebrew/bin/python3.12", "/opt/homebrew/bin/python3.11",
        "/opt/homebrew/bin/python3", "/usr/local/bin/python3.13", "/usr/local/bin/python3.12",
        "/usr/local/bin/python3.11", "/usr/local/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/3.13/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/3.12/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/3.11/bin/python3", "/opt/anaconda3/bin/python3",
        "/opt/anaconda3/bin/python"})
    if (fs::path p = macos::place(fixed); is_file(p)) candidates.push_back(p);
  for (const auto& c : candidates)
    if (accepted(python_minor(c))) return c;
  return vtr::err(std::string(
      "Quorlin Computer Use needs Python 3.11, 3.12, or 3.13. This Mac’s system Python is too old, and the app "
      "could not see a newer one. Install Python 3.12 from python.org or run `brew install python@3.12`, then "
      "click Install again."));
}

vtr::Status stamp_consent(const std::string& how) {
  const fs::path dir = data_dir();
  if (auto made = files::create_private_dirs(dir); !made) return made;
  // The word in how goes into the JSON unescaped, so it must hold no quote, backslash or control
  // character; the callers here pass fixed words.
  return files::write_file_replacing(dir / "local_builder_consent.json",
                                     "{\"adapter\":\"zuviri\",\"how\":\"" + how + "\",\"consented\":true}\n");
}

std::string tail_output(const process::Captured& out) {
  std::string all = text_of(out.err);
  // Standard output counts only when the error stream is blank.
  if (text::trim_unicode(all).empty()) all += text_of(out.out);
  std::string_view t = text::trim_unicode(all);
  if (t.empty()) return "No error text from the installer.";
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    std::size_t lf = t.find('\n', pos);
    std::string_view line = t.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    // Drops the carriage return of a CRLF ending; the last line needs none of this, being trimmed
    // already.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  std::string joined;
  const std::size_t first = lines.size() > 8 ? lines.size() - 8 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) joined += ' ';
    joined += lines[i];
  }
  // The cut takes from the front, so the end of the message survives.
  if (text::utf8_length(joined) > 280) joined = text::utf8_tail(joined, 280);
  return joined;
}

// The first match decides: a Python version mismatch, then a missing build, then network trouble,
// and otherwise the tail of the output. The first two look for exact wording, the network words
// for any case.
std::string explain_pip_failure(const std::string& context, const process::Captured& out) {
  const std::string combined = text_of(out.err) + text_of(out.out);
  if (contains(combined, "No matching distribution") || contains(combined, "Requires-Python") ||
      contains(combined, "Ignored the following versions that require a different python"))
    return "Quorlin Computer Use needs Python 3.11, 3.12, or 3.13. The installer was using an older Python. Click "
           "Install again — this build looks for Homebrew Python first.";
  if (contains(combined, "Could not find a version"))
    return context + ". The package index had no matching build. " + tail_output(out);
  const std::string lower = text::ascii_lower(combined);
  for (const char* word : {"network", "connection", "timed out", "temporary failure in name resolution",
                           "failed to establish", "max retries exceeded"})
    if (contains(lower, word)) return context + ". Check the internet and try again.";
  return context + ". " + tail_output(out);
}

vtr::Result<InstallResult> install_local_builder(const SearchPath& search, const Progress& progress) {
  std::optional<std::string_view> list;
  if (search) list = *search;
  // A command found on the search path is used as it is: no environment is made, only the consent
  // is recorded.
  if (auto found = process::which_in_path("zuviri", list)) {
    if (auto s = stamp_consent("already-on-path"); !s) return vtr::err(s.error());
    return result(true, *found, kAlreadyMessage);
  }
  // Comes before anything is deleted, so without a fit interpreter an old environment stays in
  // place.
  auto python = pick_python(search);
  if (!python) return vtr::err(python.error());

  const fs::path venv = venv_dir(), bin = zuviri_bin_path();
  const bool venv_ok = venv_python_ok(venv);
  // Both are needed, as the command file can outlast the interpreter it runs on.
  if (is_file(bin) && venv_ok) {
    if (auto s = stamp_consent("already-in-venv"); !s) return vtr::err(s.error());
    return result(true, bin, kAlreadyMessage);
  }
  std::error_code ec;
  // exists follows links and reports a dangling one as absent; is_symlink catches it, so that it
  // cannot block the new folder. remove_all then deletes a link, not its target.
  if (!venv_ok && (fs::exists(venv, ec) || fs::is_symlink(venv, ec))) {
    progress("Replacing an old Python environment (3.11+ is required)…");
    fs::remove_all(venv, ec);
    if (ec) return vtr::err("Could not reset the install folder: " + text::os_error_text(ec.value()));
  }
  if (auto made = files::create_private_dirs(data_dir()); !made) return vtr::err(made.error());

  // A fit environment that lacks only the command is kept, and a run that stopped during the
  // download resumes at the pip steps.
  if (!is_file(venv / "bin" / "python")) {
    progress("Creating a local Python environment…");
    auto cmd = command_with_path(*python, search);
    cmd.args({"-m", "venv", venv.string()});
    auto made = run(cmd);
    if (!made) return vtr::err("Could not create a Python environment: " + made.error());
    if (!made->status.success())
      return vtr::err("Could not create a Python environment for Quorlin Computer Use. " + tail_output(*made));
  }

  // The environment's own pip installs into that environment and leaves the chosen Python's
  // packages alone.
  const fs::path pip = venv / "bin" / "pip";
  progress("Preparing the installer…");
  auto update = command_with_path(pip, search);
  update.args({"install", "-U", "pip", "--disable-pip-version-check"});
  auto updated = run(update);
  // No result means pip could not be run; a failing exit is handled next, where there is output to
  // explain.
  if (!updated) return vtr::err(updated.error());
  if (!updated->status.success()) return vtr::err(explain_pip_failure("Could not update pip", *updated));

  progress("Downloading Quorlin Computer Use. This can take a minute — the app stays usable.");
  auto get = command_with_path(pip, search);
  get.args({"install", "zuviri-agent[acp]", "--disable-pip-version-check"});
  auto got = run(get);
  if (!got) return vtr::err("Could not download Quorlin Computer Use: " + got.error());
  if (!got->status.success()) return vtr::err(explain_pip_failure("Could not install Quorlin Computer Use", *got));

  // A successful pip exit does not prove that the command file exists, so this is checked before
  // consent is recorded.
  if (!is_file(bin)) return vtr::err(std::string("Quorlin Computer Use installed but its command was not created."));
  if (auto s = stamp_consent("installed"); !s) return vtr::err(s.error());
  return result(false, bin, kInstalledMessage);
}

// Removes only what the installer made: a command found elsewhere on the search path stays. With
// no environment present it still succeeds.
vtr::Result<InstallResult> uninstall_local_builder() {
  const fs::path venv = venv_dir();
  std::error_code ec;
  if (fs::exists(venv, ec) || fs::is_symlink(venv, ec)) {
    fs::remove_all(venv, ec);
    if (ec) return vtr::err("Could not remove Quorlin Computer Use: " + text::os_error_text(ec.value()));
  }
  // The record goes after the environment, so a failed removal keeps it; an error in deleting the
  // record does not fail the uninstall.
  std::error_code ignored;
  fs::remove(data_dir() / "local_builder_consent.json", ignored);
  return result(false, zuviri_bin_path(), kRemovedMessage);
}

}  // namespace vtr::workstation::install
