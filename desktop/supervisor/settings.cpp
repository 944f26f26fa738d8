/*
 * Works out where the supervisor runs from and what it hands to its children. Most decisions start
 * from a ProcessContext, a snapshot of executable, environment and home, so the same context and
 * disk contents lead to the same choice. The checkout lookup feeds the settings, the run mode and
 * the choice of runtime program; the settings then yield the hosted addresses. Failed lookups
 * mostly fall back to a default instead of raising an error. One lookup also changes the disk:
 * conventional_data_dir may rename an older folder.
 */
#include "desktop/supervisor/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "build/origins.hpp"
#include "common/crypto/crypto.hpp"
#include "common/process/process.hpp"
#include "common/text/text.hpp"
#include "platform/macos/macos.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vtr::supervisor {

namespace {

// As in the two helpers below, the error_code overload turns a failed lookup, such as a denied
// folder, into false instead of an exception.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Presence decides, not content: if a is set to an empty string, b is not consulted, and the
// callers end up with the built-in origin.
std::optional<std::string> first_present(const Settings& s, const char* a, const char* b) {
  if (auto it = s.find(a); it != s.end()) return it->second;
  if (auto it = s.find(b); it != s.end()) return it->second;
  return std::nullopt;
}

bool setting_is(const Settings& s, const char* key, std::string_view value) {
  auto it = s.find(key);
  return it != s.end() && text::equals_ignore_ascii_case(it->second, value);
}

std::string build_origin(const char* test_override, std::string_view built_in) {
#ifdef VELTRANE_TEST_HOOKS
  if (const char* v = std::getenv(test_override); v != nullptr && *v != '\0') return v;
#else
  (void)test_override;
#endif
  return std::string(built_in);
}

std::optional<fs::path> exe_folder(const ProcessContext& ctx) {
  if (!ctx.executable || !ctx.executable->has_parent_path()) return std::nullopt;
  return ctx.executable->parent_path();
}

bool begins_with_shebang(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;  // unreadable counts as a program
  char head[2] = {0, 0};
  in.read(head, 2);
  return in.gcount() == 2 && head[0] == '#' && head[1] == '!';
}

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

}  // namespace

// With a duplicated name, the first entry in the process's order wins.
std::optional<std::string> ProcessContext::env(std::string_view name) const {
  for (const auto& [k, v] : environment)
    if (k == name) return v;
  return std::nullopt;
}

std::optional<std::string> ProcessContext::env_text(std::string_view name) const {
  auto v = env(name);
  if (v && !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

ProcessContext ProcessContext::current() {
  ProcessContext ctx;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) ctx.executable = exe;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    // The search starts at index 1, so a leading "=" stays in the name: "=A=b" gives name "=A" and
    // value "b". Entries with no further "=" are skipped.
    auto eq = kv.find('=', 1);
    if (eq == std::string_view::npos) continue;
    ctx.environment.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  if (auto home = ctx.env("HOME"); home && !home->empty()) {
    ctx.home = *home;
  } else {
    // Used when HOME is unset or empty. The strings of pw point into buf, so the folder is copied
    // into ctx while buf is still alive; if the lookup fails, home stays unset.
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::string buf(16384, '\0');
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
      ctx.home = found->pw_dir;
  }
  return ctx;
}

std::string hosted_console_origin() {
  return build_origin("VELTRANE_TEST_CONSOLE_ORIGIN", build::kConsoleOrigin);
}
std::string hosted_console_staging_origin() {
  return build_origin("VELTRANE_TEST_CONSOLE_STAGING_ORIGIN", build::kConsoleStagingOrigin);
}
std::string hosted_gateway_origin() {
  return build_origin("VELTRANE_TEST_GATEWAY_ORIGIN", build::kGatewayOrigin);
}

bool runs_from_bundle(const ProcessContext& ctx) {
  auto folder = exe_folder(ctx);
  if (!folder) return false;
  // An installed program folder holds the bridge runtime beside the program.
  if (is_file(*folder / "binaries" / "veltrane-runtime")) return true;
  // For "/Applications/X.app/Contents/MacOS/x" the folder is ".../Contents/MacOS", and two parents
  // up is "X.app".
  fs::path bundle = folder->parent_path().parent_path();
  return !bundle.empty() && bundle.extension() == ".app" && bundle.filename() != ".app";
}

Settings parse_dotenv(std::string_view text) {
  Settings out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // After the last line pos becomes size + 1, which ends the loop. Text ending in a line feed
    // gives one more, empty line, which is skipped below.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_unicode(line);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = text::trim_unicode(line.substr(0, eq));
    if (key.empty()) continue;
    // Only the first "=" splits, so "A=b=c" gives "b=c". Comments count only at the start of a
    // line: "A=1 # x" gives the value "1 # x".
    std::string_view value = text::trim_unicode(line.substr(eq + 1));
    value = text::trim_chars(value, "\"");
    value = text::trim_chars(value, "'");
    // A key that appears twice keeps its last value.
    out[std::string(key)] = std::string(value);
  }
  return out;
}

