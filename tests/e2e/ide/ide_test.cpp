// Cursor sessions, the repository watch, the landing snapshot and the preview server of the
// real desktop, with fakes for the launcher, gio, xdg-open, wmctrl and xdotool.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/drivers/desktop_launcher.hpp"
#include "tests/e2e/ide/preview_clients.hpp"
#include "tests/fakes/tools/fake_tools.hpp"

namespace {

namespace fs = std::filesystem;
using vtr::test::DesktopLauncher;
using vtr::test::StalledFlood;
using webview::driver::Json;
using webview::driver::Answer;
using namespace std::chrono_literals;

// What the desktop's threads and the fakes they run may take on a loaded machine under the
// sanitizers; every wait ends as soon as its state holds.
constexpr auto kSlow = 30s;
constexpr const char* kId = "ven_Ab12Cd34";
constexpr const char* kNotInstalled =
    "Cursor is not installed in Applications. Install the Cursor app, sign in, then try again.";
constexpr const char* kDeeplink =
    "cursor://anysphere.cursor-deeplink/prompt?text=Read+QUORLIN_TASK.md+in+this+folder+and+build+everything+it+"
    "asks.+Keep+going+until+index.html+is+ready%2C+then+serve+this+folder+with+python3+-m+http.server+on+127.0.0.1+"
    "and+print+Local+preview%3A+http%3A%2F%2F127.0.0.1%3A%3Cport%3E%2F.+Do+not+invent+testimonials%2C+metrics%2C+or+"
    "social+proof.";

// One connection to 127.0.0.1:port; -1 when refused.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the bytes and reads until the server closes (at most 20 s).
std::string ask(std::uint16_t port, std::string_view request) {
  int fd = connect_to(port);
  if (fd < 0) return "<refused>";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  const auto end = std::chrono::steady_clock::now() + 20s;
  char buf[8192];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A descriptor closed with its owner.
struct Socket {
  explicit Socket(int f) : fd(f) {}
  Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Socket(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// The process's resident memory in KiB, or 0.
long rss_kib(pid_t pid) {
  std::istringstream status(vtr::test::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

std::uint16_t port_of(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix) || !url.ends_with("/")) return 0;
  return static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size())));
}

std::string ok_answer(const std::string& type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";

// Writes the file, making its folders.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  vtr::test::write_file(p, text);
}

void set_age(const fs::path& p, std::chrono::milliseconds age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

// The parent's pid from /proc/<pid>/stat, or 0.
pid_t parent_of(pid_t pid) {
  const std::string stat = vtr::test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// The child of this test that serves the driver socket `socket` (its fakes inherit the
// variable, but are not this test's children), or 0.
pid_t desktop_pid(const std::string& socket) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (parent_of(pid) != ::getpid()) continue;
    auto env = vtr::test::environ_of(pid);
    if (auto found = env.find("VELTRANE_DRIVER_SOCKET"); found != env.end() && found->second == socket) return pid;
  }
  return 0;
}

// Whether the process has a thread of that name. The desktop names its threads, so the end of
// one is a barrier: nothing it would have done can come after.
bool runs_thread(pid_t pid, const std::string& name) {
  std::error_code ec;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec))
    if (vtr::test::read_file(it->path() / "comm") == name + "\n") return true;
  return false;
}

class Ide : public ::testing::Test {
 protected:
  void TearDown() override { desk_.stop(); }

  // The desktop with the fakes first on its search path and the given waits.
  void launch(const Json& timing) {
    bin_.add("wmctrl", {{"exit_code", 1}});
    bin_.add("xdotool");
    bin_.add("xdg-open");
    bin_.add("gio");
    desk_.launch([&](vtr::process::Command& c) {
      c.set_env("VTR_TOOL_DIR", bin_.dir())
          .set_env("PATH", bin_.path_first())
          .set_env("XDG_DATA_DIRS", (desk_.dir() / "no-entries").string())
          .set_env("VELTRANE_TEST_IDE_TIMING", timing.dump());
    });
  }

  fs::path home() const { return desk_.dir() / "home"; }
  fs::path folder() const { return home() / "Documents" / "Quorlin" / "ventures" / "ab12cd34"; }
  fs::path entry() const { return desk_.dir() / "share" / "applications" / "cursor.desktop"; }

  void set_launcher(std::optional<int> exit_code) {
    fs::remove(fs::path(bin_.dir()) / "cursor");
    if (exit_code) bin_.add("cursor", {{"exit_code", *exit_code}});
  }
  void set_entry(bool present) {
    fs::remove(entry());
    if (present) put(entry(), "[Desktop Entry]\nType=Application\nName=Cursor\nExec=cursor %F\n");
  }

