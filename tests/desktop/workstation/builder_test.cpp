// The builder installer's choices on a scratch machine: which interpreter, what a failed
// child's output becomes, and an environment that is kept or replaced.
#include <gtest/gtest.h>

#include "desktop/workstation/builder.hpp"
#include "tests/fakes/macos/fake_machine.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace install = vtr::workstation::install;
using vtr::fakes::FakeMachine;
using Json = nlohmann::json;

// A fake interpreter that reports `version` on standard output.
std::string python(FakeMachine& m, const std::string& name, const std::string& version) {
  // The line feed ends the version the way a real interpreter's output would. Callers that put the
  // fake behind a link pass the returned string on as the link's target.
  return m.bin().add(name, {{"stdout", version + "\n"}});
}

// Makes the missing parent folders first, since create_symlink does not. It throws when something
// already stands at `at`, so a link has to be removed before it is pointed elsewhere.
void link_to(const fs::path& at, const std::string& target) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

TEST(PickPython, TheFirstInterpreterReportingThreeElevenToThirteenWins) {
  struct Case {
    const char* name;
    std::function<void(FakeMachine&)> arrange;
    // Takes the machine because the expected path lies inside that case's own scratch folder,
    // which does not exist until the case runs. Nothing means that no interpreter may be picked.
    std::function<std::optional<fs::path>(FakeMachine&)> want;
  };
  const std::vector<Case> cases = {
      {"3.14 is too new, 3.12.1 reads as 3.12",
       [](FakeMachine& m) {
         // The file name promises 3.13 but the report says 3.14, and the report decides. The
         // search then goes on to python3.12, where the third number of 3.12.1 plays no part.
         python(m, "python3.13", "3.14");
         python(m, "python3.12", "3.12.1");
       },
       [](FakeMachine& m) { return fs::path(m.bin().dir()) / "python3.12"; }},
      {"2.7 on the search path, then a fixed place",
       [](FakeMachine& m) {
         python(m, "python3", "2.7");
         // The 3.11 fake sits in the search folder as py311, a name that is not expected to be
         // found there. The expected answer is the link in the fixed place, not the file it points
         // to.
         link_to(m.place("/usr/local/bin/python3.11"), python(m, "py311", "3.11"));
       },
       [](FakeMachine& m) { return m.place("/usr/local/bin/python3.11"); }},
      {"3.13 is taken; only the first line counts, trimmed",
       [](FakeMachine& m) { m.bin().add("python3", {{"stdout", "  3.13 \n3.9\n"}}); },
       [](FakeMachine& m) { return fs::path(m.bin().dir()) / "python3"; }},
      {"one that cannot report, and a version that is not a number",
       [](FakeMachine& m) {
         // The printed 3.12 would be acceptable, but the exit code of 1 makes the report
         // worthless.
         m.bin().add("python3.13", {{"stdout", "3.12"}, {"exit_code", 1}});
         // Neither report gives a usable second number: 3.x has a letter there and 3 has nothing.
         // Both candidates must be passed over without an error other than the final message.
         python(m, "python3.12", "3.x");
         python(m, "python3", "3");
       },
       [](FakeMachine&) { return std::nullopt; }},
      {"only a 3.9, and a 3.10 environment does not help",
       [](FakeMachine& m) {
         python(m, "python3", "3.9.6");
         // 3.10 is one step below the lowest accepted version, so the builder's own environment is
         // held to the same range as any other interpreter.
         link_to(m.data() / "zuviri-venv/bin/python", python(m, "py310", "3.10"));
       },
       [](FakeMachine&) { return std::nullopt; }},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    m.apply_here();
    c.arrange(m);
    auto got = install::pick_python(m.bin().dir());
    auto want = c.want(m);
    if (want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // The whole message is compared, including the typographic apostrophe, so a change of
      // wording in the installer needs the same change here.
      EXPECT_EQ(got.error(),
                "Quorlin Computer Use needs Python 3.11, 3.12, or 3.13. This Mac’s system Python is too old, and the "
                "app could not see a newer one. Install Python 3.12 from python.org or run `brew install "
                "python@3.12`, then click Install again.")
          << c.name;
    }
  }
}

// Stands for a child that ended with exit code 1, the state in which its output is turned into an
// explanation.
vtr::process::Captured output(std::string out, std::string err) {
  vtr::process::Captured c;
  c.status.code = 1;
  c.out = std::move(out);
  c.err = std::move(err);
  return c;
}

