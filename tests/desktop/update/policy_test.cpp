// The release policy, the version rule, the address rule and the sentences, without network.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/update/policy.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace vtr::update;

// Feeds literal versions, notes, addresses and error texts to the policy functions and compares
// the results and sentences exactly. The central path is evaluate_manifest, which weighs a release
// against the running version 0.1.47 and reads the policy comment in its notes; its result is what
// the JSON and status file tests then write out. The tests are independent of one another and
// share just this endpoint, so rows can be added in any order.
const std::string kEndpoint = "https://downloads.test/downloads/latest.json";

// The result has exactly three numbers: missing parts become 0 and a fourth is dropped. Leading
// v's, surrounding spaces and a suffix such as "-beta" are ignored. A part that is no number, or
// too large for one, counts as 0 without spoiling the others, so "x.5.7" gives 0.5.7.
TEST(DottedVersion, Examples) {
  struct Case {
    const char* text;
    Dotted want;
  } cases[] = {
      {"1.2", {1, 2, 0}},           {"0.1.48-beta.2", {0, 1, 48}}, {"v0.1.48-beta.2", {0, 1, 48}},
      {"V1.0", {1, 0, 0}},          {"vV2.3.4", {2, 3, 4}},        {"1.2.3.4", {1, 2, 3}},
      {"", {0, 0, 0}},              {"  1.2.3 ", {1, 2, 3}},       {"x.5.7", {0, 5, 7}},
      {"99999999999999999999999.1", {0, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dotted_version(c.text), c.want) << c.text;
}

// A release is forced when it is mandatory or when its minimum lies above the running version: a
// minimum of 0.1.47 forces nothing on 0.1.47, while 0.1.48 does, even with mandatory set to false.
// A comment that is not valid JSON, repeats a key, has the wrong type or lacks its closing imposes
// nothing, and the release is still offered.
TEST(Evaluate, VersionsAndPolicy) {
  const std::string comment = "<!--vtr-update ";
  struct Case {
    const char* name;
    std::string version;
    std::optional<std::string> notes;
    bool available, mandatory, force;
    std::optional<std::string> min_version;
  } cases[] = {
      {"equal", "0.1.47", std::nullopt, false, false, false, std::nullopt},
      {"equal with v", "v0.1.47", std::nullopt, false, false, false, std::nullopt},
      {"older", "0.1.46", std::nullopt, false, false, false, std::nullopt},
      {"release candidate of the next patch", "0.1.48-rc.1", std::nullopt, true, false, false, std::nullopt},
      {"mandatory", "0.1.48", comment + R"({"mandatory": true}-->)", true, true, true, std::nullopt},
      {"minimum equal to running", "0.1.48", comment + R"({"min_version": "0.1.47"} -->)", true, false, false, "0.1.47"},
      {"minimum above running", "0.1.48", comment + R"({"min_version": "0.1.48", "mandatory": false} -->)", true, false,
       true, "0.1.48"},
      {"null minimum", "0.1.48", comment + R"({"min_version": null} -->)", true, false, false, std::nullopt},
      {"not JSON", "0.1.48", comment + R"({mandatory: true} -->)", true, false, false, std::nullopt},
      {"mandatory as text", "0.1.48", comment + R"({"mandatory": "true"} -->)", true, false, false, std::nullopt},
      {"duplicated key", "0.1.48", comment + R"({"mandatory": true, "mandatory": true} -->)", true, false, false,
       std::nullopt},
      {"no closing", "0.1.48", comment + R"({"mandatory": true})", true, false, false, std::nullopt},
      {"other keys ignored", "0.1.48", comment + R"({"mandatory": true, "x": [1]} -->)", true, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The suffix of "0.1.48-rc.1" does not count, so it compares as 0.1.48 and is newer than
    // 0.1.47.
    auto r = evaluate_manifest("0.1.47", kEndpoint, {c.version, c.notes, {}, {}});
    EXPECT_EQ(r.available, c.available);
    EXPECT_TRUE(r.channel_verified);
    EXPECT_EQ(r.mandatory, c.mandatory);
    EXPECT_EQ(r.force, c.force);
    EXPECT_EQ(r.can_defer, !c.force);
    EXPECT_EQ(r.min_version, c.min_version);
    // The evaluation assigns no receipt id; that is added later by the check.
    EXPECT_EQ(r.check_id, std::nullopt);
    // Comparing the whole result shows that nothing of an older or equal release, such as its
    // version, reaches the user.
    if (!c.available) {
      EXPECT_EQ(r, UpdateCheckResult::up_to_date("0.1.47", kEndpoint));
    }
  }
  auto up = UpdateCheckResult::up_to_date("0.1.47", kEndpoint);
  EXPECT_EQ(up.honesty, "You're on 0.1.47. No newer signed release.");
  EXPECT_EQ(parse_dotted_version("1.0"), parse_dotted_version("1.0.0"));
}

// With a closing "-->" the text after it is shown, trimmed, whether or not the policy marker came
// before. Without one the notes pass through unchanged, spaces and line break included.
TEST(Evaluate, NotesShown) {
  struct Case {
    const char* name;
    std::optional<std::string> notes, shown;
  } cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"policy comment first", "<!--vtr-update {\"mandatory\":false} -->\n\nFaster sync.", "Faster sync."},
      {"no comment: whole and untrimmed", "  Faster sync.\n", "  Faster sync.\n"},
      {"closing without marker", "hidden --> shown ", "shown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = evaluate_manifest("0.1.47", kEndpoint, {" 0.1.48 ", c.notes, {}, {}});
    // The manifest's version was " 0.1.48 "; the surrounding spaces are gone from the result.
    EXPECT_EQ(r.version, "0.1.48");
    EXPECT_EQ(r.notes, c.shown);
  }
}

// Compared as text, because key order matters here and absent values must appear as null rather
// than be left out.
TEST(ResultJson, KeysInOrderAndNulls) {
  auto r = UpdateCheckResult::none("0.1.47", kEndpoint, "why");
  EXPECT_EQ(to_json(r).dump(),
            R"({"available":false,"channel_verified":false,"current_version":"0.1.47","version":null,"notes":null,)"
            R"("mandatory":false,"min_version":null,"force":false,"can_defer":true,"honesty":"why",)"
            R"("endpoint":"https://downloads.test/downloads/latest.json","check_id":null})");
}

TEST(DownloadAddress, OnlyPlainHttps) {
  struct Case {
    const char* url;
    // Null marks an address that must be accepted.
    const char* error;
  } cases[] = {
      {"https://downloads.test/a.tar.gz", nullptr},
      {"https://downloads.test/a.tar.gz?x=1", nullptr},
      {"not a url", kInvalidAddress},
      {"http://downloads.test/a.tar.gz", kInsecureAddress},
      {"https://user@downloads.test/a", kInsecureAddress},
      {"https://:pw@downloads.test/a", kInsecureAddress},
      {"https://downloads.test/a#frag", kInsecureAddress},
      {"https://downloads.test/a#", kInsecureAddress},
      {"file:///tmp/a", kInsecureAddress},
  };
  // An address that cannot be parsed is kInvalidAddress; one that parses but is not https, carries
  // a user or password, or has a fragment is kInsecureAddress. Even an empty fragment, a bare "#",
  // is refused, while a query is allowed.
  for (const auto& c : cases) {
    auto r = validate_download_url(c.url);
    if (!c.error)
      EXPECT_TRUE(r.ok()) << c.url;
    else
      EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.url;
  }
}

// Matching ignores case, and signature words win over a missing file: "signature 404" is reported
// as a signature failure. The original text is quoted unchanged inside the sentence.
TEST(InstallSentences, ByWhatTheFailureSays) {
  struct Case {
    const char* error;
    const char* sentence;
  } cases[] = {
      {"Signature verification failed", "The update file was not signed with this app's updater key (Signature verification failed). Nothing was installed."},
      {"bad MINISIGN data", "The update file was not signed with this app's updater key (bad MINISIGN data). Nothing was installed."},
      {"the Public Key is invalid", "The update file was not signed with this app's updater key (the Public Key is invalid). Nothing was installed."},
      {"status: 404 Not Found", "No signed update artifact was found (status: 404 Not Found). Nothing was installed."},
      {"Release Not Found", "No signed update artifact was found (Release Not Found). Nothing was installed."},
      {"signature 404", "The update file was not signed with this app's updater key (signature 404). Nothing was installed."},
      {"timed out", "Update did not install (timed out). The app was not replaced."},
  };
  for (const auto& c : cases) EXPECT_EQ(honesty_for_install_error(c.error), c.sentence);
}

TEST(LogVersion, EscapesWhatCouldForgeALine) {
  EXPECT_EQ(log_version(std::nullopt), "None");
  EXPECT_EQ(log_version("0.1.48"), R"(Some("0.1.48"))");
  EXPECT_EQ(log_version("a\"b\\c"), R"(Some("a\"b\\c"))");
  // The input holds a real line break, while the expected raw string holds a backslash and an n.
  // The logged value thus stays on one line and cannot pass for a second entry.
  EXPECT_EQ(log_version("1\ndesktop_update phase=installed"), R"(Some("1\ndesktop_update phase=installed"))");
  EXPECT_EQ(log_version(std::string("x\x1b[2Jy")), R"(Some("x\u{1b}[2Jy"))");
}

TEST(PersistStatus, WritesTheResultIntoAPrivateFolder) {
  vtr::test::TempDir dir("vtr-update-status");
  // Neither "made" nor "data" exists yet, so persist_status has to create both levels.
  auto folder = dir / "made/data";
  auto r = evaluate_manifest("0.1.47", kEndpoint, {"0.1.48", std::nullopt, {}, {}});
  r.check_id = "id";
  ASSERT_TRUE(persist_status(folder, r).ok());
  std::string text = vtr::test::read_file(folder / "update_status.json");
  // The first 22 characters are the brace, the line break, two spaces, the key with its quotes,
  // the colon, a space, "true" and the comma. This pins down the indentation as well as the first
  // key.
  EXPECT_EQ(text.substr(0, 22), "{\n  \"available\": true,");
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\n  \"check_id\": \"id\"\n}"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A plain file where the folder should be makes persist_status return an error.
  dir.write("file", "x");
  EXPECT_FALSE(persist_status(dir / "file", r).ok());
}

}  // namespace
