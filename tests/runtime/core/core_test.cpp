#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "runtime/core/canonical.hpp"
#include "runtime/core/ids.hpp"
#include "runtime/core/redact.hpp"
#include "runtime/core/request_id.hpp"

namespace {

using namespace vtr::core;

const std::regex kRequestId("^req_[0-9a-hjkmnp-tv-z]{12}$");

TEST(Crockford, EncodesMostSignificantFirstAndRefusesWhatDoesNotFit) {
  struct Case {
    std::int64_t n;
    int length;
    const char* want;  // nullptr: the error below
    const char* error;
  } cases[] = {
      {0, 12, "000000000000", nullptr},
      {31, 12, "00000000000z", nullptr},
      {32, 12, "000000000010", nullptr},
      {(1LL << 60) - 1, 12, "zzzzzzzzzzzz", nullptr},
      {1LL << 60, 12, nullptr, "value does not fit in length"},
      {32, 1, nullptr, "value does not fit in length"},
      {-1, 12, nullptr, "n must be non-negative"},
  };
  for (const auto& c : cases) {
    auto got = ids::encode_crockford(c.n, c.length);
    if (c.want) {
      ASSERT_TRUE(got) << c.n;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.n;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(Ids, NewIdHasOneSeparatorAndTwelveAlphabetCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = ids::new_id("req");
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, kRequestId)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
  auto trailing = ids::new_id("req__");
  ASSERT_TRUE(trailing);
  EXPECT_TRUE(std::regex_match(*trailing, kRequestId)) << *trailing;
  auto inner = ids::new_id("din_x");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->substr(0, 6), "din_x_");
}

TEST(Ids, RefusesBadPrefixesAndIdentifiers) {
  for (const char* bad : {"", "___", "re-q", "r q", "caf\xc3\xa9"}) {
    auto id = ids::new_id(bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error(), std::string("invalid prefix: '") + bad + "'");
  }
  EXPECT_EQ(ids::parse_prefix("req_0123").value(), "req");
  EXPECT_EQ(ids::parse_prefix("a_b_c").value(), "a");
  for (const char* bad : {"_abc", "abc", "abc_", ""}) {
    auto p = ids::parse_prefix(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error(), std::string("invalid identifier: '") + bad + "'");
  }
}

TEST(RequestId, KeepsOnlyWellFormedIncomingIds) {
  struct Case {
    std::optional<std::string> incoming;
    std::optional<std::string> kept;  // none: a new id
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"abcdefg", std::nullopt},
      {"abcdefgh", "abcdefgh"},
      {std::string(128, 'x'), std::string(128, 'x')},
      {std::string(129, 'x'), std::nullopt},
      {"  abc-123_X\t", "abc-123_X"},
      {"abcd.efgh", std::nullopt},
      {"abcdefgh\xc3\xa9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string got = request_id::resolve_request_id(c.incoming);
    if (c.kept) {
      EXPECT_EQ(got, *c.kept);
    } else {
      EXPECT_TRUE(std::regex_match(got, kRequestId)) << got;
    }
  }
}

TEST(Redact, EachPatternAtItsThreshold) {
  const std::string a16(16, 'a'), a20(20, 'A');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"k=sk_live_" + a16 + " end", "k=[REDACTED] end"},
      {"sk_test_" + std::string(15, 'a'), "sk_test_" + std::string(15, 'a')},
      {"pk_live_" + a16, "[REDACTED]"},
      {"sk-" + a20, "[REDACTED]"},
      {"sk-" + std::string(19, 'a'), "sk-" + std::string(19, 'a')},
      {"sk_0123456789abcDEF", "[REDACTED]"},
      {"rk_0123456789abcdef", "[REDACTED]"},
      {"rk_0123456789abcdeg", "rk_0123456789abcdeg"},
      {"lin_api_" + a16, "[REDACTED]"},
      {"rzp_test_" + std::string(10, '9'), "[REDACTED]"},
      {"ghp_" + std::string(36, 'Z'), "[REDACTED]"},
      {"ghp_" + std::string(40, 'Z'), "[REDACTED]ZZZZ"},
      {"ghp_" + std::string(35, 'Z'), "ghp_" + std::string(35, 'Z')},
      {"AKIAABCDEFGHIJ012345", "[REDACTED]"},
      {"AKIAabcdefghij012345", "AKIAabcdefghij012345"},
      {"xoxb-12345-67890", "[REDACTED]"},
      {"xoxz-1234567890", "xoxz-1234567890"},
      {"Bearer " + std::string(19, 'a'), "Bearer " + std::string(19, 'a')},
      {"Bearer " + std::string(20, 'a'), "[REDACTED]"},
      {"Bearer\t\n" + std::string(20, 'a'), "[REDACTED]"},
      {"bearer " + std::string(20, 'a'), "bearer " + std::string(20, 'a')},
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIB\nxyz\n-----END RSA PRIVATE KEY-----\nb", "a\n[REDACTED]\nb"},
      {"x -----BEGIN PRIVATE KEY-----\nMIIB", "x [REDACTED]\nMIIB"},
      {"-----BEGIN PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----"},
      {"t=eyJhbGciOi.eyJzdWIiOiIx.SflKxwRJSM;", "t=[REDACTED];"},
      {"eyJhbGci.eyJzdWIiOiIx.SflKxwRJSM", "eyJhbGci.eyJzdWIiOiIx.SflKxwRJSM"},
      {"nothing to see", "nothing to see"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact::redact_string(c.in), c.out) << c.in;
}

TEST(Redact, ExactValuesAndLongInput) {
  EXPECT_EQ(redact::redact_string("my hunter2 and hunter2", {"", "hunter2"}), "my [REDACTED] and [REDACTED]");
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "Bearer -----BEGIN ";
  EXPECT_EQ(redact::redact_string(long_text), long_text);
}

TEST(Redact, JsonValuesNotKeys) {
  const std::string key = "sk_live_" + std::string(20, 'k');
  nlohmann::json v = {{key, "Bearer " + std::string(24, 'x')},
                      {"list", {"AKIAABCDEFGHIJ012345", 7, nullptr, {{"in", "sk-" + std::string(20, 'q')}}}}};
  nlohmann::json want = {{key, "[REDACTED]"}, {"list", {"[REDACTED]", 7, nullptr, {{"in", "[REDACTED]"}}}}};
  EXPECT_EQ(redact::redact(v), want);
}

TEST(Canonical, SortedCompactAndTheEscapedDigestForm) {
  nlohmann::json v = {{"b", 1}, {"a", "\xc3\xa9"}};
  EXPECT_EQ(canonical::canonical_json(v), "{\"a\":\"\xc3\xa9\",\"b\":1}");
  EXPECT_EQ(canonical::digest_form(v), "{\"a\":\"\\u00e9\",\"b\":1}");
  EXPECT_EQ(canonical::digest(v), "aa58fba8483623bed37c1b02edfccbdd9a53123837c20bfa4cb4049993a2872e");
  EXPECT_EQ(canonical::form_digest(v), "6d9eb45284090145dc16661b06abe01185a16a7dabba07c992a131bffa6b8114");
  nlohmann::json escapes = {{"k", "\xf0\x9f\x98\x80\x01\n/\"\\"}};
  EXPECT_EQ(canonical::digest_form(escapes), "{\"k\":\"\\ud83d\\ude00\\u0001\\n/\\\"\\\\\"}");
}

}  // namespace
