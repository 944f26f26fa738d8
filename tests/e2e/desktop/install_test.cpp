// veltrane-desktop from outside: the installers' commands on a scratch machine (the builder's
// settings files in the home folder).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "build/install_settings.hpp"
#include "common/process/process.hpp"
#include "tests/drivers/driver_client.hpp"
#include "tests/fakes/macos/fake_machine.hpp"
#include "tests/fakes/roles/fake_roles.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using webview::driver::Answer;
using webview::driver::Client;
using webview::driver::Json;
using namespace std::chrono_literals;

// The tests build their keys from the build's own constant. One refused case uses its first 6
// characters as a bad key, so the prefix has to stay longer than that.
const std::string kPrefix(vtr::build::kPlatformKeyPrefix);

// Uses lstat, so a link reports its own mode and not its target's. A path that cannot be read
// gives 0, which matches none of the modes the tests expect (0600, 0700, 0755).
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs the built desktop against a scratch machine and talks to it over the driver socket. A test
// puts its files in place first, then calls launch(), then invoke() and progress(), which both
// need the client that launch() connects.
class Installers : public ::testing::Test {
 protected:
  void TearDown() override {
    // Asks for an ordinary quit while the connection is still open. The result is dropped because
    // the wait below decides whether the program ended.
    if (client_) (void)client_->run_event("exit_requested", {{"code", 0}});
    client_.reset();
    if (app_.pid() > 0) {
      auto st = app_.wait_for(vtr::process::Clock::now() + 10s);
      // The outer value is empty when the wait itself failed, the inner one when 10 s passed
      // without an exit. Either way the whole process group is ended, so that no desktop outlives
      // its test.
      if (!st || !*st) vtr::process::terminate_group(app_);
    }
    // A negative pid signals a whole process group. This comes after the desktop is gone, so it
    // cannot start another bridge behind the sweep.
    for (const auto& r : vtr::fakes::role_records(m_.data(), "bridge")) ::kill(-r.pgid, SIGKILL);
  }

  // Returns void because the ASSERT macros leave a function with a plain return. `extra` adds
  // variables for one test, and `with_home` set to false starts the program without HOME.
  void launch(const std::vector<std::pair<std::string, std::string>>& extra = {}, bool with_home = true) {
    vtr::process::Command cmd(std::string(VTR_BIN_DIR) + "/veltrane-desktop");
    // The order counts: the runner's environment is emptied first, then the machine's settings go
    // in, and HOME is taken out after them so that they cannot bring it back.
    cmd.clear_env();
    m_.apply(cmd);
    if (!with_home) cmd.unset_env("HOME");
    const fs::path run = m_.bin().file("run");
    fs::create_directories(run);
    cmd.set_env("XDG_RUNTIME_DIR", run.string())
        .set_env("XDG_CONFIG_HOME", m_.bin().file("config"))
        .set_env("VELTRANE_REPO_ROOT", m_.bin().root())
        .set_env("VELTRANE_DRIVER_SOCKET", m_.bin().file("driver.sock"))
        .set_env("VELTRANE_TEST_RUNTIME_BIN", std::string(VTR_BIN_DIR) + "/vtr-fake-role")
        .set_env("VELTRANE_TEST_BRIDGE_HEALTH_LIMIT_MS", "3000")
        .set_env("VELTRANE_TEST_CONSOLE_ORIGIN", "http://127.0.0.1:1")
        .set_env("SHELL", "/nonexistent/shell");
    for (const auto& [k, v] : extra) cmd.set_env(k, v);
    auto child = vtr::process::spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    // The child is stored before the connection is tried, so TearDown can still end the program
    // when the connect fails.
    app_ = std::move(*child);
    auto c = Client::connect(m_.bin().file("driver.sock"));
    ASSERT_TRUE(c) << c.error();
    client_.emplace(std::move(*c));
  }

  // A page call from the setup window; `limit` bounds the wait for its answer.
  Answer invoke(const std::string& command, Json args = Json::object(), std::chrono::milliseconds limit = 10s) {
    auto r = client_->request({{"op", "invoke"}, {"window", "setup"}, {"command", command}, {"args", std::move(args)}},
                              limit);
    // A request that fails or runs out of time is a test failure and gives a default Answer. A
    // refusal by the command is not: it comes back with `resolved` false and its text in `error`.
    EXPECT_TRUE(r) << r.error();
    Answer a;
    if (!r) return a;
    a.resolved = r->value("resolved", false);
    if (a.resolved) {
      a.value = r->value("value", Json());
      // The answer's JSON as text, kept beside the parsed value so that a test can compare the
      // exact form, field order included.
      a.value_json = r->value("value_json", std::string());
    } else {
      a.error = r->value("error", std::string());
    }
    return a;
  }


