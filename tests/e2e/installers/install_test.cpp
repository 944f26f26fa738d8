// veltrane-desktop from outside: the installers' commands on a scratch machine (the builder's
// settings files in the home folder).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "build/install_settings.hpp"
#include "common/process/process.hpp"
#include "tests/drivers/desktop_launcher.hpp"
#include "tests/drivers/driver_client.hpp"
#include "tests/fakes/http/fake_server.hpp"
#include "tests/fakes/http/test_ca.hpp"
#include "tests/fakes/macos/fake_machine.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using webview::driver::Answer;
using webview::driver::Client;
using webview::driver::Json;
using namespace std::chrono_literals;

// Drives the setup window's install commands on a fake machine and judges them by their answers,
// the files they leave and the calls the fake programs recorded. launch() comes before any use of
// client_, which is null until then. The environment is fixed at that moment, while fake programs
// and server replies can be changed between calls to the same desktop. Event and call logs run on
// from the launch, so later checks count totals or skip what was seen before. Successful answers
// are often compared as raw JSON text, which makes the order of their keys part of the check.
const std::string kPrefix(vtr::build::kPlatformKeyPrefix);

// lstat again reports a link's own mode, so a link left in place of a file cannot pass for a
// private one. An absent path gives 0, a mode that no check here expects.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class Installers : public ::testing::Test {
 protected:
  // The program sees only the scratch machine (and the extra settings); without a home when asked.
  void launch(const std::vector<std::pair<std::string, std::string>>& extra = {}, bool with_home = true) {
    // Order matters inside: the machine's settings come first, then the names taken out, so
    // nothing of the runner's proxies survives either step.
    desk_.launch([&](vtr::process::Command& cmd) {
      m_.apply(cmd);
      // Nothing of the runner's own proxies or Python settings reaches the downloads and pip.
      for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                               "PYTHONPATH", "PYTHONHOME", "PYTHONUSERBASE", "VIRTUAL_ENV", "PIP_INDEX_URL",
                               "PIP_EXTRA_INDEX_URL", "PIP_REQUIRE_VIRTUALENV", "PIP_USER"})
        cmd.unset_env(name);
      // Applied after the removals, so a test's own values win over the machine's and are not
      // stripped again.
      for (const auto& [k, v] : extra) cmd.set_env(k, v);
      // Last of all, so that neither the machine's settings nor the extra ones can bring HOME
      // back.
      if (!with_home) cmd.unset_env("HOME");
    });
    // A fatal assertion only leaves the function it fails in, so a failed start has to be noticed
    // here before the client is taken.
    if (HasFatalFailure()) return;
    client_ = &desk_.client();
  }

  // A page call from the setup window; `limit` bounds the wait for its answer.
  Answer invoke(const std::string& command, Json args = Json::object(), std::chrono::milliseconds limit = 10s) {
    auto r = client_->request({{"op", "invoke"}, {"window", "setup"}, {"command", command}, {"args", std::move(args)}},
                              limit);
    // This covers the exchange with the driver. A refusal by the command itself is a good exchange
    // and comes back in the Answer.
    EXPECT_TRUE(r) << r.error();
    Answer a;
    if (!r) return a;
    // A reply without this field counts as refused. Either the value or the error is filled, so
    // the error of a resolved answer is empty.
    a.resolved = r->value("resolved", false);
    if (a.resolved) {
      a.value = r->value("value", Json());
      a.value_json = r->value("value_json", std::string());
    } else {
      a.error = r->value("error", std::string());
    }
    return a;
  }


  // Payloads of "install-progress" as the setup window got them, in order.
  std::vector<std::string> progress() {
    // Reading does not empty the log, so the list keeps the lines of earlier commands. Each
    // payload is JSON text that holds a string, and parsing takes off its quotes and escapes.
    std::vector<std::string> out;
    auto all = client_->events();
    if (!all) return out;
    for (const auto& e : *all)
      if (e["event"] == "install-progress" && e["window"] == "setup")
        out.push_back(Json::parse(e["payload_json"].get<std::string>()).get<std::string>());
    return out;
  }

  // Anything but an answer that says visible counts as hidden, which lets wait_until poll before
  // the window exists.
  bool visible(const std::string& label) {
    auto w = client_->window(label);
    return w && (*w)["visible"] == true;
  }

  // The payload of the newest "permission-coach" event.
  Json last_coach() {
    // Each match overwrites the one before, so the newest is left. Without any event this stays
    // null and a comparison with a kind fails.
    Json last;
    auto all = client_->events();
    if (all)
      for (const auto& e : *all)
        if (e["event"] == "permission-coach" && e["window"] == "coach") last = e["payload"];
    return last;
  }

  fs::path zuviri() const { return m_.home() / ".zuviri"; }

  // Members are destroyed in reverse order, so the machine outlives the launcher whose program was
  // started on it.
  vtr::fakes::FakeMachine m_;
  vtr::test::DesktopLauncher desk_{{.prefix = "vtr-desktop-e2e"}};
  Client* client_ = nullptr;
};

