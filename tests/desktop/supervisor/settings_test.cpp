/*
 * Checks how the supervisor turns a ProcessContext (program path, home folder and environment) and
 * a checkout on disk into settings, a hosted or local mode, origins, folders, a search path and
 * tokens. The early tests follow that path: a .env is parsed, a bundle or checkout decides which
 * settings count, and these decide mode and addresses. Most inputs are passed in as values or
 * built in a temporary folder. The last tests build a Supervisor and query it without starting it,
 * so no role processes or ports are needed.
 */
#include "desktop/supervisor/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "desktop/supervisor/commands.hpp"
#include "desktop/supervisor/supervisor.hpp"
#include "tests/desktop/supervisor/test_support.hpp"

namespace vtr::supervisor {
namespace {

using namespace vtr::supervisor::testing;

// The query field is filled even when shell_path is empty. It then holds a query that gave no
// answer, which is not the same as a field left unset.
Options opts(ProcessContext ctx, std::optional<std::string> shell_path) {
  Options o;
  o.context = std::move(ctx);
  o.shell_path_query.emplace(std::move(shell_path));
  return o;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch in the caller.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Covers the odd lines a hand-written .env may hold. Lines without a key, without an equals sign
// or starting with # after blanks are dropped. The split is at the first equals sign, so EQUALS
// keeps a=b=c, and "export" gets no special treatment but stays part of the key.
TEST(SupDotenv, ParsesLinesAsTheCheckoutWritesThem) {
  const Settings got = parse_dotenv(
      "PLAIN=value\n"
      "  SPACED  =  spaced value  \n"
      "DQ=\"double\"\n"
      "SQ='single'\n"
      "BOTH=\"'both'\"\n"
      "INNER='\"kept\"'\n"
      "ONE_END=\"open\n"
      "EQUALS=a=b=c\n"
      "=no key\n"
      "#COMMENT=x\n"
      "  # indented comment=x\n"
      "no equals sign\n"
      "CRLF=windows\r\n"
      "export EXPORTED=1\n"
      "DUP=first\n"
      "DUP=second\n"
      "EMPTY=\n"
      "\n"
      "LAST=no newline");
  // Double quotes are stripped from the ends before single ones. BOTH therefore loses both kinds,
  // while INNER loses only its outer single quotes and keeps the double ones inside. Each end is
  // handled by itself, so ONE_END loses its lone opening quote. Of two equal keys the later one
  // wins, and an empty value is kept as an entry.
  EXPECT_EQ(got, (Settings{{"PLAIN", "value"},
                           {"SPACED", "spaced value"},
                           {"DQ", "double"},
                           {"SQ", "single"},
                           {"BOTH", "both"},
                           {"INNER", "\"kept\""},
                           {"ONE_END", "open"},
                           {"EQUALS", "a=b=c"},
                           {"CRLF", "windows"},
                           {"export EXPORTED", "1"},
                           {"DUP", "second"},
                           {"EMPTY", ""},
                           {"LAST", "no newline"}}));
}

TEST(SupSettings, BundleIgnoresCheckoutAndEnvironment) {
  TempDir tmp;
  // The checkout asks for local mode and the environment names another gateway. Neither may show
  // in the result, which is hosted mode with the built-in origins.
  make_checkout(tmp.path(), true, "QUORLIN_MODE=local\nGATEWAY_URL=https://other.test\n");
  ProcessContext ctx = context_for(tmp.path(), {{"GATEWAY_URL", "https://env.test"}});
  ctx.executable = tmp / "Quorlin.app/Contents/MacOS/veltrane-desktop";
  write_file(*ctx.executable, "bin");

  EXPECT_TRUE(runs_from_bundle(ctx));
  // An installed program folder: the runtime in binaries/ beside the program.
  ProcessContext installed = ctx;
  installed.executable = tmp / "opt/quorlin/veltrane-desktop";
  write_file(*installed.executable, "bin");
  write_file(tmp / "opt/quorlin/binaries/veltrane-runtime", "bin");
  EXPECT_TRUE(runs_from_bundle(installed));
  // Both layouts, the .app folder and the plain program folder, must lead to the same settings.
  EXPECT_EQ(load_settings(installed, tmp.path()), load_settings(ctx, tmp.path()));
  EXPECT_EQ(load_settings(ctx, tmp.path()),
            (Settings{{"QUORLIN_MODE", "hosted"},
                      {"GATEWAY_URL", hosted_gateway_origin()},
                      {"CONSOLE_ORIGIN", hosted_console_origin()}}));

  auto sup = Supervisor::create("runtime", tmp / "data", tmp / "res",
                                opts(ctx, "/usr/bin"));
  EXPECT_TRUE(sup.hosted_mode());
  EXPECT_EQ(sup.gateway_url(), hosted_gateway_origin());
  EXPECT_EQ(sup.console_url(), hosted_console_origin());
}

TEST(SupSettings, OutsideABundleReadsOnlyTheCheckoutsDotenv) {
  TempDir tmp;
  make_checkout(tmp.path(), false, "GATEWAY_URL=https://gw.test\n");
  ProcessContext ctx = context_for(tmp.path(), {{"CONSOLE_ORIGIN", "https://env.test"}});
  // Each path misses one part of the bundle layout: the first has no Contents/MacOS, the second no
  // MacOS, and the third has no name in front of .app.
  for (const char* exe : {"/opt/Quorlin.app/veltrane-desktop", "/opt/x.app/Contents/veltrane-desktop",
                          "/opt/.app/Contents/MacOS/veltrane-desktop"}) {
    ctx.executable = exe;
    EXPECT_FALSE(runs_from_bundle(ctx)) << exe;
  }
  // CONSOLE_ORIGIN is set only in the process environment, so its absence here shows that the
  // environment is not mixed into the settings.
  EXPECT_EQ(load_settings(ctx, tmp.path()), (Settings{{"GATEWAY_URL", "https://gw.test"}}));
  EXPECT_EQ(load_settings(ctx, tmp / "missing"), Settings{});
  // No checkout found: the current folder's .env is never read.
  write_file(tmp / ".env", "GATEWAY_URL=https://cwd.test\n");
  std::error_code ec;
  // The current folder belongs to the whole process, so it is saved and put back before later
  // tests run. Between the two changes only EXPECT may be used, since an ASSERT would return early
  // and leave the process in the temporary folder.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  ProcessContext elsewhere = ctx;
  elsewhere.environment.clear();  // no checkout named, none above the program
  EXPECT_EQ(load_settings(elsewhere, resolve_repo_root(elsewhere)), Settings{});
  std::filesystem::current_path(cwd, ec);
  // The bytes ff and fe are not valid UTF-8. Such a file yields no settings and no error.
  write_file(tmp / "bad/.env", "KEY=\xff\xfe\n");
  EXPECT_EQ(load_settings(ctx, tmp / "bad"), Settings{});
}

// "local" in either mode variable beats "hosted" in the other, and case does not matter.
// VELTRANE_HOSTED accepts TRUE and 1 but not yes. When the settings decide nothing, the checkout
// does: a full one means local, one with only the runtime marker means hosted.
TEST(SupMode, DecisionOverSettingsAndCheckout) {
  struct Case {
    Settings settings;
    bool full_checkout;
    bool hosted;
  };
  const Case cases[] = {
      {{{"QUORLIN_MODE", "local"}, {"QUORLIN_DESKTOP_MODE", "hosted"}}, true, false},
      {{{"QUORLIN_DESKTOP_MODE", "LOCAL"}, {"QUORLIN_MODE", "hosted"}}, true, false},
      {{{"QUORLIN_MODE", "Hosted"}}, true, true},
      {{{"QUORLIN_DESKTOP_MODE", "hosted"}}, true, true},
      {{{"VELTRANE_HOSTED", "TRUE"}}, true, true},
      {{{"VELTRANE_HOSTED", "1"}}, true, true},
      {{{"VELTRANE_HOSTED", "yes"}}, true, false},
      {{{"QUORLIN_MODE", "other"}}, true, false},
      {{}, true, false},
      {{}, false, true},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps the markers of a full checkout from leaking into the
    // runtime-only one.
    TempDir tmp;
    make_checkout(tmp.path(), c.full_checkout);
    std::string desc;
    for (const auto& [k, v] : c.settings) desc += k + "=" + v + " ";
    EXPECT_EQ(hosted_from(c.settings, tmp.path()), c.hosted) << desc << (c.full_checkout ? "full" : "runtime only");
  }
}

TEST(SupOrigins, HostedFormsOfTheSettings) {
  const std::string gw = hosted_gateway_origin();
  const std::string console = hosted_console_origin();
  struct Case {
    Settings settings;
    std::string gateway_url, gateway_for_bridge, console_url;
  };
  // A preferred variable that is present but empty still hides the next one: VELTRANE_PUBLIC_URL
  // of "/" is empty without its slash and gives the default, not GATEWAY_URL, and an empty
  // PUBLIC_PORTAL_URL hides CONSOLE_ORIGIN the same way. With blanks around the address, only the
  // bridge form is trimmed. The page form keeps even the slash, because a blank follows it.
  const Case cases[] = {
      {{}, gw, gw, console},
      {{{"GATEWAY_URL", "http://127.0.0.1:3200/"}}, gw, "http://127.0.0.1:3200", console},
      {{{"VELTRANE_PUBLIC_URL", "/"}, {"GATEWAY_URL", "https://gw.test"}}, gw, gw, console},
      {{{"VELTRANE_PUBLIC_URL", "https://pub.test///"}, {"GATEWAY_URL", "https://gw.test"}},
       "https://pub.test", "https://pub.test", console},
      {{{"GATEWAY_URL", " https://gw.test/ "}}, " https://gw.test/ ", "https://gw.test", console},
      {{{"CONSOLE_ORIGIN", "https://c.test//"}}, gw, gw, "https://c.test"},
      {{{"PUBLIC_PORTAL_URL", ""}, {"CONSOLE_ORIGIN", "https://c.test"}}, gw, gw, console},
      {{{"PUBLIC_PORTAL_URL", "https://portal.test/"}, {"CONSOLE_ORIGIN", "https://c.test"}}, gw, gw,
       "https://portal.test"},
  };
  for (const auto& c : cases) {
    std::string desc;
    for (const auto& [k, v] : c.settings) desc += k + "=" + v + " ";
    EXPECT_EQ(hosted_gateway_url(c.settings), c.gateway_url) << desc;
    EXPECT_EQ(hosted_gateway_from(c.settings), c.gateway_for_bridge) << desc;
    EXPECT_EQ(hosted_console_url(c.settings), c.console_url) << desc;
  }
  EXPECT_THAT(gw, ::testing::StartsWith("https://"));
  EXPECT_THAT(hosted_console_staging_origin(), ::testing::StartsWith("https://"));
}

TEST(SupRepoRoot, OverrideThenExecutableAncestorsWithinSixteenFolders) {
  TempDir tmp;
  make_checkout(tmp / "root", false);
  ProcessContext ctx;
  ctx.environment = {{"VELTRANE_REPO_ROOT", (tmp / "root").string()}};
  EXPECT_EQ(resolve_repo_root(ctx), tmp / "root");

  // An override without the marker falls through to the executable's folders.
  ctx.environment = {{"VELTRANE_REPO_ROOT", (tmp / "elsewhere").string()}};
  // The program's own folder counts as the first one searched. At depth 15 the root is the
  // sixteenth folder and is still found. At depth 16 it would be the seventeenth, so the result is
  // the current folder, ".".
  for (int depth : {0, 3, 15, 16}) {
    fs::path exe = tmp / "root";
    for (int i = 0; i < depth; ++i) exe /= "d" + std::to_string(i);
    exe /= "veltrane-desktop";
    write_file(exe, "bin");
    ctx.executable = exe;
    EXPECT_EQ(resolve_repo_root(ctx), depth < 16 ? tmp / "root" : fs::path(".")) << depth;
  }
  ctx.executable.reset();
  EXPECT_EQ(resolve_repo_root(ctx), fs::path("."));
}

// The files are added from the weakest candidate to the strongest, and each step must displace the
// answer before it. The order of the steps is therefore part of the test.
TEST(SupRuntimeBin, SkipsScriptsAndFallsBack) {
  TempDir tmp;
  ProcessContext ctx;
  ctx.executable = tmp / "exe/veltrane-desktop";
  write_file(*ctx.executable, "bin");
  const fs::path dir = tmp / "res";

  EXPECT_EQ(resolve_runtime_bin(dir, ctx), fs::path("python3"));

  // A script is accepted in this place as long as nothing better exists.
  write_file(dir / "veltrane-runtime-aarch64-apple-darwin", "#!/bin/sh\n");
  EXPECT_EQ(resolve_runtime_bin(dir, ctx), dir / "veltrane-runtime-aarch64-apple-darwin");

  // The literal is split because E is a hex digit: written as one string, \x7fE would be read as a
  // single escape. The binary beside the program wins here, since the candidate in binaries/ is a
  // script and is skipped.
  write_file(tmp / "exe/veltrane-runtime", "\x7f" "ELF");
  write_file(dir / "binaries/veltrane-runtime", "#!/usr/bin/env python3\n");
  EXPECT_EQ(resolve_runtime_bin(dir, ctx), tmp / "exe/veltrane-runtime");

  write_file(dir / "binaries/veltrane-runtime-aarch64-apple-darwin", "\x7f" "ELF");
  EXPECT_EQ(resolve_runtime_bin(dir, ctx), dir / "binaries/veltrane-runtime-aarch64-apple-darwin");

  // A full checkout with its interpreter wins outside a bundle.
  make_checkout(tmp / "repo", true);
  write_file(tmp / "repo/.venv/bin/python", "\x7f" "ELF");
  ctx.environment = {{"VELTRANE_REPO_ROOT", (tmp / "repo").string()}};
  EXPECT_EQ(resolve_runtime_bin(dir, ctx), tmp / "repo/.venv/bin/python");

#ifdef VELTRANE_TEST_HOOKS
  // Appended to the environment that still names the full checkout, so the result shows that this
  // override beats the checkout's interpreter. It is tested only in builds that define the hook
  // macro.
  ctx.environment.emplace_back("VELTRANE_TEST_RUNTIME_BIN", "/opt/test/runtime");
  EXPECT_EQ(resolve_runtime_bin(dir, ctx), fs::path("/opt/test/runtime"));
#endif
}

// Only the last part of the path counts, and case matters. A version suffix as in python3.11 is
// accepted, while a name cut short is not.
TEST(SupRuntimeBin, PythonModuleOnlyForAnInterpreterName) {
  EXPECT_TRUE(use_python_module("/x/python3"));
  EXPECT_TRUE(use_python_module("python"));
  EXPECT_TRUE(use_python_module("/usr/bin/python3.11"));
  EXPECT_FALSE(use_python_module("pytho"));
  EXPECT_FALSE(use_python_module("Python3"));
  EXPECT_FALSE(use_python_module("/x/veltrane-runtime"));
}

TEST(SupDataDir, OverrideXdgAndHome) {
  TempDir tmp;
  ProcessContext ctx;
  ctx.home = (tmp / "home").string();
  EXPECT_EQ(conventional_data_dir(ctx), tmp / "home/.local/share/Quorlin");

  // A relative XDG_DATA_HOME is ignored, as if it were unset, and the folder under home is used.
  ctx.environment = {{"XDG_DATA_HOME", "relative/share"}};
  EXPECT_EQ(conventional_data_dir(ctx), tmp / "home/.local/share/Quorlin");
  ctx.environment = {{"XDG_DATA_HOME", (tmp / "xdg").string()}};
  EXPECT_EQ(conventional_data_dir(ctx), tmp / "xdg/Quorlin");

  // Added behind XDG_DATA_HOME, so both are set and the override has to win. The steps below
  // change this same last entry through back().
  ctx.environment.emplace_back("VELTRANE_DATA_DIR", "/custom/data");
  EXPECT_EQ(conventional_data_dir(ctx), fs::path("/custom/data"));
  // An empty override still counts as given and yields an empty path. It does not fall back to
  // XDG_DATA_HOME.
  ctx.environment.back().second = "";
  EXPECT_EQ(conventional_data_dir(ctx), fs::path());
  ctx.environment.back().second = "\xff";  // not text: ignored
  EXPECT_EQ(conventional_data_dir(ctx), tmp / "xdg/Quorlin");
  EXPECT_FALSE(fs::exists(tmp / "xdg/Quorlin")) << "nothing is created here";
}

// Asking for the folder has a side effect: an old Veltrane folder is renamed to Quorlin beside it
// if Quorlin does not exist yet. The second call finds nothing left to move and must give the same
// answer.
TEST(SupDataDir, MovesTheOldFolderOnce) {
  TempDir tmp;
  ProcessContext ctx;
  ctx.environment = {{"XDG_DATA_HOME", tmp.path().string()}};
  write_file(tmp / "Veltrane/keep.txt", "old");
  EXPECT_EQ(conventional_data_dir(ctx), tmp / "Quorlin");
  EXPECT_EQ(read_all(tmp / "Quorlin/keep.txt"), "old");
  EXPECT_FALSE(fs::exists(tmp / "Veltrane"));
  EXPECT_EQ(conventional_data_dir(ctx), tmp / "Quorlin");

  // Both present: nothing moves.
  write_file(tmp / "Veltrane/other.txt", "x");
  EXPECT_EQ(conventional_data_dir(ctx), tmp / "Quorlin");
  EXPECT_TRUE(fs::exists(tmp / "Veltrane/other.txt"));
}

// Fixture whose SHELL is a small script, so a test decides what the login shell prints, how it
// exits and how long it takes.
class SupShellPath : public ::testing::Test {
 protected:
  // PATH holds an empty entry and /own/bin twice on purpose. When it serves as the fallback, only
  // /own/bin and /usr/bin may remain, in that order.
  ProcessContext ctx_with_shell(const std::string& body) {
    write_script(tmp / "shell", body);
    ProcessContext ctx;
    ctx.home = "/home/u";
    ctx.environment = {{"SHELL", (tmp / "shell").string()},
                       {"PATH", "/own/bin:/usr/bin::/own/bin"},
                       {"XDG_DATA_HOME", (tmp / "share").string()},
                       {"TERM", "xterm"}};
    return ctx;
  }
  // The folders that come before any queried or inherited ones, in the order expected. The first
  // depends on XDG_DATA_HOME and three others on the home folder, so this list matches only the
  // context built above.
  std::vector<std::string> fixed() const {
    return {(tmp / "share/Quorlin/zuviri-venv/bin").string(),
            "/Applications/Cursor.app/Contents/Resources/app/bin",
            "/home/u/Applications/Cursor.app/Contents/Resources/app/bin",
            "/home/u/.npm-global/bin",
            "/home/u/.local/bin",
            "/opt/homebrew/bin",
            "/usr/local/bin"};
  }
  static std::string join(std::vector<std::string> parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ":") + p;
    return out;
  }
  TempDir tmp;
};

TEST_F(SupShellPath, LoginShellAnswerFollowsTheFixedFolders) {
  // The script saves its two arguments and TERM in a file named after itself and then prints a
  // path with blanks around it. The file shows that TERM was changed from xterm to dumb for the
  // query.
  auto ctx = ctx_with_shell("printf '%s|%s|%s' \"$1\" \"$2\" \"$TERM\" > \"$0.args\"\n"
                            "printf '  /p/one:/usr/local/bin::/p/one:/p/two\\n'\n");
  auto queried = query_login_shell_path(ctx);
  ASSERT_TRUE(queried);
  // The query trims only the outer blanks. Empty and repeated entries are dropped later, during
  // assembly, where /usr/local/bin also vanishes because the fixed folders already have it.
  EXPECT_EQ(*queried, "/p/one:/usr/local/bin::/p/one:/p/two");
  EXPECT_EQ(read_all(tmp / "shell.args"), "-lc|printf %s \"$PATH\"|dumb");

  auto parts = fixed();
  parts.insert(parts.end(), {"/p/one", "/p/two"});
  EXPECT_EQ(assemble_shell_path(ctx, queried), join(parts));
}

TEST_F(SupShellPath, FailedQueryFallsBackToTheProcessPath) {
  struct Case {
    const char* name;
    std::string body;
  };
  // The first script prints a usable path, but its exit code 3 makes the answer void. The second
  // prints only blanks, which count as no answer. The third would sleep for ten seconds and has to
  // be cut off in under three.
  const Case cases[] = {
      {"fails", "printf /p/one; exit 3\n"},
      {"prints nothing", "printf '  \\n'\n"},
      {"too slow", "sleep 10; printf /p/one\n"},
  };
  auto parts = fixed();
  parts.insert(parts.end(), {"/own/bin", "/usr/bin"});
  for (const auto& c : cases) {
    auto ctx = ctx_with_shell(c.body);
    const auto t0 = std::chrono::steady_clock::now();
    auto queried = query_login_shell_path(ctx);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(queried) << c.name;
    EXPECT_LT(took, std::chrono::milliseconds(3000)) << c.name;
    EXPECT_EQ(assemble_shell_path(ctx, queried), join(parts)) << c.name;
  }
}

// The empty data folder makes the first entry relative, and the three folders under home are left
// out. With neither a shell answer nor a PATH, nothing follows the fixed folders, not even a
// colon.
TEST_F(SupShellPath, WithoutHomeOrAnyPath) {
  ProcessContext ctx;
  ctx.environment = {{"VELTRANE_DATA_DIR", ""}};
  EXPECT_EQ(assemble_shell_path(ctx, std::nullopt),
            "zuviri-venv/bin:/Applications/Cursor.app/Contents/Resources/app/bin:/opt/homebrew/bin:/usr/local/bin");
}

TEST(SupTokens, FreshHexEachTime) {
  // 64 hex digits stand for 32 bytes. The bridge form has the same length behind its br_ prefix.
  const std::regex native("^[0-9a-f]{64}$"), bridge("^br_[0-9a-f]{64}$");
  const std::string a = make_native_token(), b = make_native_token();
  EXPECT_TRUE(std::regex_match(a, native)) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(make_bridge_token(), bridge));
}

TEST(SupScrubEnv, DropsProviderKeysAndTheListedNames) {
  // The list is split at commas without trimming, so " BAZ" does not match BAZ and that variable
  // stays. The empty item between the two commas has no effect. The two API keys go although they
  // are not listed, and the list variable itself is kept.
  EnvMap env = {{"_VTR_OWNED_AUTH", "FOO,,BAR, BAZ"}, {"FOO", "1"}, {"BAR", "2"}, {"BAZ", "3"},
                {"OPENAI_API_KEY", "k"}, {"DEEPSEEK_API_KEY", "k"}, {"KEEP", "4"}};
  EXPECT_EQ(scrub_env(env), (EnvMap{{"_VTR_OWNED_AUTH", "FOO,,BAR, BAZ"}, {"BAZ", "3"}, {"KEEP", "4"}}));
  EXPECT_EQ(scrub_env({{"A", "1"}}), (EnvMap{{"A", "1"}}));
}

TEST(SupWhichInPath, FirstRegularFileWithoutExecuteTest) {
  TempDir tmp;
  fs::create_directories(tmp / "a/tool");  // a folder of that name does not count
  write_file(tmp / "b/tool", "data");       // not executable, still found
  write_file(tmp / "c/tool", "data", fs::perms::owner_all);
  // The double colon makes an empty entry, which must be passed over. The match in b comes before
  // the executable one in c, so order decides and not permissions.
  const std::string path = (tmp / "a").string() + "::" + (tmp / "b").string() + ":" + (tmp / "c").string();
  EXPECT_EQ(which_in_path("tool", path), tmp / "b/tool");
  EXPECT_EQ(which_in_path("other", path), std::nullopt);
  EXPECT_EQ(which_in_path("tool", std::string_view("")), std::nullopt);
}

TEST(SupQueries, LocalCheckoutBeforeAnyStart) {
  TempDir tmp;
  make_checkout(tmp.path(), true, "VELTRANE_PUBLIC_URL=https://pub.test/\nBRIDGE_TOKEN=  keep me  \n");
  // The folder name ends in a byte that is not valid UTF-8. The path command must return text, so
  // that byte comes back as U+FFFD, the three bytes ef bf bd checked below.
  auto sup = Supervisor::create("runtime", tmp / "data\xff", tmp / "res",
                                opts(context_for(tmp.path()), std::nullopt));
  EXPECT_FALSE(sup.hosted_mode());
  EXPECT_EQ(sup.runtime_mode(), "local");
  EXPECT_EQ(sup.bridge_url(), "http://127.0.0.1:3500");
  EXPECT_EQ(sup.core_url(), "http://127.0.0.1:3300");
  EXPECT_EQ(sup.console_url(), "http://127.0.0.1:3100");
  EXPECT_EQ(sup.gateway_url(), "https://pub.test");
  // The blanks around the token are lost while the .env is parsed, and the one between the words
  // stays.
  EXPECT_EQ(sup.bridge_token(), "keep me");
  EXPECT_FALSE(sup.is_ready());
  EXPECT_TRUE(std::regex_match(sup.native_bridge_token(), std::regex("^[0-9a-f]{64}$")));
  EXPECT_EQ(commands::backend_ready(sup), false);
  EXPECT_EQ(commands::data_dir_path(sup), (tmp / "data").string() + "\xef\xbf\xbd");
  EXPECT_EQ(commands::backend_status(sup).dump(), "[]");
  EXPECT_EQ(commands::console_url(sup), "http://127.0.0.1:3100");
}

TEST(SupQueries, HostedBeforeAnyStart) {
  TempDir tmp;
  make_checkout(tmp.path(), false);
  auto sup = Supervisor::create("runtime", tmp / "data", tmp / "res",
                                opts(context_for(tmp.path()), "/usr/bin"));
  EXPECT_TRUE(sup.hosted_mode());
  EXPECT_EQ(sup.runtime_mode(), "hosted");
  // No token is configured and a bridge token is generated only by the start, so it is still empty
  // here. The native token exists from creation on and differs between two supervisors with the
  // same settings.
  EXPECT_EQ(sup.bridge_token(), "");
  EXPECT_EQ(commands::gateway_url(sup), hosted_gateway_origin());
  EXPECT_THAT(*sup.shell_path(), ::testing::EndsWith(":/usr/local/bin:/usr/bin"));
  EXPECT_NE(sup.native_bridge_token(),
            Supervisor::create("runtime", tmp / "data", tmp / "res",
                               opts(context_for(tmp.path()), std::nullopt))
                .native_bridge_token());
}

}  // namespace
}  // namespace vtr::supervisor