  // Payloads of "install-progress" as the setup window got them, in order.
  std::vector<std::string> progress() {
    // Reads all events since the program started, not just new ones: the install test counts 3
    // after its first install and still 3 after the second. A failed read gives an empty list,
    // which fails those comparisons.
    std::vector<std::string> out;
    auto all = client_->events();
    if (!all) return out;
    for (const auto& e : *all)
      if (e["event"] == "install-progress" && e["window"] == "setup")
        out.push_back(Json::parse(e["payload_json"].get<std::string>()).get<std::string>());
    return out;
  }

  fs::path zuviri() const { return m_.home() / ".zuviri"; }

  // Members are destroyed in reverse order, so the client and the child go before the machine
  // whose folders they use.
  vtr::fakes::FakeMachine m_;
  vtr::process::Child app_;
  std::optional<Client> client_;
};

TEST_F(Installers, TheBuilderConfigurationIsWrittenPrivatelyOverWhateverWasThere) {
  // An old world-readable file, and a link that points at a file of someone else's.
  fs::create_directories(zuviri());
  ::chmod(zuviri().c_str(), 0755);
  // Writing into this file in place would keep its 0644, and the check for 0600 below would fail.
  vtr::test::write_file(zuviri() / "config.yaml", "old\n");
  ::chmod((zuviri() / "config.yaml").c_str(), 0644);
  // Writing through the link would change this file, so its text is read again after the command
  // has run.
  const fs::path elsewhere = m_.home() / "elsewhere.env";
  vtr::test::write_file(elsewhere, "keep me\n");
  fs::create_symlink(elsewhere, zuviri() / ".env");
  launch();

  const std::string key = kPrefix + "abc123";
  Answer a = invoke("write_zuviri_config",
                    {{"baseUrl", "  https://ai.example.test/v1 \n"}, {"model", "\tquorlin-pro "}, {"apiKey", " " + key}});
  ASSERT_TRUE(a.resolved) << a.error;
  EXPECT_EQ(a.value_json, "null");
  // The whole text is compared, so order and indentation count. The trimmed address appears three
  // times and the key once; the provider entry instead names the variable that .env defines.
  EXPECT_EQ(vtr::test::read_file(zuviri() / "config.yaml"),
            "# Written by Quorlin after you clicked Install. Uses workspace credits.\n"
            "model:\n"
            "  provider: custom\n"
            "  default: quorlin-pro\n"
            "  base_url: https://ai.example.test/v1\n"
            "  api_key: " + key + "\n"
            "providers:\n"
            "  quorlin:\n"
            "    api: https://ai.example.test/v1\n"
            "    base_url: https://ai.example.test/v1\n"
            "    key_env: QUORLIN_AI_API_KEY\n"
            "    api_mode: chat_completions\n"
            "    transport: chat_completions\n"
            "    type: openai\n"
            "    default_model: quorlin-pro\n"
            "    models:\n"
            "      - quorlin-flash\n"
            "      - quorlin-pro\n");
  EXPECT_EQ(vtr::test::read_file(zuviri() / ".env"),
            "QUORLIN_AI_API_KEY=" + key + "\nOPENAI_API_KEY=" + key + "\nOPENAI_BASE_URL=https://ai.example.test/v1\n");
  EXPECT_EQ(mode_of(zuviri() / "config.yaml"), 0600u);
  EXPECT_EQ(mode_of(zuviri() / ".env"), 0600u);
  EXPECT_FALSE(fs::is_symlink(zuviri() / ".env"));
  EXPECT_EQ(vtr::test::read_file(elsewhere), "keep me\n");
  // A folder the user made keeps its own mode; nothing is left beside the two files.
  EXPECT_EQ(mode_of(zuviri()), 0755u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(zuviri())) names.push_back(e.path().filename());
  // A directory is listed in no fixed order. After sorting, the dot comes before the letters, and
  // a leftover temporary file would show up as a third name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".env", "config.yaml"}));

  // The texts handed over whole: trimmed, one line feed each; the key prefix may sit in a comment.
  Answer files = invoke("write_zuviri_files",
                        {{"configYaml", "\n\n  model: x\n  \n"}, {"envFile", " # key " + kPrefix + "\nA=1\n\n"}});
  ASSERT_TRUE(files.resolved) << files.error;
  EXPECT_EQ(vtr::test::read_file(zuviri() / "config.yaml"), "model: x\n");
  // Only the outer white space goes: the leading space and the second line feed at the end are
  // dropped, while the line break before A=1 stays.
  EXPECT_EQ(vtr::test::read_file(zuviri() / ".env"), "# key " + kPrefix + "\nA=1\n");
  EXPECT_EQ(mode_of(zuviri() / ".env"), 0600u);
}