  // The start runs git and the launcher fakes before it answers.
  Answer start(const std::string& prompt = "Build a landing page") {
    auto a = desk_.client().invoke("main", "start_cursor_ide_session", {{"ventureId", kId}, {"prompt", prompt}},
                                   std::nullopt, kSlow);
    EXPECT_TRUE(a) << a.error();
    return a ? *a : Answer{};
  }

  // Waits until the desktop's thread of that name, once seen at work, has ended.
  bool thread_ended(const std::string& name) {
    const pid_t pid = desktop_pid(vtr::test::driver_socket(desk_.dir()));
    EXPECT_GT(pid, 0) << "no desktop child of this test";
    return pid > 0 && vtr::test::wait_until([&] { return !runs_thread(pid, name); }, kSlow, 20ms);
  }

  std::vector<Json> progress() {
    std::vector<Json> out;
    auto all = desk_.client().events();
    if (!all) return out;
    for (const auto& e : *all)
      if (e["event"] == "ide-progress" && e["window"] == "main") out.push_back(e["payload"]);
    return out;
  }
  std::optional<Json> final_event() {
    for (const auto& p : progress())
      if (p["done"] == true) return p;
    return std::nullopt;
  }

  void old_page_run(const std::optional<std::string>& nested, bool finishes) {
    launch({{"prompt_tries", 1}, {"watch_pause_ms", 50}, {"watch_quiet_ms", 300}, {"watch_passes", 100}});
    set_launcher(0);
    ASSERT_TRUE(desk_.invoke("main", "venture_workspace_path", {{"ventureId", kId}}).resolved);
    put(folder() / "index.html", std::string(5000, 'p'));
    set_age(folder() / "index.html", 3600s);
    ASSERT_TRUE(start().resolved);
    ASSERT_TRUE(vtr::test::wait_until([&] { return !progress().empty(); }, kSlow, 20ms));
    if (nested) put(folder() / *nested, "<p>");
    // The watch ends when it finishes or after its passes: its last word is in by then.
    ASSERT_TRUE(thread_ended("ide-watch"));
    EXPECT_EQ(final_event().has_value(), finishes) << Json(progress()).dump();
  }

  std::uint16_t open_preview();

  vtr::fakes::FakeBin bin_;
  DesktopLauncher desk_{{.prefix = "vtr-desktop-e2e"}};
};

const std::string kIndex = "<!doctype html><title>landing</title><p>hello</p>";

TEST_F(Ide, LaunchWaysByExitCodes) {
  launch({{"prompt_tries", 1}, {"prompt_pause_ms", 1}, {"watch_passes", 1}, {"watch_pause_ms", 1}});
  struct Case {
    std::string what;
    std::optional<int> launcher;
    bool entry;
    int gio;
    std::string error;  // empty: launched
    bool gio_called;
  };
  const Case cases[] = {
      {"the launcher opens it", 0, true, 0, "", false},
      {"a failing launcher, then the entry", 1, true, 0, "", true},
      {"no launcher, the entry", std::nullopt, true, 0, "", true},
      {"both fail", 1, true, 2, "Couldn\u2019t open the Cursor app.", true},
      {"no Cursor at all", std::nullopt, false, 0, kNotInstalled, false},
      {"a failing launcher and no entry", 1, false, 0, kNotInstalled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    fs::remove_all(desk_.data() / "ventures");
    fs::remove(desk_.data() / "last_cursor_start.json");
    set_launcher(c.launcher);
    set_entry(c.entry);
    bin_.set_state("gio", {{"exit_code", c.gio}});
    fs::remove(bin_.log_path("gio"));
    fs::remove(bin_.log_path("cursor"));

    Answer a = start("Make it *bold*\n\u00e9");
    // Whatever the outcome, the folder and its task file are there.
    EXPECT_EQ(vtr::test::read_file(folder() / "QUORLIN_TASK.md"),
              "# Quorlin task\n\nWork in this folder only. Do not touch any other project.\n\nMake it *bold*\n\u00e9\n\n");
    EXPECT_EQ(vtr::test::read_file(folder() / ".quorlin-venture"), std::string(kId) + "\n");
    if (c.error.empty()) {
      ASSERT_TRUE(a.resolved) << a.error;
      EXPECT_EQ(a.value_json, R"({"cwd":")" + folder().string() +
                                  R"(","provider":"cursor","opened":true,"message":"Cursor is opening a dedicated folder for this venture: )" +
                                  folder().string() +
                                  R"(. Press Send in that window if it is waiting. This is not your last project."})");
      EXPECT_EQ(vtr::test::read_file(desk_.data() / "last_cursor_start.json"),
                R"({"cwd":")" + folder().string() + R"(","ok":true,"venture_id":"ven_Ab12Cd34"})");
    } else {
      EXPECT_EQ(a.error, c.error);
      EXPECT_FALSE(fs::exists(desk_.data() / "last_cursor_start.json"));
    }
    if (c.launcher) {
      auto calls = bin_.calls("cursor");
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0]["argv"][1], "--new-window");
      EXPECT_EQ(calls[0]["argv"][2], folder().string());
    }
    auto gio = bin_.calls("gio");
    ASSERT_EQ(gio.size(), c.gio_called ? 1u : 0u);
    if (c.gio_called) {
      EXPECT_EQ(gio[0]["argv"], Json::array({gio[0]["argv"][0], "launch", entry().string(), folder().string()}));
    }
  }
}