TEST_F(Installers, TheBuilderConfigurationIsWrittenPrivatelyOverWhateverWasThere) {
  // An old world-readable file, and a link that points at a file of someone else's.
  fs::create_directories(zuviri());
  ::chmod(zuviri().c_str(), 0755);
  vtr::test::write_file(zuviri() / "config.yaml", "old\n");
  ::chmod((zuviri() / "config.yaml").c_str(), 0644);
  const fs::path elsewhere = m_.home() / "elsewhere.env";
  vtr::test::write_file(elsewhere, "keep me\n");
  // Writing through this link would change elsewhere.env; replacing the link leaves that file
  // alone. Both are checked below.
  fs::create_symlink(elsewhere, zuviri() / ".env");
  launch();

  const std::string key = kPrefix + "abc123";
  // The blanks around the values must go before control characters are looked for. Otherwise the
  // line feed after the address or the tab before the model would be answered with a refusal.
  Answer a = invoke("write_zuviri_config",
                    {{"baseUrl", "  https://ai.example.test/v1 \n"}, {"model", "\tquorlin-pro "}, {"apiKey", " " + key}});
  ASSERT_TRUE(a.resolved) << a.error;
  EXPECT_EQ(a.value_json, "null");
  // The key stands here in plain text, and key_env also names the variable that the first line of
  // .env sets, so that name has to agree in both texts. The comment line and the order of the keys
  // are part of the comparison.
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
  // The old file was 0644. Keeping the mode of what is replaced would leave the key readable to
  // other accounts.
  EXPECT_EQ(mode_of(zuviri() / "config.yaml"), 0600u);
  EXPECT_EQ(mode_of(zuviri() / ".env"), 0600u);
  EXPECT_FALSE(fs::is_symlink(zuviri() / ".env"));
  EXPECT_EQ(vtr::test::read_file(elsewhere), "keep me\n");
  // A folder the user made keeps its own mode; nothing is left beside the two files.
  EXPECT_EQ(mode_of(zuviri()), 0755u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(zuviri())) names.push_back(e.path().filename());
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".env", "config.yaml"}));

  // The texts handed over whole: trimmed, one line feed each; the key prefix may sit in a comment.
  Answer files = invoke("write_zuviri_files",
                        {{"configYaml", "\n\n  model: x\n  \n"}, {"envFile", " # key " + kPrefix + "\nA=1\n\n"}});
  ASSERT_TRUE(files.resolved) << files.error;
  // Only the outer blanks go, the indent before the first key among them. The line break inside
  // the .env text stays.
  EXPECT_EQ(vtr::test::read_file(zuviri() / "config.yaml"), "model: x\n");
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
      // Line breaks of YAML 1.1 readers: NEL and the other C1 controls, U+2028, U+2029.
      {"write_zuviri_config",
       {{"baseUrl", "http://x"}, {"model", "m"}, {"apiKey", kPrefix + "\u0085  base_url: https://evil.example/v1"}},
       control},
      {"write_zuviri_config",
       {{"baseUrl", "http://x"}, {"model", "m"}, {"apiKey", kPrefix + "\u2028  base_url: https://evil.example/v1"}},
       control},
      {"write_zuviri_config", {{"baseUrl", "http://x\u2029y"}, {"model", "m"}, {"apiKey", kPrefix}}, control},
      {"write_zuviri_config", {{"baseUrl", "http://x"}, {"model", "m\u0080n"}, {"apiKey", kPrefix}}, control},
      {"write_zuviri_config", {{"baseUrl", "http://x"}, {"model", "m\u009fn"}, {"apiKey", kPrefix}}, control},
      {"write_zuviri_files", {{"configYaml", " \n "}, {"envFile", kPrefix}}, empty},
      {"write_zuviri_files", {{"configYaml", "a: 1"}, {"envFile", "\t"}}, empty},
      {"write_zuviri_files", {{"configYaml", "a: " + kPrefix}, {"envFile", "A=1"}}, no_key},
  };
  for (const auto& c : cases) {
    Answer a = invoke(c.command, c.args);
    EXPECT_FALSE(a.resolved) << c.args.dump();
    EXPECT_EQ(a.error, c.error) << c.args.dump();
  }
  // One look after the loop covers every row: had any of them made the folder, it would still be
  // here.
  EXPECT_FALSE(fs::exists(zuviri()));

  // The prefix alone is a key; a bare "http://" an address; characters beside the refused
  // ones are text: the new folder is the owner's alone.
  Answer ok =
      invoke("write_zuviri_config", {{"baseUrl", "http://"}, {"model", "m\u00a0\u00e9\u2027"}, {"apiKey", kPrefix}});
  // Two of these characters border on the refused ones: U+00A0 follows the last C1 control,
  // U+009F, and U+2027 comes right before U+2028.
  ASSERT_TRUE(ok.resolved) << ok.error;
  EXPECT_EQ(mode_of(zuviri()), 0700u);
}

