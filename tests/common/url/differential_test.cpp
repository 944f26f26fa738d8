// Compares our parser and encoders with node's built-in URL, URLSearchParams and
// encodeURIComponent over the shared corpus. Entries with a "deviation" (its reason) are
// checked against their "expect" fields instead of node's answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "common/url/url.hpp"

namespace {

using nlohmann::json;
namespace url = vtr::url;

const std::string kCorpus = std::string(VTR_SOURCE_DIR) + "/tests/common/url/corpus.json";
// Both paths start at VTR_SOURCE_DIR, fixed at compile time, so the tests find the corpus whatever
// directory they are started from.
const std::string kScript = std::string(VTR_SOURCE_DIR) + "/tests/common/url/node_reference.js";

json read_corpus() {
  std::ifstream in(kCorpus);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// Runs node once over the whole corpus.
json node_answers() {
  // The single quotes keep a path with spaces as one shell argument. The script gets the corpus
  // path as its first argument, so both sides read the same file.
  std::string command = "node '" + kScript + "' '" + kCorpus + "'";
  FILE* pipe = popen(command.c_str(), "r");
  // Failures return JSON null rather than throw. SetUp looks for that null and turns it into a
  // message about node.
  if (!pipe) return nullptr;
  std::string out;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  // The exit status is known only after pclose, so output from a script that died halfway is
  // dropped here instead of being parsed.
  int status = pclose(pipe);
  if (status != 0 || out.empty()) return nullptr;
  return json::parse(out);
}

json ours(const json& entry) {
  // Starts as a successful Result, so `&*base` below is well defined. Without a "base" entry the
  // parser gets a null pointer, not this empty record.
  vtr::Result<url::Url> base = url::Url{};
  if (entry.contains("base")) {
    base = url::parse(entry["base"].get<std::string>());
    // A base that does not parse counts as failure of the whole entry, as `new URL(input, base)`
    // throws for a bad base too.
    if (!base) return json{{"failure", true}};
  }
  auto parsed = url::parse(entry["input"].get<std::string>(), entry.contains("base") ? &*base : nullptr);
  if (!parsed) return json{{"failure", true}};
  const url::Url& u = *parsed;
  // The keys are the property names of a JavaScript URL, because the comparison looks fields up
  // here by the names found in node's answer.
  return json{{"href", u.href()},         {"protocol", u.protocol()},   {"username", u.username},
              {"password", u.password},   {"host", u.host_and_port()},  {"hostname", u.host_serialized()},
              {"port", u.port_text()},    {"pathname", u.pathname()},   {"search", u.search()},
              {"hash", u.hash()},         {"origin", u.origin()}};
}

std::string describe(const json& entry) {
  return entry.contains("base") ? entry["input"].dump() + " against " + entry["base"].dump() : entry["input"].dump();
}

class Differential : public ::testing::Test {
 protected:
  // Runs once for the suite, so node is started a single time and the tests share both documents
  // through the static pointers.
  static void SetUpTestSuite() {
    corpus_ = new json(read_corpus());
    reference_ = new json(node_answers());
  }
  static void TearDownTestSuite() {
    delete corpus_;
    delete reference_;
  }
  void SetUp() override {
    // A fatal assertion in SetUp makes GoogleTest skip the test body, so no test indexes into a
    // null reference.
    ASSERT_FALSE(reference_->is_null()) << "node (v20 or later) must be on PATH to run " << kScript;
  }
  static json* corpus_;
  static json* reference_;
};
json* Differential::corpus_ = nullptr;
json* Differential::reference_ = nullptr;

TEST_F(Differential, UrlComponentsAndFailuresMatchNode) {
  const json& entries = (*corpus_)["urls"];
  const json& answers = (*reference_)["urls"];
  // Entries and answers are matched by index alone, so a length mismatch has to stop the test
  // before the loop.
  ASSERT_EQ(entries.size(), answers.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const json& entry = entries[i];
    json mine = ours(entry);
    json theirs = answers[i];
    if (entry.contains("deviation")) {
      ASSERT_TRUE(entry.contains("expect")) << describe(entry);
      theirs = entry["expect"];
      // For a deviation, checks whether node already gives everything "expect" asks for. If
      // "expect" is a failure and node returned an href, this is false at once, and the && below
      // then never looks up "failure" in the const answer, where the key is absent.
      bool same_as_node = theirs.contains("failure") == answers[i].contains("failure");
      for (const auto& [field, value] : theirs.items()) same_as_node = same_as_node && answers[i][field] == value;
      EXPECT_FALSE(same_as_node) << "node now agrees, drop the deviation of " << describe(entry);
    }
    // The presence of the "failure" key decides, not its value.
    if (theirs.contains("failure")) {
      EXPECT_TRUE(mine.contains("failure")) << describe(entry) << " parsed as " << mine.value("href", "");
      continue;
    }
    if (mine.contains("failure")) {
      ADD_FAILURE() << describe(entry) << " failed; node gives " << theirs["href"];
      continue;
    }
    // Loops over the expected fields only, so the "expect" of a deviation may name just the fields
    // that differ. A name that `mine` lacks reads as null and fails the comparison.
    for (const auto& [field, value] : theirs.items()) {
      EXPECT_EQ(mine[field], value) << field << " of " << describe(entry);
    }
  }
}

TEST_F(Differential, FormParseMatchesUrlSearchParams) {
  const json& inputs = (*corpus_)["form_parse"];
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Must start as an array: an input without pairs has to compare equal to `[]`, and a default
    // json would be null. Each pair is appended as a two-element array.
    json mine = json::array();
    for (const auto& [name, value] : url::form_parse(inputs[i].get<std::string>())) mine.push_back({name, value});
    EXPECT_EQ(mine, (*reference_)["form_parse"][i]) << inputs[i];
  }
}

TEST_F(Differential, FormSerializeMatchesUrlSearchParams) {
  const json& inputs = (*corpus_)["form_serialize"];
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& pair : inputs[i]) pairs.emplace_back(pair[0], pair[1]);
    EXPECT_EQ(url::form_serialize(pairs), (*reference_)["form_serialize"][i]) << inputs[i];
  }
}

TEST_F(Differential, ComponentSetMatchesEncodeUriComponent) {
  const json& inputs = (*corpus_)["component"];
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(url::percent_encode(inputs[i].get<std::string>(), url::EncodeSet::component),
              (*reference_)["component"][i])
        << inputs[i];
  }
}

}  // namespace