TEST_F(Ide, ThePromptReachesTheFolderWindowInOrder) {
  launch({{"prompt_pause_ms", 20}, {"watch_passes", 1}, {"watch_pause_ms", 1}});
  set_launcher(0);
  // Two failed queries, then a list where another program's window comes first with the name.
  const std::string list =
      "0x01000001  0 firefox.Firefox  host ab12cd34 - search\n"
      "0x02000002  0 cursor.Cursor  host index.html \u2014 AB12CD34 \u2014 Cursor\n";
  bin_.set_state("wmctrl", {{"responses", Json::array({{{"exit_code", 1}}, {{"exit_code", 1}}, {{"stdout", list}}})}});
  ASSERT_TRUE(start().resolved);

  ASSERT_TRUE(vtr::test::wait_until([&] { return bin_.calls("xdotool").size() == 1; }, kSlow, 20ms));
  auto wm = bin_.calls("wmctrl");
  auto open = bin_.calls("xdg-open");
  auto key = bin_.calls("xdotool");
  std::vector<std::vector<std::string>> wm_args;
  for (const auto& c : wm) wm_args.push_back({c["argv"].begin() + 1, c["argv"].end()});
  const std::vector<std::vector<std::string>> want = {
      {"-lx"}, {"-lx"}, {"-lx"},             // the wait: found at the third query
      {"-lx"}, {"-i", "-a", "0x02000002"},   // the raise
      {"-lx"}, {"-i", "-a", "0x02000002"},   // the raise before the key
  };
  EXPECT_EQ(wm_args, want);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["argv"][1], kDeeplink);
  EXPECT_EQ(key[0]["argv"], Json::array({key[0]["argv"][0], "key", "--clearmodifiers", "ctrl+Return"}));
  ASSERT_EQ(wm.size(), 7u);
  EXPECT_LT(wm[4]["time_ns"], open[0]["time_ns"]) << "raised before the deeplink";
  EXPECT_LT(open[0]["time_ns"], wm[6]["time_ns"]) << "the deeplink before the second raise";
  EXPECT_LT(wm[6]["time_ns"], key[0]["time_ns"]) << "raised before the key";
}

TEST_F(Ide, AWindowThatNeverAppearsGetsThirtyQueriesAndNothingElse) {
  launch({{"prompt_pause_ms", 10}, {"watch_passes", 1}, {"watch_pause_ms", 1}});
  set_launcher(0);
  bin_.set_state("wmctrl", {{"stdout", "0x02000002  0 cursor.Cursor  host other-project \u2014 Cursor\n"
                                       "0x01000001  0 xterm.XTerm  host ab12cd34\n"}});
  Answer a = start();
  EXPECT_LT(bin_.calls("wmctrl").size(), 30u) << "the answer comes before the queries are over";
  ASSERT_TRUE(a.resolved) << a.error;
  ASSERT_TRUE(vtr::test::wait_until([&] { return bin_.calls("wmctrl").size() >= 30; }, kSlow, 20ms));
  ASSERT_TRUE(thread_ended("ide-prompt"));
  EXPECT_EQ(bin_.calls("wmctrl").size(), 30u);
  EXPECT_TRUE(bin_.calls("xdg-open").empty());
  EXPECT_TRUE(bin_.calls("xdotool").empty());
}