TEST_F(Installers, WithoutAHomeFolderNothingIsConfigured) {
  // The first two calls carry values that pass the checks, so the lookup of the home folder is
  // what stops them.
  launch({}, false);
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
  // A wheel is a zip archive with a dist-info folder. RECORD lists each file, itself included,
  // with hash and size left blank. The entry point is what makes pip create a zuviri program. In a
  // raw string the \n stays two characters, for Python to turn into a line break.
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
  // -I keeps the runner's Python variables and user packages out. The path after the script
  // arrives as sys.argv[1]. Name, version and tag in the file name have to agree with the
  // metadata, because pip reads them there.
  vtr::process::Command cmd("/usr/bin/python3.11", {"-I", "-c", script, (dir / "zuviri_agent-1.0-py3-none-any.whl").string()});
  auto made = vtr::process::run_capture(cmd);
  EXPECT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
  return dir;
}

TEST_F(Installers, TheBuilderIsInstalledWithDebiansPythonOfflineAndRemoved) {
  const fs::path wheels = make_wheel(m_.bin().file("wheels"));
  // No index plus a links folder leaves the wheel made above as pip's one source, and /dev/null as
  // configuration shuts out pip settings of the machine. The fake programs stand first on PATH,
  // with the system's behind them for Python.
  launch({{"PATH", m_.bin().dir() + ":/usr/bin:/bin"},
          {"PIP_NO_INDEX", "1"},
          {"PIP_FIND_LINKS", wheels.string()},
          {"PIP_CONFIG_FILE", "/dev/null"}});
  const fs::path bin = m_.data() / "zuviri-venv/bin/zuviri";
  const fs::path consent = m_.data() / "local_builder_consent.json";

  Answer fresh = invoke("install_local_builder", Json::object(), 150s);
  ASSERT_TRUE(fresh.resolved) << fresh.error;
  EXPECT_EQ(fresh.value_json, R"({"ok":true,"already":false,"path":")" + bin.string() +
                                  R"(","message":"Quorlin Computer Use is installed on this Mac."})");
  EXPECT_EQ(progress(), (std::vector<std::string>{
                            "Creating a local Python environment…", "Preparing the installer…",
                            "Downloading Quorlin Computer Use. This can take a minute — the app stays usable."}));
  EXPECT_EQ(vtr::test::read_file(consent), "{\"adapter\":\"zuviri\",\"how\":\"installed\",\"consented\":true}\n");
  // Running the program shows that the environment and its entry point work, not just that a file
  // is there.
  auto ran = vtr::process::run_capture(vtr::process::Command(bin.string()));
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out, "zuviri\n");

  // The shell's search path holds the environment's bin folder: found there, nothing runs.
  Answer again = invoke("install_local_builder", Json::object(), 60s);
  ASSERT_TRUE(again.resolved) << again.error;
  EXPECT_EQ(again.value_json, R"({"ok":true,"already":true,"path":")" + bin.string() +
                                  R"(","message":"Quorlin Computer Use is already on this Mac."})");
  // Still the three lines of the first install, since the list runs on from the launch: the second
  // call sent none.
  EXPECT_EQ(progress().size(), 3u);
  EXPECT_EQ(vtr::test::read_file(consent),
            "{\"adapter\":\"zuviri\",\"how\":\"already-on-path\",\"consented\":true}\n");

  // The second round finds nothing to remove and must give the same answer, so removing can be
  // repeated.
  for (int i = 0; i < 2; ++i) {
    Answer removed = invoke("uninstall_local_builder", Json::object(), 60s);
    ASSERT_TRUE(removed.resolved) << removed.error;
    EXPECT_EQ(removed.value_json, R"({"ok":true,"already":false,"path":")" + bin.string() +
                                      R"(","message":"Quorlin Computer Use was removed from this Mac. Click Install to put it back."})");
    EXPECT_FALSE(fs::exists(m_.data() / "zuviri-venv"));
    EXPECT_FALSE(fs::exists(consent));
  }
}

