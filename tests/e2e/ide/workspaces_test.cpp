// Venture workspaces through the real desktop's `venture_workspace_path`, with the real git, in
// a scratch home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "tests/drivers/desktop_launcher.hpp"

namespace {

namespace fs = std::filesystem;
using vtr::test::DesktopLauncher;
using webview::driver::Json;
using namespace std::chrono_literals;

// Each test gets a desktop of its own and asks it for a workspace through one command, then checks
// the disk as well as the answer. ensure() makes the bare call and hands a refusal back to the
// caller; ensured() builds on it and adds what a success must leave: a .git folder, and a record
// under the venture's id that names the folder. The table tests keep one desktop running through
// their rows, so clear() wipes projects and records between them. Commit hashes and inode numbers,
// taken before and after, show what a repeated call left alone.
std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  vtr::process::Command cmd("git", {"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.invalid"});
  cmd.args(args).set_stdin(vtr::process::Stdio::null);
  auto r = vtr::process::run_capture(cmd, 20s);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error());
  return r ? r->out : "";
}

// lstat answers for a link itself, not for its target. An absent path gives 0, and two absent
// files would compare equal, so an equal result proves something only together with a read of the
// file.
ino_t inode(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Workspaces : public ::testing::Test {
 protected:
  void SetUp() override { desk_.launch(); }

  fs::path home() const { return desk_.dir() / "home"; }
  fs::path root() const { return home() / "Documents" / "Quorlin" / "ventures"; }
  // Records live in the data folder, apart from the projects below home, so a reset has to cover
  // both places.
  fs::path record(const std::string& id) const { return desk_.data() / "ventures" / id / "workspace.json"; }

  // The ensure runs git before it answers: room for a loaded machine under the sanitizers.
  webview::driver::Answer ensure(const std::string& id, std::optional<std::string> name = std::nullopt) {
    Json args = {{"ventureId", id}};
    // Without a name the key is left out altogether; it is not sent as null.
    if (name) args["folderName"] = *name;
    auto a = desk_.client().invoke("main", "venture_workspace_path", args, std::nullopt, 30s);
    EXPECT_TRUE(a) << a.error();
    return a ? *a : webview::driver::Answer{};
  }

  // Answers the folder and checks what a good ensure leaves behind.
  fs::path ensured(const std::string& id, std::optional<std::string> name = std::nullopt) {
    auto a = ensure(id, name);
    EXPECT_TRUE(a.resolved) << a.error;
    // An empty path stands for failure. Joined with a file name it turns into a relative path, so
    // a test that goes on to write there must check it first.
    if (!a.resolved || !a.value.is_string()) return {};
    fs::path folder = a.value.get<std::string>();
    EXPECT_TRUE(fs::is_directory(folder / ".git")) << folder;
    // Compared as text: compact JSON, with path ahead of venture_id.
    EXPECT_EQ(vtr::test::read_file(record(id)), Json({{"path", folder.string()}, {"venture_id", id}}).dump())
        << "record of " << id;
    return folder;
  }

  // Records go together with the projects, because a record whose folder still exists would win
  // over the name the next row asks for.
  void clear() {
    fs::remove_all(home() / "Documents");
    fs::remove_all(desk_.data() / "ventures");
    fs::create_directories(desk_.data() / "ventures");
  }

  DesktopLauncher desk_{{.prefix = "vtr-desktop-e2e"}};
};

TEST_F(Workspaces, FolderNamesMarkersAndExistingFolders) {
  struct Case {
    std::string what, id;
    std::optional<std::string> name;
    // Runs after clear(), when the projects root does not exist yet; null leaves it so.
    std::function<void(const fs::path& root)> before;
    std::string folder;  // below the projects root
    std::string marker;  // what the marker holds afterwards
  };
  // Fills landing-page, the folder that "Landing Page" maps to. An empty marker writes no marker
  // file. The inner function copies both arguments, since it is called long after this one has
  // returned.
  const auto existing = [](std::string marker, std::vector<std::string> files) {
    return [=](const fs::path& root) {
      fs::create_directories(root / "landing-page");
      if (!marker.empty()) vtr::test::write_file(root / "landing-page" / ".quorlin-venture", marker);
      for (const auto& f : files) vtr::test::write_file(root / "landing-page" / f, "x");
    };
  };
  // A name is lowered and its other characters become single hyphens: "Café Deluxe 2" loses the é
  // and gives caf-deluxe-2. If nothing is left, the id without ven_ serves, and for a bare ven_
  // the word venture. A folder that belongs to another venture or holds the user's files is passed
  // over by adding the last six characters of the id, case kept: landing-page-12Cd34. In the last
  // row the marker matches the id apart from its prefix, so the folder is taken despite the
  // README.
  const Case cases[] = {
      {"the id decides", "ven_Ab12Cd34", std::nullopt, nullptr, "ab12cd34", "ven_Ab12Cd34\n"},
      {"a folder name", "ven_Ab12Cd34", "Landing Page", nullptr, "landing-page", "ven_Ab12Cd34\n"},
      {"an empty slug", "ven_Ab12Cd34", "***", nullptr, "ab12cd34", "ven_Ab12Cd34\n"},
      {"non-ASCII letters", "ven_Ab12Cd34", "Café Deluxe 2", nullptr, "caf-deluxe-2", "ven_Ab12Cd34\n"},
      {"the prefix alone", "ven_", std::nullopt, nullptr, "venture", "ven_\n"},
      {"another venture's folder", "ven_Ab12Cd34", "Landing Page", existing("ven_Zz99\n", {}),
       "landing-page-12Cd34", "ven_Ab12Cd34\n"},
      {"dot-files and the task file", "ven_Ab12Cd34", "Landing Page", existing("", {".env", "QUORLIN_TASK.md"}),
       "landing-page", "ven_Ab12Cd34\n"},
      {"the user's own files", "ven_Ab12Cd34", "Landing Page", existing("", {"README"}), "landing-page-12Cd34",
       "ven_Ab12Cd34\n"},
      {"a marker holding the id", "abc123", "Landing Page", existing("ven_abc123\n", {"README"}), "landing-page",
       "ven_abc123\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    if (c.before) c.before(root());
    fs::path folder = ensured(c.id, c.name);
    EXPECT_EQ(folder, root() / c.folder);
    EXPECT_EQ(vtr::test::read_file(folder / ".quorlin-venture"), c.marker);
  }
}

TEST_F(Workspaces, AMarkerLinkIsNeverWrittenThrough) {
  fs::create_directories(root() / "landing-page");
  fs::create_directories(home() / "elsewhere");
  // The link dangles: elsewhere exists but target does not, so a write that followed the link
  // would create target and be seen below.
  fs::create_symlink(home() / "elsewhere" / "target", root() / "landing-page" / ".quorlin-venture");
  fs::path folder = ensured("ven_Ab12Cd34", "Landing Page");
  EXPECT_EQ(folder, root() / "landing-page");
  EXPECT_TRUE(fs::is_symlink(folder / ".quorlin-venture"));
  EXPECT_FALSE(fs::exists(home() / "elsewhere" / "target"));
}

TEST_F(Workspaces, ASecondEnsureKeepsMarkerAndHistory) {
  fs::path folder = ensured("ven_Ab12Cd34");
  // With an empty path, git -C would stay in the runner's current folder and the commit would land
  // there.
  ASSERT_FALSE(folder.empty());
  vtr::test::write_file(folder / "index.html", "<h1>hi</h1>");
  git(folder, {"add", "index.html"});
  git(folder, {"commit", "-q", "-m", "first"});
  const std::string head = git(folder, {"rev-parse", "HEAD"});
  const ino_t marker = inode(folder / ".quorlin-venture");
  // A file rewritten in place keeps its inode; a new file renamed over it brings another one.
  const ino_t rec = inode(record("ven_Ab12Cd34"));

  // The recorded folder wins over a new folder name.
  EXPECT_EQ(ensured("ven_Ab12Cd34", "Something Else"), folder);
  EXPECT_EQ(git(folder, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(inode(folder / ".quorlin-venture"), marker);
  EXPECT_EQ(vtr::test::read_file(folder / ".quorlin-venture"), "ven_Ab12Cd34\n");
  EXPECT_NE(inode(record("ven_Ab12Cd34")), rec) << "the record is replaced whole";
  EXPECT_FALSE(fs::exists(root() / "something-else"));
}

TEST_F(Workspaces, ARecordThatNamesNoFolderIsIgnored) {
  const std::string stale[] = {
      R"({"path":")" + (home() / "gone").string() + R"(","venture_id":"ven_Ab12Cd34"})",
      R"({"path":5,"venture_id":"ven_Ab12Cd34"})",
      R"({"path":")" + (home() / "a-file").string() + R"(","venture_id":"ven_Ab12Cd34"})",
      "not json",
  };
  // Lies outside what clear() removes, so one write serves the whole loop.
  vtr::test::write_file(home() / "a-file", "x");
  for (const auto& text : stale) {
    SCOPED_TRACE(text);
    clear();
    fs::create_directories(record("ven_Ab12Cd34").parent_path());
    vtr::test::write_file(record("ven_Ab12Cd34"), text);
    EXPECT_EQ(ensured("ven_Ab12Cd34", "Landing Page"), root() / "landing-page");
  }
}

TEST_F(Workspaces, RefusalsCreateNothing) {
  // The id is a folder name in the record's path, so dots, a slash or nothing at all would point
  // elsewhere. The last id passes its length, as a plain literal would end at the NUL and become
  // "a".
  for (const std::string& id : std::vector<std::string>{"..", ".", "a/b", "", std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    auto a = ensure(id, "Landing Page");
    EXPECT_FALSE(a.resolved);
    EXPECT_NE(a.error.find("venture id"), std::string::npos) << a.error;
  }
  EXPECT_FALSE(fs::exists(home() / "Documents"));
  EXPECT_TRUE(fs::is_empty(desk_.data() / "ventures"));

  // A file where a folder of the projects root belongs.
  fs::create_directories(home() / "Documents");
  // Creating ventures below a plain file fails with ENOTDIR, which is 20 on Linux. No record may
  // be left for a folder that was never made.
  vtr::test::write_file(home() / "Documents" / "Quorlin", "x");
  auto blocked = ensure("ven_Ab12Cd34");
  EXPECT_EQ(blocked.error, "Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_empty(desk_.data() / "ventures"));
}

TEST_F(Workspaces, TheDocumentsFolderOfTheUsersDirectories) {
  const fs::path abs = desk_.dir() / "abs-docs";
  struct Case {
    std::string line;
    fs::path docs;
  };
  // An absolute path or one below $HOME is taken. A relative path, $HOME itself and a commented
  // line fall back to Documents.
  const Case cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Papers\"", home() / "Papers"},
      {"XDG_DOCUMENTS_DIR=\"" + abs.string() + "\"", abs},
      {"XDG_DOCUMENTS_DIR=\"Papers\"", home() / "Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"", home() / "Documents"},
      {"# XDG_DOCUMENTS_DIR=\"$HOME/Papers\"", home() / "Documents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    clear();
    fs::remove_all(home() / "Papers");
    // The desktop keeps running while this file changes, so the rows pass only if it is read again
    // at each call.
    vtr::test::write_file(desk_.dir() / "config" / "user-dirs.dirs",
                          "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n" + c.line + "\n");
    EXPECT_EQ(ensured("ven_Ab12Cd34"), c.docs / "Quorlin" / "ventures" / "ab12cd34");
  }
}

}  // namespace