TEST_F(Ide, TheWatchReportsNewFilesAndFinishesOnABigQuietPage) {
  launch({{"prompt_tries", 1}, {"watch_pause_ms", 100}, {"watch_quiet_ms", 700}, {"watch_passes", 200}});
  set_launcher(0);
  ASSERT_TRUE(start().resolved);
  ASSERT_TRUE(vtr::test::wait_until([&] { return !progress().empty(); }, kSlow, 20ms));
  EXPECT_EQ(progress()[0].dump(), Json({{"done", false},
                                        {"files", Json::array()},
                                        {"preview_url", ""},
                                        {"text", "Watching " + folder().string() +
                                                     " \u2014 files Cursor writes will show up here."}})
                                      .dump());

  // Seven files arrive in one pass (one rename); dot-names and skipped folders never count.
  const fs::path staging = desk_.dir() / "staging";
  for (const char* f : {"g.txt", "a.txt", "c/x.css", "b.txt", "e.txt", "d.txt", "f.txt", ".env", "node_modules/m.js"})
    put(staging / "site" / f, "x");
  fs::rename(staging / "site", folder() / "site");
  ASSERT_TRUE(vtr::test::wait_until([&] { return progress().size() >= 2; }, kSlow, 20ms));
  auto second = progress()[1];
  EXPECT_EQ(second["text"], "Cursor wrote site/a.txt, site/b.txt, site/c/x.css, site/d.txt, site/e.txt, site/f.txt");
  EXPECT_EQ(second["files"], Json::array({"site/a.txt", "site/b.txt", "site/c/x.css", "site/d.txt", "site/e.txt",
                                          "site/f.txt"}));
  EXPECT_EQ(second["done"], false);

  // 200 bytes are not enough, however quiet the folder stays: twice the quiet time, then a
  // file whose report comes after any word on the page.
  put(folder() / "index.html", std::string(200, 'a'));
  ASSERT_TRUE(vtr::test::wait_until([&] { return progress().size() >= 3; }, kSlow, 20ms));
  EXPECT_EQ(progress()[2]["files"], Json::array({"index.html"}));
  std::this_thread::sleep_for(1500ms);
  put(folder() / "notes.txt", "n");
  ASSERT_TRUE(vtr::test::wait_until([&] {
    for (const auto& p : progress())
      if (p["files"] == Json::array({"notes.txt"})) return true;
    return false;
  }, kSlow, 20ms));
  EXPECT_FALSE(final_event());

  const std::string page = "<!doctype html><title>t</title>" + std::string(170, 'b');
  ASSERT_EQ(page.size(), 201u);
  put(folder() / "index.html", page);
  ASSERT_TRUE(vtr::test::wait_until([&] { return final_event().has_value(); }, kSlow, 20ms));
  auto done = *final_event();
  const std::string url = done["preview_url"];
  EXPECT_EQ(done["text"], "Preview is live at " + url + " \u2014 review it, then click Landing page looks ready.");
  EXPECT_EQ(done["files"], Json::array({"index.html"}));
  ASSERT_NE(port_of(url), 0) << url;
  EXPECT_EQ(ask(port_of(url), "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_of(url)) + "\r\n\r\n"),
            ok_answer("text/html; charset=utf-8", page));
  // The folder keeps its one server.
  auto landing = desk_.invoke("main", "read_venture_landing", {{"ventureId", kId}});
  EXPECT_EQ(landing.value["preview_url"], url);
}

// An index.html that was there before the start counts only once it is rewritten, or once a
// new index.html shows up anywhere below the folder.
TEST_F(Ide, AnOldUntouchedPageNeverFinishes) { old_page_run(std::nullopt, false); }
TEST_F(Ide, ANewNestedIndexFinishesAnOldBigPage) { old_page_run("site/index.html", true); }

TEST_F(Ide, TheWatchInRealTime) {
  launch({{"prompt_tries", 1}});
  set_launcher(0);
  ASSERT_TRUE(start().resolved);
  // The first word comes after the watch's first look: a page written before it is an old page.
  ASSERT_TRUE(vtr::test::wait_until([&] { return !progress().empty(); }, kSlow, 20ms));
  const auto t0 = std::chrono::steady_clock::now();
  put(folder() / "index.html", "<!doctype html>" + std::string(300, 'r'));
  ASSERT_TRUE(vtr::test::wait_until([&] { return final_event().has_value(); }, 40s, 100ms));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 20s) << "twenty seconds of quiet after the pass that saw the page";
  EXPECT_LT(took, 27s);
  ASSERT_EQ(progress().size(), 3u);
  EXPECT_EQ(progress()[1]["text"], "Cursor wrote index.html");
}