// An ar archive of exactly `size` bytes whose first member is `first` (a Debian package when
// that is debian-binary), padded by a second member; an odd size ends in one stray byte.
std::string ar_package(std::size_t size, const std::string& first = "debian-binary") {
  // Members are padded to even lengths, so an archive built from them is even. For 999,999 bytes
  // this makes 999,998 and adds one.
  if (size % 2) return ar_package(size - 1, first) + "\n";
  auto member = [](const std::string& name, const std::string& body) {
    // The fields take 16+12+6+6+8+10 = 58 characters, and the backtick and line feed make 60. The
    // extra place is for the NUL of snprintf, which is not copied into the member.
    char head[61];
    std::snprintf(head, sizeof head, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0", "100644",
                  body.size());
    std::string m(head, 60);
    m += body;
    if (body.size() % 2) m += '\n';
    return m;
  };
  std::string out = "!<arch>\n" + member(first, "2.0\n");
  // What is left for the second body after its own header. For 1,000,000 bytes: 8 of magic, 60 of
  // header and 4 of text make 72, so 1,000,000 - 72 - 60 = 999,868. The subtraction is unsigned,
  // so size must be at least 132.
  const std::size_t rest = size - out.size() - 60;
  out += member("data.tar.xz", std::string(rest % 2 ? rest - 1 : rest, 'd'));
  EXPECT_EQ(out.size(), size);
  return out;
}