TEST(TailOutput, TheLastEightLinesOnOneLine) {
  struct Case {
    const char* name;
    std::string out, err, want;
  };
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "e" + std::to_string(i) + "\n";
  // With "head " before it and é after it this makes 306 characters. The last 280 are 279 x and
  // the é, which counts as one character although it takes two bytes in UTF-8.
  const std::string long_line(300, 'x');
  // Lines are joined with one space, so an empty line shows as an extra space: 1, empty, 2 gives
  // "1  2". In the nine-line case the 1 falls away and the empty line comes first, which leaves a
  // leading space. Standard output is used only when standard error is blank.
  const std::vector<Case> cases = {
      {"ten lines on standard error", "ignored", ten, "e3 e4 e5 e6 e7 e8 e9 e10"},
      {"blank standard error, two lines on standard output", "a\nb\n", " \n\t", "a b"},
      {"carriage returns before line feeds go, empty lines count", "", "1\r\n\r\n2\r\n", "1  2"},
      {"an empty line first among the last eight keeps its place", "", "1\n\n3\n4\n5\n6\n7\n8\n9", " 3 4 5 6 7 8 9"},
      {"nothing said", " ", "\n", "No error text from the installer."},
      {"longer than 280 characters: its end", "", "head " + long_line + "é", std::string(279, 'x') + "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(install::tail_output(output(c.out, c.err)), c.want) << c.name;
}

TEST(ExplainPipFailure, TheFirstMatchingRuleAnswers) {
  // This answer replaces the caller's context, while the other expected answers start with "Ctx.
  // ".
  const std::string older =
      "Quorlin Computer Use needs Python 3.11, 3.12, or 3.13. The installer was using an older Python. Click Install "
      "again — this build looks for Homebrew Python first.";
  struct Case {
    std::string out, err, want;
  };
  // The rows pin the order of the rules. "Could not find a version" with "No matching distribution
  // found" means an old Python, but with "that satisfies" it means a missing build, even after a
  // connection reset. A bare requires-python matches no rule and falls to the tail of the output.
  // Text on standard output is matched too when standard error is empty.
  const std::vector<Case> cases = {
      {"", "Could not find a version\nNo matching distribution found", older},
      {"ERROR: Ignored the following versions that require a different python version", "", older},
      {"", "Package requires-python >=3.11", "Ctx. Package requires-python >=3.11"},
      {"", "Connection reset\nCould not find a version that satisfies",
       "Ctx. The package index had no matching build. Connection reset Could not find a version that satisfies"},
      {"", "Max Retries Exceeded", "Ctx. Check the internet and try again."},
      {"Temporary failure in name resolution", "", "Ctx. Check the internet and try again."},
      {"out", "disk full", "Ctx. disk full"},
  };
  for (const auto& c : cases) EXPECT_EQ(install::explain_pip_failure("Ctx", output(c.out, c.err)), c.want) << c.err;
}

// A usable environment is kept; one whose interpreter is too old is deleted and made again.
TEST(InstallLocalBuilder, AnEnvironmentIsKeptOrReplacedByItsInterpreter) {
  FakeMachine m;
  m.apply_here();
  python(m, "python3.12", "3.12");
  const fs::path venv = m.data() / "zuviri-venv";
  // To be kept, the environment gets both an interpreter in the accepted range and the installed
  // program beside it.
  link_to(venv / "bin/python", python(m, "py312", "3.12"));
  m.add_file(venv / "bin/zuviri");
  std::vector<std::string> said;
  auto progress = [&](const std::string& t) { said.push_back(t); };

  auto kept = install::install_local_builder(m.bin().dir(), progress);
  ASSERT_TRUE(kept) << kept.error();
  // The dump is compared as text, so the order of the keys is part of what is checked.
  EXPECT_EQ(install::to_json(*kept).dump(), R"({"ok":true,"already":true,"path":")" + (venv / "bin/zuviri").string() +
                                                R"(","message":"Quorlin Computer Use is already on this Mac."})");
  // Progress is reported only for work being done; keeping an environment does none. It also means
  // that the list checked after the second install holds that install's messages alone.
  EXPECT_TRUE(said.empty());
  EXPECT_EQ(vtr::test::read_file(m.data() / "local_builder_consent.json"),
            "{\"adapter\":\"zuviri\",\"how\":\"already-in-venv\",\"consented\":true}\n");

  // Now the environment's interpreter says 3.10: the interpreter found makes a new one (this
  // fake leaves an environment without pip behind, which ends the install).
  fs::remove(venv / "bin/python");
  link_to(venv / "bin/python", python(m, "py310", "3.10"));
  // Replaces the earlier fake of the same name. It still answers 3.12 when asked for its version,
  // but a call with -m venv also writes an empty bin/python, just enough of an environment for the
  // install to move on to its next step.
  m.bin().add("python3.12", {{"stdout", "3.12\n"},
                             {"match", Json::array({{{"args", {"-m", "venv"}},
                                                     {"write_files", {{(venv / "bin/python").string(), ""}}}}})}});
  auto replaced = install::install_local_builder(m.bin().dir(), progress);
  ASSERT_FALSE(replaced);
  // Error 2 is ENOENT, no such file or directory.
  EXPECT_NE(replaced.error().find("(os error 2)"), std::string::npos) << replaced.error();
  EXPECT_EQ(said, (std::vector<std::string>{"Replacing an old Python environment (3.11+ is required)…",
                                            "Creating a local Python environment…", "Preparing the installer…"}));
  // The program was put there before the first install, so its absence shows that the old folder
  // was deleted and not merely written over.
  EXPECT_FALSE(fs::exists(venv / "bin/zuviri"));
  auto calls = m.bin().calls("python3.12");
  ASSERT_FALSE(calls.empty());
  // The version queries come earlier in the record, so the last call is the one that makes the
  // environment, run by the interpreter found on the search path.
  EXPECT_EQ(calls.back()["argv"], Json::array({m.bin().dir() + "/python3.12", "-m", "venv", venv.string()}));
  for (const auto& t : said) EXPECT_EQ(t.find("Docker"), std::string::npos) << t;
}

}  // namespace