TEST_F(Ide, LandingSnapshots) {
  launch({});
  auto never = desk_.invoke("main", "read_venture_landing", {{"ventureId", "ven_never"}});
  EXPECT_EQ(never.error, "No venture folder on this Mac yet.");
  EXPECT_FALSE(fs::exists(home() / "Documents"));
  EXPECT_TRUE(fs::is_empty(desk_.data() / "ventures"));
  EXPECT_NE(desk_.invoke("main", "read_venture_landing", {{"ventureId", "a/b"}}).error.find("venture id"), std::string::npos);

  ASSERT_TRUE(desk_.invoke("main", "venture_workspace_path", {{"ventureId", kId}}).resolved);
  struct Case {
    std::string what, html;
    std::chrono::milliseconds index_age, css_age;  // at least 300 ms short of the next whole second
    std::uint64_t idle;
    bool ready, preview;
  };
  const std::string big = "<html>" + std::string(195, 'x');
  const Case cases[] = {
      {"40 bytes: no preview", std::string(40, 'h'), 100'300ms, 100'300ms, 100, false, false},
      {"41 bytes: a preview", std::string(41, 'h'), 100'300ms, 100'300ms, 100, false, true},
      {"big and quiet", big, 100'300ms, 20'300ms, 20, true, true},
      {"big but 19 s quiet", big, 100'300ms, 19'100ms, 19, false, true},
      {"big but blank", std::string(150, ' ') + "\u3000\n" + std::string(50, '\t'), 100'300ms, 100'300ms, 100, false,
       true},
      {"a time in the future", big, -100s, -100s, 0, false, true},
  };
  std::string url;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An answer later than the ages' margin may read a second more; such a round is asked
    // again, since a loaded machine is slow now and then, not every time.
    Answer a;
    for (int round = 0; round < 20; ++round) {
      const auto aged = std::chrono::steady_clock::now();
      put(folder() / "index.html", c.html);
      put(folder() / "main.css", "m{}");
      put(folder() / "style.css", "s{}");
      put(folder() / "styles.css", "\xff\xfe");
      set_age(folder() / "index.html", c.index_age);
      set_age(folder() / "style.css", c.css_age);
      set_age(folder() / "styles.css", c.css_age);
      set_age(folder() / "main.css", 0s);
      a = desk_.invoke("main", "read_venture_landing", {{"ventureId", kId}, {"folderName", "ignored"}});
      if (std::chrono::steady_clock::now() - aged < 700ms) break;
    }
    ASSERT_TRUE(a.resolved) << a.error;
    const std::string got_url = a.value["preview_url"];
    EXPECT_EQ(got_url.empty(), !c.preview);
    if (!got_url.empty()) {
      if (url.empty()) url = got_url;
      EXPECT_EQ(got_url, url) << "one server per folder";
    }
    nlohmann::ordered_json want;
    want["html"] = c.html;
    want["files"] = {{"main.css", "m{}"}, {"style.css", "s{}"}};
    want["idle_secs"] = c.idle;
    want["ready"] = c.ready;
    want["cwd"] = folder().string();
    want["preview_url"] = got_url;
    EXPECT_EQ(a.value_json, want.dump());
  }
}