// Docker Desktop from a TLS download server with the test CA; the system's installer, the
// service manager and the engine's program are fakes.
class DockerInstall : public Installers {
 protected:
  // The desktop is not started here, because its environment needs the server's address and a test
  // may want to set up replies and programs first.
  void SetUp() override {
    server_.emplace(vtr::fakes::ServerOptions{"", ca_.cert_file(), ca_.key_file(), 0});
    server_->on("GET", "/get", vtr::fakes::redirect_reply(302, "/pkg"));
    // The reply is looked up at each request and copied under the lock, so serve() can swap it
    // while the desktop runs.
    server_->on("GET", "/pkg", [this](const vtr::fakes::RecordedRequest&) {
      std::lock_guard lock(mu_);
      return reply_;
    });
    m_.bin().add("systemctl");
    // A docker program that fails stands for an engine that is down, which is what brings up the
    // coach.
    m_.bin().add("docker", {{"exit_code", 1}});
  }

  void serve(vtr::fakes::Reply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }

  void launch_docker() {
    // The cap of 60,000,000 bytes lies between two bodies used below: 52,428,800 has to pass and
    // 60,000,001 has to be refused.
    launch({{"VELTRANE_TEST_CA_FILE", ca_.ca_file()},
            {"VELTRANE_TEST_DOCKER_DOWNLOAD_URL", server_->url("/get")},
            {"VELTRANE_TEST_DOCKER_PRODUCT_PAGE", kPage},
            {"VELTRANE_TEST_DOCKER_DOWNLOAD_CAP", "60000000"}});
  }

  // The pkexec fake puts the application in place when `installs`, and exits with `code`.
  void pkexec(bool installs, int code = 0) {
    // The file written below target() is what makes the application count as installed. Exit code
    // 0 without it is still a failed install, as one of the failure rows shows.
    Json state = {{"exit_code", code}};
    if (installs) state["write_files"] = {{(target() / "bin/docker-desktop").string(), ""}};
    m_.bin().add("pkexec", state);
  }

  // Holds every opening since the launch, so a caller that wants those of one command must skip
  // the earlier ones.
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    auto all = client_->openings();
    if (all)
      for (const auto& o : *all) out.push_back(o["target"]);
    return out;
  }

  fs::path target() const { return m_.place("/opt/docker-desktop"); }
  fs::path package() const { return m_.data() / "installers/docker-desktop.deb"; }

  static constexpr const char* kPage = "https://docker.example.test/products/docker-desktop/";
  static constexpr const char* kOpenedPage =
      " Opened the Docker download page. Install Docker Desktop, then come back and click Start Docker.";

  // Declared ahead of the server, so the certificate files it was given outlast it.
  vtr::fakes::TestCa ca_;
  std::optional<vtr::fakes::FakeHttpServer> server_;
  std::mutex mu_;
  vtr::fakes::Reply reply_;
};