TEST_F(Installers, BuilderConfigurationChecksComeInOrderAndWriteNothing) {
  launch();
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const std::string bad = "Could not configure Quorlin Computer Use: bad server address.";
  const std::string no_model = "Could not configure Quorlin Computer Use: missing model.";
  const std::string no_key = "Could not configure Quorlin Computer Use: the platform key was missing.";
  const std::string control = "Could not configure Quorlin Computer Use: a value holds a control character.";
  const std::string empty = "Could not configure Quorlin Computer Use: empty config.";
  const std::vector<Case> cases = {
      {"write_zuviri_config", {{"baseUrl", "HTTPS://x"}, {"model", "m"}, {"apiKey", kPrefix}}, bad},
      {"write_zuviri_config", {{"baseUrl", "ftp://x"}, {"model", ""}, {"apiKey", ""}}, bad},
      {"write_zuviri_config", {{"baseUrl", "http://"}, {"model", "   "}, {"apiKey", ""}}, no_model},
      {"write_zuviri_config", {{"baseUrl", "http://x"}, {"model", "m"}, {"apiKey", kPrefix.substr(0, 6)}}, no_key},
      {"write_zuviri_config", {{"baseUrl", "http://x"}, {"model", "m"}, {"apiKey", "sk-" + kPrefix}}, no_key},
      // A line feed inside a value would add a line of its own to .env.
      {"write_zuviri_config",
       {{"baseUrl", "http://x"}, {"model", "m\nOPENAI_BASE_URL=http://evil"}, {"apiKey", kPrefix}}, control},
      {"write_zuviri_config", {{"baseUrl", "http://x\r"}, {"model", "m"}, {"apiKey", kPrefix + "\x7f"}}, control},
      {"write_zuviri_config", {{"baseUrl", "http://x"}, {"model", "m"}, {"apiKey", kPrefix + "a\tb"}}, control},
      {"write_zuviri_files", {{"configYaml", " \n "}, {"envFile", kPrefix}}, empty},
      {"write_zuviri_files", {{"configYaml", "a: 1"}, {"envFile", "\t"}}, empty},
      {"write_zuviri_files", {{"configYaml", "a: " + kPrefix}, {"envFile", "A=1"}}, no_key},
  };
  // The cases share one running program and use EXPECT, so one wrong answer does not hide the
  // rest; the dumped arguments tell which case it was.
  for (const auto& c : cases) {
    Answer a = invoke(c.command, c.args);
    EXPECT_FALSE(a.resolved) << c.args.dump();
    EXPECT_EQ(a.error, c.error) << c.args.dump();
  }
  // Checked once after all the refusals: not even the folder may be made before the input has
  // passed.
  EXPECT_FALSE(fs::exists(zuviri()));

  // The prefix alone is a key; a bare "http://" an address: the new folder is the owner's alone.
  Answer ok = invoke("write_zuviri_config", {{"baseUrl", "http://"}, {"model", "m"}, {"apiKey", kPrefix}});
  ASSERT_TRUE(ok.resolved) << ok.error;
  EXPECT_EQ(mode_of(zuviri()), 0700u);
}

TEST_F(Installers, WithoutAHomeFolderNothingIsConfigured) {
  launch({}, false);
  // These values pass every other check, as do those of the next call, so the home folder is the
  // only reason left to refuse.
  Answer a = invoke("write_zuviri_config", {{"baseUrl", "http://x"}, {"model", "m"}, {"apiKey", kPrefix}});
  EXPECT_FALSE(a.resolved);
  EXPECT_EQ(a.error, "no home directory");
  Answer f = invoke("write_zuviri_files", {{"configYaml", "a: 1"}, {"envFile", kPrefix}});
  EXPECT_EQ(f.error, "no home directory");
  // The checks before it still answer first.
  Answer m = invoke("write_zuviri_config", {{"baseUrl", "http://x"}, {"model", ""}, {"apiKey", kPrefix}});
  EXPECT_EQ(m.error, "Could not configure Quorlin Computer Use: missing model.");
}

