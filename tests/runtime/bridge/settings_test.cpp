/*
 * Checks what the bridge works out from environment variables, the hosts file and the command
 * line: mode, gateway URL, page payload, data folders and options, along with the gateway origin
 * check and the PKCE helpers. Tests that touch the environment hold a ScopedEnv, which clears the
 * bridge's variables first and puts them back at the end, so a value on the developer's machine
 * cannot change a result. Hosts files and data folders live in a TempDir that goes away with the
 * test. Where many inputs share one check, the cases sit in a table and the loop below it runs
 * them.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "runtime/bridge/bridge_app.hpp"
#include "runtime/bridge/entry.hpp"
#include "runtime/bridge/pkce.hpp"
#include "runtime/bridge/settings.hpp"
#include "tests/runtime/bridge/test_support.hpp"

namespace {

using namespace vtr::bridge;
using bridge_test::ScopedEnv;
using bridge_test::TempDir;
namespace fs = std::filesystem;

// Replaces the file if it exists, which the invalid hosts file test relies on. The stream is a
// temporary, so the text is flushed and the file closed before the function returns.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// An empty QUORLIN_MODE lets VELTRANE_HOSTED decide, while "0" settles on local even against
// VELTRANE_HOSTED "1". A deployment APP_ENV wins over a mode of "local": with "production" the
// answer is still "hosted". Case and surrounding spaces do not matter.
TEST(Mode, FlagThenDeploymentEnvironment) {
  struct Case {
    // In these three members nullptr leaves the variable unset, which is a different case from the
    // empty string.
    const char* quorlin_mode;
    const char* hosted;
    const char* app_env;
    const char* want;
  } cases[] = {
      {nullptr, nullptr, nullptr, "local"},
      {" HoStEd ", nullptr, nullptr, "hosted"},
      {"local", nullptr, "production", "hosted"},
      {"", "yes", nullptr, "hosted"},
      {"", "no", "Staging ", "hosted"},
      {"0", "1", nullptr, "local"},
      {nullptr, nullptr, "development", "local"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so that no variable from the row before is left over.
    ScopedEnv env;
    if (c.quorlin_mode) env.set("QUORLIN_MODE", c.quorlin_mode);
    if (c.hosted) env.set("VELTRANE_HOSTED", c.hosted);
    if (c.app_env) env.set("APP_ENV", c.app_env);
    EXPECT_EQ(current_mode(), c.want) << (c.quorlin_mode ? c.quorlin_mode : "-") << "/" << (c.hosted ? c.hosted : "-");
  }
}

TEST(GatewayUrl, EnvironmentThenHostsFileThenLoopbackDefault) {
  TempDir root;
  write(root.path() / "config" / "hosts.json",
        R"({"local": {"gateway": "http://127.0.0.1:4200/"}, "staging": {"gateway": "https://stg.example//"},
            "production": {"gateway": "https://prod.example"}})");
  TempDir empty;
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    // Points into root or empty, which both outlive the table.
    const fs::path* hosts;
    const char* want;
  } cases[] = {
      {{{"GATEWAY_URL", "https://gw.example///"}}, &root.path(), "https://gw.example"},
      {{{"GATEWAY_URL", "https://gw.example"}, {"VELTRANE_PUBLIC_URL", "https://pub.example/"}}, &root.path(),
       "https://pub.example"},
      {{{"GATEWAY_URL", ""}}, &root.path(), "http://127.0.0.1:4200"},
      {{{"GATEWAY_URL", ""}, {"QUORLIN_MODE", "hosted"}}, &root.path(), "https://stg.example"},
      {{{"QUORLIN_MODE", "hosted"}, {"APP_ENV", "production"}}, &root.path(), "https://prod.example"},
      // Mixed case makes the mode hosted but does not name the production block.
      {{{"APP_ENV", "Production"}}, &root.path(), "https://stg.example"},
      {{{"GATEWAY_URL", ""}, {"QUORLIN_MODE", "hosted"}}, &empty.path(), "http://127.0.0.1:3200"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    for (auto [k, v] : c.vars) env.set(k, v);
    auto got = gateway_url(*c.hosts);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(GatewayUrl, MissingBlockFallsBackToLocalAndInvalidHostsFileFails) {
  TempDir root;
  // The staging block exists but has no gateway, so hosted mode takes the one from local.
  write(root.path() / "config" / "hosts.json", R"({"staging": {}, "local": {"gateway": "http://127.0.0.1:9/"}})");
  ScopedEnv env;
  env.set("QUORLIN_MODE", "hosted");
  EXPECT_EQ(gateway_url(root.path()).value(), "http://127.0.0.1:9");
  // The same path is rewritten between calls, so the answer must come from a fresh read of the
  // file and not from a remembered one.
  write(root.path() / "config" / "hosts.json", "{not json");
  EXPECT_FALSE(gateway_url(root.path()));
  // This is valid JSON but not an object, and it is refused as well.
  write(root.path() / "config" / "hosts.json", "[]");
  EXPECT_FALSE(load_hosts(root.path()));
}

TEST(WindowPayload, KeysInOrderPortAndVersionFromEnvironment) {
  ScopedEnv env;
  env.set("GATEWAY_URL", "https://gw.example/");
  env.set("BRIDGE_TOKEN", "tok");
  auto payload = window_quorlin();
  ASSERT_TRUE(payload);
  // Comparing the dumped text makes the order of the keys part of the check.
  EXPECT_EQ(payload->dump(),
            R"({"mode":"local","gatewayUrl":"https://gw.example","bridgeUrl":"http://127.0.0.1:3500",)"
            R"("bridgeToken":"tok","version":"0.1.0"})");
  env.set("BRIDGE_PORT", "3512");
  env.set("QUORLIN_VERSION", "9.9");
  // The arguments are only defaults: BRIDGE_PORT 3512 wins over 3500 and QUORLIN_VERSION 9.9 over
  // "1.0".
  payload = window_quorlin(3500, "1.0");
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["bridgeUrl"], "http://127.0.0.1:3512");
  EXPECT_EQ((*payload)["version"], "9.9");
  // A port with trailing letters fails the whole payload; it is not read as 35.
  env.set("BRIDGE_PORT", "35x");
  EXPECT_FALSE(window_quorlin());
}

TEST(WindowPayload, PageScriptEscapesNonAsciiAndGuardsStorage) {
  nlohmann::ordered_json payload = {{"mode", "hosted"}, {"gatewayUrl", "https://g\xc3\xa9.example"},
                                    {"bridgeUrl", "http://127.0.0.1:3500"}};
  auto script = inject_javascript(payload);
  ASSERT_TRUE(script);
  EXPECT_EQ(*script,
            "window.__QUORLIN__={\"mode\":\"hosted\",\"gatewayUrl\":\"https://g\\u00e9.example\","
            "\"bridgeUrl\":\"http://127.0.0.1:3500\"};"
            "try{sessionStorage.setItem(\"vtr_gateway_url\",window.__QUORLIN__.gatewayUrl)}catch(e){}"
            "try{sessionStorage.setItem(\"vtr_bridge_url\",window.__QUORLIN__.bridgeUrl)}catch(e){}");
}

TEST(DataPaths, DataRootExpandsHomeAndCreatesSubfolders) {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string());
  env.set("VELTRANE_DATA_DIR", "  ~/data/x  ");
  auto root = data_root(true);
  ASSERT_TRUE(root) << root.error();
  // Only the home folder goes through canonical, so the test also holds where the temporary folder
  // is reached through a symbolic link.
  EXPECT_EQ(*root, fs::canonical(home.path()) / "data" / "x");
  EXPECT_TRUE(fs::is_directory(*root / "ventures"));
  EXPECT_TRUE(fs::is_directory(*root / "backups"));
}

// The folders are created step by step: with neither there the answer is quorlin, with only
// veltrane it is veltrane, and with both it is quorlin again.
TEST(DataPaths, ConventionalFolderPrefersCurrentUnlessOnlyLegacyExists) {
  TempDir xdg;
  ScopedEnv env;
  env.set("XDG_DATA_HOME", xdg.path().string());
  EXPECT_EQ(os_conventional_app_data_dir(), xdg.path() / "quorlin");
  fs::create_directories(xdg.path() / "veltrane");
  EXPECT_EQ(os_conventional_app_data_dir(), xdg.path() / "veltrane");
  fs::create_directories(xdg.path() / "quorlin");
  EXPECT_EQ(os_conventional_app_data_dir(), xdg.path() / "quorlin");
  env.unset("XDG_DATA_HOME");
  // ScopedEnv had cleared HOME, so the fallback below it needs one set here.
  env.set("HOME", xdg.path().string());
  EXPECT_EQ(os_conventional_app_data_dir(), xdg.path() / ".local" / "share" / "quorlin");
}

// parse_args gives either Options or a ParseExit holding the status and the text to print.
TEST(CommandLine, OptionsChoicesAndUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: parsed
    const char* message;
  } cases[] = {
      {{}, -1, ""},
      {{"--role", "bridge", "--port", "3511", "--host", "::1", "--data-dir", "/x"}, -1, ""},
      {{"--port=0", "--host=localhost", "--check-browser-runtime"}, -1, ""},
      {{"--host", "0.0.0.0"},
       2,
       "veltrane-runtime: error: argument --host: invalid choice: '0.0.0.0' (choose from '127.0.0.1', '::1', "
       "'localhost')\n"},
      {{"--role", "client"}, 2, "argument --role: invalid choice: 'client' (choose from 'bridge')"},
      {{"--port", "35a"}, 2, "argument --port: invalid int value: '35a'"},
      {{"--port"}, 2, "argument --port: expected one argument"},
      {{"--verbose", "x"}, 2, "unrecognized arguments: --verbose x"},
      {{"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(c.args, std::nullopt);
    if (c.status < 0) {
      EXPECT_TRUE(std::holds_alternative<Options>(parsed)) << c.args.size();
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
    const auto& exit = std::get<ParseExit>(parsed);
    EXPECT_EQ(exit.status, c.status);
    // Help goes to the output text with status 0, errors to the error text with status 2; both
    // begin with the usage.
    const std::string& text = c.status == 0 ? exit.out : exit.err;
    EXPECT_EQ(text.rfind(usage_text(), 0), 0u) << text;
    // The message may stand anywhere after the usage. The empty one of the help row is found at
    // once, so that row rests on the status and the usage.
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
  // "-5" is taken as the value of --port, not as another option. The second argument supplies the
  // data folder when --data-dir is not given.
  auto o = std::get<Options>(parse_args({"--port", "-5"}, std::string("/from/env")));
  EXPECT_EQ(o.port, -5);
  EXPECT_EQ(o.data_dir, "/from/env");
  EXPECT_EQ(o.host, "127.0.0.1");
}

TEST(GatewayOrigin, SecureOrLoopbackAndBare) {
  struct Case {
    const char* origin;
    const char* want;  // the origin, or the refusal code
  } cases[] = {
      {"https://gw.example/", "https://gw.example"},
      {"https://gw.example:8443", "https://gw.example:8443"},
      {"http://localhost:3200", "http://localhost:3200"},
      {"http://127.0.0.1:3200", "http://127.0.0.1:3200"},
      {"http://[::1]:3200", "http://[::1]:3200"},
      {"http://gw.example", "bridge_requires_secure_gateway"},
      {"ftp://gw.example", "bridge_requires_secure_gateway"},
      {"https://user:pw@gw.example", "bridge_requires_secure_gateway"},
      {"https://gw.example/api", "invalid_gateway_origin"},
      {"https://gw.example?x=1", "invalid_gateway_origin"},
      {"https://gw.example#f", "invalid_gateway_origin"},
      {"https://", "invalid_gateway_origin"},
      {"not a url", "bridge_requires_secure_gateway"},
  };
  for (const auto& c : cases) {
    auto got = validate_gateway_origin(c.origin);
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.origin;
  }
}

TEST(Pkce, VerifierChallengeAndAuthorizeUrl) {
  std::string v = pkce::new_verifier();
  // RFC 7636 allows 43 to 128 characters, so this length is within its range.
  EXPECT_EQ(v.size(), 86u);
  EXPECT_NE(v, pkce::new_verifier());
  // RFC 7636 appendix B.
  EXPECT_EQ(pkce::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The device name is form-encoded: the space becomes "+", the apostrophe "%27", and "~" stays as
  // it is.
  EXPECT_EQ(pkce::authorize_url("https://gw.example//", "abc-_", "Ana's Mac~"),
            "https://gw.example/auth/device/approve?code_challenge=abc-_&code_challenge_method=S256"
            "&device_name=Ana%27s+Mac~");
  // The verifier is the first argument although the code comes first in the body, so swapped
  // arguments would show here.
  EXPECT_EQ(pkce::token_body("ver", "c0de").dump(), R"({"code":"c0de","code_verifier":"ver"})");
}

}  // namespace