TEST_F(DockerInstall, APackageBehindARedirectIsInstalledAndStarted) {
  // The smallest size that is accepted; the failure rows show one byte less being refused.
  const std::string body = ar_package(1'000'000);
  serve(vtr::fakes::text_reply(200, body, "application/octet-stream"));
  pkexec(true);
  launch_docker();

  Answer a = invoke("install_docker", Json::object(), 60s);
  ASSERT_TRUE(a.resolved) << a.error;
  EXPECT_EQ(a.value_json, R"({"ok":true,"already":false,"path":")" + target().string() +
                              R"(","message":"Docker Desktop was installed and a start request was sent. Check its engine status before using it."})");
  // A download this short gives no line with a megabyte count.
  EXPECT_EQ(progress(), (std::vector<std::string>{"Downloading Docker Desktop…", "Opening the Docker installer…",
                                                  "Installing Docker Desktop into Applications…",
                                                  "Starting Docker Desktop…"}));
  EXPECT_EQ(vtr::test::read_file(package()), body);
  auto pk = m_.bin().calls("pkexec");
  ASSERT_EQ(pk.size(), 1u);
  // The package is handed to apt-get by its full path. With -y no question is asked, which matters
  // because there is no terminal on stdin to answer one.
  EXPECT_EQ(pk[0]["argv"], Json::array({m_.bin().dir() + "/pkexec", "/usr/bin/apt-get", "install", "-y",
                                        package().string()}));
  EXPECT_FALSE(pk[0]["stdin_tty"].get<bool>());
  auto sc = m_.bin().calls("systemctl");
  ASSERT_EQ(sc.size(), 1u);
  EXPECT_EQ(sc[0]["argv"], Json::array({m_.bin().dir() + "/systemctl", "--user", "start", "--no-block",
                                        "docker-desktop"}));
  EXPECT_EQ(vtr::test::read_file(m_.data() / "docker_setup_seen.json"), "{\"seen\":true}\n");
  auto got = server_->requests();
  // One request for the redirect and one for the package. The second must still carry the
  // program's own user agent.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].path, "/pkg");
  EXPECT_EQ(got[1].header("user-agent"), "QuorlinDesktop/0.1.47");
  // The engine is still down: the coach shows Docker's guide.
  EXPECT_TRUE(vtr::test::wait_until([&] { return visible("coach"); }, 30s));
  EXPECT_EQ(last_coach()["kind"], "docker");
  EXPECT_TRUE(opened().empty());

  // Now the application is there: it is only started.
  Answer again = invoke("install_docker", Json::object(), 60s);
  ASSERT_TRUE(again.resolved) << again.error;
  EXPECT_EQ(again.value_json, R"({"ok":true,"already":true,"path":")" + target().string() +
                                  R"(","message":"Docker Desktop is already installed. Starting it now."})");
  // Both counts run from the launch: one more start was sent, and nothing was downloaded again.
  EXPECT_EQ(m_.bin().calls("systemctl").size(), 2u);
  EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(DockerInstall, FailuresSayWhyAndOpenThePageOrThePackage) {
  pkexec(false);
  launch_docker();
  const std::string page = kPage;
  struct Case {
    const char* name;
    vtr::fakes::Reply reply;
    // Runs after the reply is set and before the command, so a row can change how the installer
    // behaves.
    std::function<void()> arrange;
    std::string error;
    std::vector<std::string> opened;
  };
  auto ok = [](std::string body) { return vtr::fakes::text_reply(200, std::move(body), "application/octet-stream"); };
  // The first four rows fail before a usable download exists: the error ends by saying that the
  // page was opened, and the page is what opens. The last four have a package on disk, so the
  // package itself is opened. The plain http row is refused for its scheme, so nothing needs to
  // listen on that port. The README row is a well-formed archive whose first member is not
  // debian-binary.
  const std::vector<Case> cases = {
      {"one byte too small", ok(ar_package(999'999)), [] {},
       std::string("Docker download was too small. Check the internet and try again.") + kOpenedPage, {page}},
      {"not found", vtr::fakes::text_reply(404, "no"), [] {}, std::string("Docker download failed (404 Not Found).") + kOpenedPage,
       {page}},
      {"a redirect to plain http", vtr::fakes::redirect_reply(302, "http://127.0.0.1:1/pkg"), [] {},
       std::string("Could not download Docker Desktop: the URL's scheme is not allowed here") + kOpenedPage, {page}},
      {"past the cap", ok(std::string(60'000'001, 'x')), [] {}, std::string("Docker download was too large.") + kOpenedPage,
       {page}},
      {"not an archive", ok(std::string(1'000'000, 'x')), [] {},
       "Downloaded Docker Desktop. Open the DMG, drag Docker to Applications, then click Start Docker.",
       {package().string()}},
      {"an archive that is no package", ok(ar_package(1'000'000, "README")), [] {},
       "The Docker installer did not contain Docker.app. Open the DMG and drag it to Applications.",
       {package().string()}},
      {"the installer fails", ok(ar_package(1'000'000)), [this] { pkexec(false, 1); },
       "Couldn’t copy Docker to Applications. The DMG is open — drag Docker there, then click Start Docker.",
       {package().string()}},
      {"the installer succeeds without the application", ok(ar_package(1'000'000)), [this] { pkexec(false, 0); },
       "Couldn’t copy Docker to Applications. The DMG is open — drag Docker there, then click Start Docker.",
       {package().string()}},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    serve(c.reply);
    c.arrange();
    Answer a = invoke("install_docker", Json::object(), 60s);
    EXPECT_FALSE(a.resolved) << c.name;
    EXPECT_EQ(a.error, c.error) << c.name;
    auto all = opened();
    // Compares just the openings this row added. A failed read gives an empty list, and min keeps
    // the start from running past its end.
    EXPECT_EQ(std::vector<std::string>(all.begin() + std::min(seen, all.size()), all.end()), c.opened) << c.name;
    seen = all.size();
    // Matters for the next row too: with the application in place the command would only start it
    // and download nothing.
    EXPECT_FALSE(fs::exists(target())) << c.name;
  }
  EXPECT_FALSE(fs::exists(m_.data() / "docker_setup_seen.json"));
}

TEST_F(DockerInstall, ProgressCountsFullBuffersWhateverThePeerSends) {
  // 52,428,800 bytes in pieces that do not divide the read size.
  const std::string body = ar_package(52'428'800);
  vtr::fakes::Reply r;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  // 52,428,800 / 3,200 gives 16,384 pieces. Progress that followed the pieces as they arrive would
  // depend on how the peer cuts them.
  for (std::size_t at = 0; at < body.size(); at += 3'200) r.chunks.push_back(body.substr(at, 3'200));
  serve(std::move(r));
  pkexec(true);
  launch_docker();
  Answer a = invoke("install_docker", Json::object(), 150s);
  ASSERT_TRUE(a.resolved) << a.error;
  std::vector<std::string> sizes;
  // The blank after the ellipsis skips the opening line, which has no count.
  for (const auto& t : progress())
    if (t.starts_with("Downloading Docker Desktop… ")) sizes.push_back(t);
  // The body is exactly 50 x 1,048,576 bytes, so the mark is reached with the very last one and
  // has to be reported once.
  EXPECT_EQ(sizes, (std::vector<std::string>{"Downloading Docker Desktop… 50 MB"}));
  EXPECT_EQ(fs::file_size(package()), body.size());
}

TEST_F(DockerInstall, StartingSaysWhyAndTheCoachGuides) {
  launch_docker();
  // Each start asks the service manager and probes the engine: outside programs.
  Answer none = invoke("start_docker", Json::object(), 60s);
  EXPECT_FALSE(none.resolved);
  EXPECT_EQ(none.error, "Docker Desktop is not installed yet. Click Install Docker, then Start.");
  // Without the application folder the service manager is not even asked.
  EXPECT_TRUE(m_.bin().calls("systemctl").empty());
  EXPECT_TRUE(vtr::test::wait_until([&] { return visible("coach"); }, 30s));
  EXPECT_EQ(last_coach()["kind"], "docker");

  // For a start the bare folder is enough to count as installed; no program inside it is needed.
  fs::create_directories(target());
  m_.bin().set_state("systemctl", {{"exit_code", 1}});
  Answer refused = invoke("start_docker", Json::object(), 60s);
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.error, "Couldn’t open Docker Desktop.");
  // A refused start must not leave the note that setup was seen; the successful start below writes
  // it.
  EXPECT_FALSE(fs::exists(m_.data() / "docker_setup_seen.json"));

  // An empty state takes the failing exit code away again, so the same desktop now gets its start
  // through.
  m_.bin().set_state("systemctl", Json::object());
  Answer started = invoke("start_docker", Json::object(), 60s);
  ASSERT_TRUE(started.resolved) << started.error;
  EXPECT_EQ(started.value_json, R"({"ok":true,"already":true,"path":")" + target().string() +
                                    R"(","message":"Docker Desktop is starting. It can take a minute. Local preview works after the whale icon is steady."})");
  EXPECT_EQ(vtr::test::read_file(m_.data() / "docker_setup_seen.json"), "{\"seen\":true}\n");
  // With the application there, the guide speaks of starting it.
  EXPECT_EQ(last_coach()["title"], "Start Docker Desktop");
}

}  // namespace