Settings load_settings(const ProcessContext& ctx, const fs::path& repo_root) {
  if (runs_from_bundle(ctx)) {
    return Settings{{"QUORLIN_MODE", "hosted"},
                    {"GATEWAY_URL", hosted_gateway_origin()},
                    {"CONSOLE_ORIGIN", hosted_console_origin()}};
  }
  // No checkout was found from the program's location: a `.env` in whatever folder the
  // program was started from must not choose its gateway.
  if (repo_root == fs::path(".")) return {};
  std::ifstream in(repo_root / ".env", std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  // A read error discards what was read so far, so settings never come from a file cut short by
  // it.
  if (in.bad()) return {};
  std::string content = buf.str();
  if (!text::is_valid_utf8(content)) return {};
  return parse_dotenv(content);
}

// The order of the tests is the precedence. Either key saying "local" beats the other saying
// "hosted", and both come before VELTRANE_HOSTED. That key can only switch hosted on: "false"
// decides nothing and leaves the answer to the checkout test, where no checkout means hosted.
bool hosted_from(const Settings& s, const fs::path& repo_root) {
  if (setting_is(s, "QUORLIN_DESKTOP_MODE", "local")) return false;
  if (setting_is(s, "QUORLIN_MODE", "local")) return false;
  if (setting_is(s, "QUORLIN_MODE", "hosted")) return true;
  if (setting_is(s, "QUORLIN_DESKTOP_MODE", "hosted")) return true;
  if (auto it = s.find("VELTRANE_HOSTED");
      it != s.end() && (text::equals_ignore_ascii_case(it->second, "true") || it->second == "1"))
    return true;
  return !looks_like_repo(repo_root);
}

std::string hosted_console_url(const Settings& s) {
  auto v = first_present(s, "PUBLIC_PORTAL_URL", "CONSOLE_ORIGIN");
  // A value made only of slashes becomes empty here and so also gives the built-in origin.
  std::string out = v ? strip_trailing_slashes(*v) : std::string();
  return out.empty() ? hosted_console_origin() : out;
}

std::string hosted_gateway_url(const Settings& s) {
  auto v = first_present(s, "VELTRANE_PUBLIC_URL", "GATEWAY_URL");
  std::string out = v ? strip_trailing_slashes(*v) : std::string();
  // A value containing the loopback address, as a local checkout may have, is replaced by the
  // built-in origin; hosted_gateway_from keeps it.
  if (out.empty() || out.find("127.0.0.1") != std::string::npos) return hosted_gateway_origin();
  return out;
}

std::string hosted_gateway_from(const Settings& s) {
  auto v = first_present(s, "VELTRANE_PUBLIC_URL", "GATEWAY_URL");
  // White space is trimmed before the slashes, because a trailing space would otherwise hide the
  // slash in front of it.
  std::string out = v ? strip_trailing_slashes(std::string(text::trim_unicode(*v))) : std::string();
  return out.empty() ? hosted_gateway_origin() : out;
}

bool looks_like_repo(const fs::path& root) {
  return is_dir(root / "packages" / "desktop_runtime") && is_dir(root / "apps" / "console");
}

fs::path resolve_repo_root() { return resolve_repo_root(ProcessContext::current()); }

fs::path resolve_repo_root(const ProcessContext& ctx) {
  // The variable wins only if the folder it names contains packages/desktop_runtime; otherwise the
  // search below runs as if it were unset.
  if (auto root = ctx.env_text("VELTRANE_REPO_ROOT");
      root && path_exists(fs::path(*root) / "packages" / "desktop_runtime"))
    return fs::path(*root);

  fs::path start = ".";
  if (ctx.executable) {
    // An executable path that is not a regular file is itself taken as the folder to start from.
    if (!is_file(*ctx.executable))
      start = *ctx.executable;
    else if (ctx.executable->has_parent_path())
      start = ctx.executable->parent_path();
  }
  fs::path dir = start;
  // Checks at most 16 folders, the start included. From "/r/apps/x/bin" with the checkout at "/r",
  // the fourth pass returns "/r". The file system root is its own parent and "." has none, so
  // either ends the climb early.
  for (int i = 0; i < 16; ++i) {
    if (path_exists(dir / "packages" / "desktop_runtime")) return dir;
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  // load_settings takes "." to mean that no checkout was found and reads no .env there.
  return ".";
}

fs::path resolve_runtime_bin(const fs::path& dir) {
  return resolve_runtime_bin(dir, ProcessContext::current());
}

fs::path resolve_runtime_bin(const fs::path& dir, const ProcessContext& ctx) {
#ifdef VELTRANE_TEST_HOOKS
  // Lets black-box tests run a built program against a fake or freshly built runtime.
  if (auto bin = ctx.env("VELTRANE_TEST_RUNTIME_BIN"); bin && !bin->empty()) return *bin;
#endif
  const fs::path root = resolve_repo_root(ctx);
  const fs::path venv_python = root / ".venv" / "bin" / "python";
  // In a checkout, the virtual environment's interpreter goes ahead of a packaged runtime, unless
  // the program runs from a bundle.
  if (!runs_from_bundle(ctx) && looks_like_repo(root) && is_file(venv_python)) return venv_python;

  static const char* kNames[] = {"veltrane-runtime-aarch64-apple-darwin", "veltrane-runtime"};
  std::vector<fs::path> folders = {dir, dir / "binaries"};
  if (auto exe = exe_folder(ctx)) folders.push_back(*exe);
  std::vector<fs::path> kept;
  for (const auto& folder : folders)
    for (const char* name : kNames)
      if (is_file(folder / name)) kept.push_back(folder / name);
  // Candidates are in folder order, then name order, and the first that is not a script wins.
  // Scripts are kept back: one is returned only when there is neither a program nor a virtual
  // environment interpreter.
  for (const auto& candidate : kept)
    if (!begins_with_shebang(candidate)) return candidate;
  if (path_exists(venv_python)) return venv_python;
  if (!kept.empty()) return kept.front();
  // A bare name, not a path that was checked; use_python_module accepts it.
  return "python3";
}

fs::path conventional_data_dir() { return conventional_data_dir(ProcessContext::current()); }

fs::path conventional_data_dir(const ProcessContext& ctx) {
  if (auto dir = ctx.env_text("VELTRANE_DATA_DIR")) return fs::path(*dir);
#ifdef __APPLE__
  fs::path base = fs::path(ctx.home.value_or(".")) / "Library" / "Application Support";
#else
  fs::path base;
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules require.
  if (auto xdg = ctx.env_text("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
    base = *xdg;
  else
    base = fs::path(ctx.home.value_or(".")) / ".local" / "share";
#endif
  const fs::path current = base / "Quorlin";
  const fs::path old = base / "Veltrane";
  // Moves the older folder to the current name only when nothing exists there, so existing data is
  // not replaced. If the rename fails, the older folder stays in use and a later call tries again.
  // With neither folder present, the current name is returned without creating it.
  if (!path_exists(current) && path_exists(old)) {
    std::error_code ec;
    fs::rename(old, current, ec);
    if (ec) return old;
  }
  return current;
}

std::optional<std::string> query_login_shell_path(const ProcessContext& ctx,
                                                  const ShellQueryTiming& timing) {
  std::string shell = ctx.env_text("SHELL").value_or("/bin/zsh");
  process::Command cmd(shell, {"-lc", "printf %s \"$PATH\""});
  // The child gets exactly the context's environment, not this process's. TERM is set after the
  // loop so that it overrides an inherited value.
  cmd.clear_env();
  for (const auto& [k, v] : ctx.environment) cmd.set_env(k, v);
  cmd.set_env("TERM", "dumb");
  cmd.set_stdin(process::Stdio::inherit);
  // Its own group, so that a time-out also ends whatever the profile scripts started.
  cmd.new_process_group();
  auto got = process::run_capture(cmd, process::CaptureOptions{timing.limit, timing.poll});
  // A time-out or a failing exit status discards the output, even if some was captured.
  if (!got || got->timed_out || !got->status.success()) return std::nullopt;
  std::string out(text::trim_unicode(text::lossy_utf8(got->out)));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> assemble_shell_path(const ProcessContext& ctx,
                                               const std::optional<std::string>& queried) {
  std::vector<std::string> entries;
  auto add = [&](const std::string& e) {
    if (e.empty()) return;
    for (const auto& have : entries)
      if (have == e) return;
    entries.push_back(e);
  };
  // Order matters, since a command is looked up in the first folder that has it: these fixed
  // folders go ahead of the user's own entries.
  add(path_text(conventional_data_dir(ctx) / "zuviri-venv" / "bin"));
  add(path_text(macos::place("/Applications/Cursor.app/Contents/Resources/app/bin")));
  if (ctx.home) {
    const fs::path home(*ctx.home);
    add(path_text(home / "Applications/Cursor.app/Contents/Resources/app/bin"));
    add(path_text(home / ".npm-global/bin"));
    add(path_text(home / ".local/bin"));
  }
  add(path_text(macos::place("/opt/homebrew/bin")));
  add(path_text(macos::place("/usr/local/bin")));

  // A query result replaces the process PATH; the two are not merged.
  std::string source = queried ? *queried : ctx.env_text("PATH").value_or("");
  size_t pos = 0;
  while (pos <= source.size()) {
    size_t colon = source.find(':', pos);
    std::string_view piece = std::string_view(source).substr(
        pos, colon == std::string::npos ? std::string::npos : colon - pos);
    // Empty pieces are dropped by add, so the child's PATH gets no empty entry, which would mean
    // the current folder. With "/usr/local/bin" already listed, "/usr/bin::/usr/local/bin:/bin"
    // adds only "/usr/bin" and "/bin".
    add(text::lossy_utf8(piece));
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }

  std::string joined;
  for (const auto& e : entries) {
    if (!joined.empty()) joined += ':';
    joined += e;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

// A version 4 UUID has 122 random bits, its other 6 being fixed, so the 64 characters carry 244
// random bits.
std::string make_native_token() { return crypto::uuid_v4_hex() + crypto::uuid_v4_hex(); }

std::string make_bridge_token() { return "br_" + make_native_token(); }

bool use_python_module(const fs::path& runtime_bin) {
  // Only the last path component counts and case matters: ".venv/bin/python" and "python3" match,
  // while "python/veltrane-runtime" does not.
  const std::string name = runtime_bin.filename().native();
  return text::is_valid_utf8(name) && name.size() >= 6 && name.compare(0, 6, "python") == 0;
}

}  // namespace vtr::supervisor