TEST_F(Ide, PreviewRequests) {
  launch({});
  ASSERT_TRUE(desk_.invoke("main", "venture_workspace_path", {{"ventureId", kId}}).resolved);
  const std::string index = "<!doctype html><title>landing</title><p>hello</p>";
  put(folder() / "index.html", index);
  put(folder() / "styles.css", "body{}");
  put(folder() / "logo.PNG", "png");
  put(folder() / "img" / "a.svg", "<svg/>");
  put(folder() / ".env", "SECRET=1");
  put(desk_.dir() / "outside.html", "outside");
  fs::create_symlink(desk_.dir() / "outside.html", folder() / "out.html");
  fs::create_symlink(folder() / ".git", folder() / "repo");
  auto landing = desk_.invoke("main", "read_venture_landing", {{"ventureId", kId}});
  const std::uint16_t port = port_of(landing.value["preview_url"]);
  ASSERT_NE(port, 0) << landing.value_json;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  const std::string html = "text/html; charset=utf-8";
  struct Case {
    std::string request, answer;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n" + host + "\r\n", ok_answer(html, index)},
      {"GET /?v=2 HTTP/1.1\r\n" + host + "\r\n", ok_answer(html, index)},
      {"GET\r\n\r\n", ok_answer(html, index)},
      {"POST /index.html HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nab", ok_answer(html, index)},
      {"GET //styles.css HTTP/1.1\r\n\r\n", ok_answer("text/css; charset=utf-8", "body{}")},
      {"GET /img/a.svg HTTP/1.1\r\n\r\n", ok_answer("image/svg+xml", "<svg/>")},
      {"GET /logo.PNG HTTP/1.1\r\n\r\n", ok_answer("application/octet-stream", "png")},
      {"GET /img HTTP/1.1\r\n\r\n", ok_answer("application/octet-stream", "")},
      {"GET /a/../b HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /%2e%2e/x HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /missing.html HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /out.html HTTP/1.1\r\n\r\n", kNotFound},
      // Dot-names are never served, directly or through a link inside the folder.
      {"GET /.git/config HTTP/1.1\r\n" + host + "\r\n", kNotFound},
      {"GET /.env HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /.quorlin-venture HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /repo/config HTTP/1.1\r\n\r\n", kNotFound},
      // Only a request addressed to this server by its own name.
      {"GET / HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port) + "\r\n\r\n", kNotFound},
      {"GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n", kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(ask(port, c.request), c.answer);
  }

}

// The preview of the folder with a small index.html; its port, 0 when it did not start.
std::uint16_t Ide::open_preview() {
  put(folder() / "index.html", kIndex);
  auto landing = desk_.invoke("main", "read_venture_landing", {{"ventureId", kId}});
  const std::uint16_t port = port_of(landing.value.value("preview_url", ""));
  EXPECT_NE(port, 0) << landing.value_json;
  return port;
}

TEST_F(Ide, PreviewHeadsAreReadWhole) {
  launch({});
  ASSERT_TRUE(desk_.invoke("main", "venture_workspace_path", {{"ventureId", kId}}).resolved);
  put(folder() / "app.js", "go()");
  const std::uint16_t port = open_preview();
  ASSERT_NE(port, 0);
  const std::string own = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string evil = "Host: evil.example:" + std::to_string(port) + "\r\n";
  const std::string js = ok_answer("text/javascript; charset=utf-8", "go()");
  const std::string too_large =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nContent-Length: 25\r\n"
      "Connection: close\r\n\r\nrequest head is too large";
  auto get = [](std::size_t pad, const std::string& headers) {
    return "GET /app.js?" + std::string(pad, 'a') + " HTTP/1.1\r\n" + headers + "\r\n";
  };
  const std::string filler = "X-Filler: " + std::string(6000, 'f') + "\r\n";
  struct Case {
    std::string what, request, answer;
  };
  const Case cases[] = {
      {"a foreign host after a long target", get(5000, evil), kNotFound},
      {"a foreign host past 12 KiB of head", get(10, filler + filler + evil), kNotFound},
      {"a foreign host after its own", get(5000, own + evil), kNotFound},
      {"its own host after a long target", get(5000, own), js},
      {"a head of nearly 16 KiB", get(16 * 1024 - 200, own), js},
      {"a head past 16 KiB", get(16 * 1024, own), too_large},
      {"a head without end past 16 KiB", "GET /app.js HTTP/1.1\r\n" + std::string(20000, 'x'), too_large},
      {"a body after the head", "POST /app.js HTTP/1.1\r\n" + own + "\r\n" + std::string(40000, 'b'), js},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(port, c.request), c.answer);
  }
}

TEST_F(Ide, IdleAndSlowClientsHoldOnlyTheirOwnConnections) {
  launch({});
  ASSERT_TRUE(desk_.invoke("main", "venture_workspace_path", {{"ventureId", kId}}).resolved);
  vtr::test::write_file(folder() / "big.bin", "");
  fs::resize_file(folder() / "big.bin", 40u << 20);
  const std::uint16_t port = open_preview();
  ASSERT_NE(port, 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  // A reader that takes its first kilobyte and then nothing, so the server's sends stall.
  Socket slow(connect_to(port));
  ASSERT_GE(slow.fd, 0);
  const std::string req = "GET /big.bin HTTP/1.1\r\n" + host + "\r\n";
  ASSERT_EQ(::send(slow.fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char kib[1024];
  ASSERT_GT(::recv(slow.fd, kib, sizeof kib, MSG_WAITALL), 0);
  std::vector<Socket> idle;
  for (int i = 0; i < 20; ++i) {
    idle.emplace_back(connect_to(port));
    ASSERT_GE(idle.back().fd, 0);
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(port, "GET / HTTP/1.1\r\n" + host + "\r\n"), ok_answer("text/html; charset=utf-8", kIndex));
  const auto took = std::chrono::steady_clock::now() - t0;
  RecordProperty("fresh_get_us", std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  EXPECT_LT(took, 1s);
  // Each silent client is let go at its read limit, without an answer.
  for (auto& c : idle) {
    timeval limit{20, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char b;
    EXPECT_EQ(::recv(c.fd, &b, 1, 0), 0) << "closed without an answer";
  }
}

TEST_F(Ide, AFreshGetIsAnsweredThroughAFloodOfStalledReaders) {
  launch({});
  ASSERT_TRUE(desk_.invoke("main", "venture_workspace_path", {{"ventureId", kId}}).resolved);
  vtr::test::write_file(folder() / "big.bin", "");
  fs::resize_file(folder() / "big.bin", 64u << 20);
  const std::uint16_t port = open_preview();
  ASSERT_NE(port, 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  StalledFlood flood(port, "GET /big.bin HTTP/1.1\r\n" + host + "\r\n", 200);
  // Enough to take every place and fill a backlog of 128 before the first fresh request.
  ASSERT_TRUE(vtr::test::wait_until([&] { return flood.sent() >= 161; }, kSlow, 10ms)) << flood.sent();

  std::chrono::microseconds slowest{0};
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("fresh request " + std::to_string(i));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(ask(port, "GET / HTTP/1.1\r\n" + host + "\r\n"), ok_answer("text/html; charset=utf-8", kIndex));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    slowest = std::max(slowest, took);
    EXPECT_LT(took, 2s);
  }
  RecordProperty("slowest_fresh_get_us", std::to_string(slowest.count()));
  RecordProperty("flood_dropped", std::to_string(flood.dropped()));
}

TEST_F(Ide, AHugeSparseFileIsStreamed) {
  launch({});
  ASSERT_TRUE(desk_.invoke("main", "venture_workspace_path", {{"ventureId", kId}}).resolved);
  constexpr std::uintmax_t kHuge = 3ull << 30;
  vtr::test::write_file(folder() / "big.png", "");
  fs::resize_file(folder() / "big.png", kHuge);
  const std::uint16_t port = open_preview();
  ASSERT_NE(port, 0);
  const pid_t pid = desktop_pid(vtr::test::driver_socket(desk_.dir()));
  ASSERT_GT(pid, 0);
  auto pinger = desk_.second_client();
  ASSERT_TRUE(pinger) << pinger.error();
  const long before = rss_kib(pid);

  Socket c(connect_to(port));
  ASSERT_GE(c.fd, 0);
  const std::string req = "GET /big.png HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ASSERT_EQ(::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string head;
  std::vector<char> buf(1 << 20);
  std::uintmax_t body = 0;
  long peak = before;
  for (int chunk = 0; body < (768ull << 20); ++chunk) {
    ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << "the answer ended after " << body << " bytes of body";
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(buf.data(), static_cast<std::size_t>(n));
      if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
        body = head.size() - end - 4;
        head.resize(end + 4);
      }
    } else {
      body += static_cast<std::uintmax_t>(n);
    }
    if (chunk % 64 == 0) {
      peak = std::max(peak, rss_kib(pid));
      auto pong = pinger->request({{"op", "ping"}}, kSlow);
      ASSERT_TRUE(pong) << "the main thread did not answer while the file streamed: " << pong.error();
    }
  }
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(kHuge) +
                      "\r\nConnection: close\r\n\r\n");
  peak = std::max(peak, rss_kib(pid));
  RecordProperty("rss_growth_kib", std::to_string(peak - before));
  EXPECT_LT(peak - before, 64 * 1024) << "desktop memory grew from " << before << " KiB to " << peak << " KiB";
}

TEST_F(Ide, HostileFolders) {
  launch({});
  ASSERT_TRUE(desk_.invoke("main", "venture_workspace_path", {{"ventureId", kId}}).resolved);
  const std::uint16_t port = open_preview();
  ASSERT_NE(port, 0);
  const fs::path secret = desk_.dir() / "id_ed25519";
  put(secret, "-----BEGIN OPENSSH PRIVATE KEY----- outside text");
  put(folder() / "inner" / "page.html", std::string(300, 'i'));
  ASSERT_EQ(::mkfifo((folder() / "fifo.html").c_str(), 0644), 0);
  Socket unix_socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (folder() / "sock.html").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(unix_socket.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink("/dev/zero", folder() / "zero.html");
  fs::create_symlink(secret, folder() / "key.html");
  fs::create_symlink("/", folder() / "rootlink");
  fs::create_symlink("loop.html", folder() / "loop.html");
  fs::create_symlink(".", folder() / "self");
  fs::create_symlink("inner/page.html", folder() / "good.html");
  put(folder() / "a" / "b" / "c" / "d" / "e" / "f" / "deep.html", "deep");

  // The preview: what cannot be read is a file without content, what lies outside is missing.
  const std::string html = "text/html; charset=utf-8";
  struct Request {
    std::string path, answer;
  };
  const Request requests[] = {
      {"/fifo.html", ok_answer(html, "")},
      {"/sock.html", ok_answer(html, "")},
      {"/zero.html", kNotFound},
      {"/key.html", kNotFound},
      {"/rootlink/etc/hostname", kNotFound},
      {"/loop.html", kNotFound},
      {"/self/inner/page.html", ok_answer(html, std::string(300, 'i'))},
      {"/good.html", ok_answer(html, std::string(300, 'i'))},
      {"/a/b/c/d/e/f/deep.html", ok_answer(html, "deep")},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(ask(port, "GET " + r.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"),
              r.answer);
  }

  // The landing page: index.html and a stylesheet in turn become each hostile thing.
  vtr::test::write_file(desk_.dir() / "sparse", "");
  fs::resize_file(desk_.dir() / "sparse", 3ull << 30);
  struct Landing {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string html;
  };
  const Landing landings[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, ""},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, ""},
      {"a link to a file outside", [&](const fs::path& p) { fs::create_symlink(secret, p); }, ""},
      {"a link to a folder outside", [&](const fs::path& p) { fs::create_symlink(desk_.dir(), p); }, ""},
      {"a 3 GiB sparse file", [&](const fs::path& p) { fs::create_hard_link(desk_.dir() / "sparse", p); }, ""},
      {"a link to a page inside", [](const fs::path& p) { fs::create_symlink("inner/page.html", p); },
       std::string(300, 'i')},
  };
  for (const auto& l : landings) {
    SCOPED_TRACE(l.what);
    for (const char* name : {"index.html", "style.css"}) fs::remove(folder() / name);
    l.make(folder() / "index.html");
    l.make(folder() / "style.css");
    auto a = desk_.invoke("main", "read_venture_landing", {{"ventureId", kId}});
    ASSERT_TRUE(a.resolved) << a.error;
    EXPECT_EQ(a.value["html"], l.html);
    EXPECT_EQ(a.value["files"].contains("style.css"), !l.html.empty()) << a.value_json;
    EXPECT_EQ(a.value_json.find("outside text"), std::string::npos);
    auto pong = desk_.client().request({{"op", "ping"}}, kSlow);
    EXPECT_TRUE(pong) << pong.error();
  }
}

TEST_F(Ide, TheWatchStaysInsideTheFolder) {
  launch({{"prompt_tries", 1}, {"watch_pause_ms", 50}, {"watch_quiet_ms", 300}, {"watch_passes", 400}});
  set_launcher(0);
  ASSERT_TRUE(start().resolved);
  ASSERT_TRUE(vtr::test::wait_until([&] { return !progress().empty(); }, kSlow, 20ms));
  put(desk_.dir() / "outside" / "secret.txt", "outside");
  fs::create_symlink("/", folder() / "rootlink");
  fs::create_symlink(desk_.dir() / "outside", folder() / "outdir");
  fs::create_symlink(desk_.dir() / "outside" / "secret.txt", folder() / "secret.txt");
  ASSERT_EQ(::mkfifo((folder() / "pipe").c_str(), 0644), 0);
  put(folder() / "inner" / "a.css", "a{}");
  fs::create_symlink("inner", folder() / "inlink");
  put(folder() / "index.html", "<!doctype html>" + std::string(300, 'r'));
  ASSERT_TRUE(vtr::test::wait_until([&] { return final_event().has_value(); }, kSlow, 50ms))
      << Json(progress()).dump();
  std::set<std::string> named;
  for (const auto& p : progress())
    for (const auto& f : p["files"]) named.insert(f.get<std::string>());
  EXPECT_EQ(named, (std::set<std::string>{"index.html", "inlink/a.css", "inner/a.css", "pipe"}))
      << Json(progress()).dump();
}

}  // namespace