// A wheel of the builder made at test time: console script `zuviri`, extra `acp`.
fs::path make_wheel(const fs::path& dir) {
  fs::create_directories(dir);
  // A wheel is a zip archive with a dist-info folder. RECORD lists each file as "name,,", with
  // hash and size left empty, and includes itself.
  const std::string script = R"(
import sys, zipfile
files = {
  "zuviri_agent/__init__.py": "def main():\n    print('zuviri')\n",
  "zuviri_agent-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: zuviri-agent\nVersion: 1.0\nProvides-Extra: acp\n",
  "zuviri_agent-1.0.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
  "zuviri_agent-1.0.dist-info/entry_points.txt": "[console_scripts]\nzuviri = zuviri_agent:main\n",
}
record = "".join(name + ",,\n" for name in files) + "zuviri_agent-1.0.dist-info/RECORD,,\n"
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name, text in files.items():
        z.writestr(name, text)
    z.writestr("zuviri_agent-1.0.dist-info/RECORD", record)
)";
  // With -I Python ignores PYTHON variables and the user's site folder. pip reads name, version
  // and tags from the wheel's file name, so that name has to agree with the metadata.
  vtr::process::Command cmd("/usr/bin/python3.11", {"-I", "-c", script, (dir / "zuviri_agent-1.0-py3-none-any.whl").string()});
  auto made = vtr::process::run_capture(cmd);
  EXPECT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
  return dir;
}

TEST_F(Installers, TheBuilderIsInstalledWithDebiansPythonOfflineAndRemoved) {
  const fs::path wheels = make_wheel(m_.bin().file("wheels"));
  // pip takes its options from PIP_ variables: no package index, only the folder with the test
  // wheel, and no configuration file of the machine. They have to be set at launch, because the
  // installer runs pip from inside the program.
  launch({{"PATH", m_.bin().dir() + ":/usr/bin:/bin"},
          {"PIP_NO_INDEX", "1"},
          {"PIP_FIND_LINKS", wheels.string()},
          {"PIP_CONFIG_FILE", "/dev/null"}});
  const fs::path bin = m_.data() / "zuviri-venv/bin/zuviri";
  const fs::path consent = m_.data() / "local_builder_consent.json";

  // Building an environment and running pip takes far longer than the usual 10 s limit.
  Answer fresh = invoke("install_local_builder", Json::object(), 150s);
  ASSERT_TRUE(fresh.resolved) << fresh.error;
  EXPECT_EQ(fresh.value_json, R"({"ok":true,"already":false,"path":")" + bin.string() +
                                  R"(","message":"Quorlin Computer Use is installed on this Mac."})");
  EXPECT_EQ(progress(), (std::vector<std::string>{
                            "Creating a local Python environment…", "Preparing the installer…",
                            "Downloading Quorlin Computer Use. This can take a minute — the app stays usable."}));
  EXPECT_EQ(vtr::test::read_file(consent), "{\"adapter\":\"zuviri\",\"how\":\"installed\",\"consented\":true}\n");
  // Running the installed command shows that the entry point works, not just that a file exists at
  // that path.
  auto ran = vtr::process::run_capture(vtr::process::Command(bin.string()));
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out, "zuviri\n");

  // The shell's search path holds the environment's bin folder: found there, nothing runs.
  Answer again = invoke("install_local_builder", Json::object(), 60s);
  ASSERT_TRUE(again.resolved) << again.error;
  EXPECT_EQ(again.value_json, R"({"ok":true,"already":true,"path":")" + bin.string() +
                                  R"(","message":"Quorlin Computer Use is already on this Mac."})");
  EXPECT_EQ(progress().size(), 3u);
  // The consent record is rewritten by the second call: `how` goes from "installed" to
  // "already-on-path".
  EXPECT_EQ(vtr::test::read_file(consent),
            "{\"adapter\":\"zuviri\",\"how\":\"already-on-path\",\"consented\":true}\n");

  // The second round finds nothing left to remove and must still give the same answer, so removal
  // can be repeated.
  for (int i = 0; i < 2; ++i) {
    Answer removed = invoke("uninstall_local_builder");
    ASSERT_TRUE(removed.resolved) << removed.error;
    EXPECT_EQ(removed.value_json, R"({"ok":true,"already":false,"path":")" + bin.string() +
                                      R"(","message":"Quorlin Computer Use was removed from this Mac. Click Install to put it back."})");
    EXPECT_FALSE(fs::exists(m_.data() / "zuviri-venv"));
    EXPECT_FALSE(fs::exists(consent));
  }
}

}  // namespace
