/*
 * Exercises JSON parsing and the typed field readers that work on its result. The parser tests
 * feed text to parse and parse_ordered and check either the value, written back with dump, or the
 * error text. The field tests parse one record and run a table of reader, key and expected outcome
 * over it, with each result rendered as a short string so that readers of different return types
 * can share the table.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/json/json.hpp"

namespace {

using vtr::json::FieldError;
using vtr::json::ParseOptions;

const ParseOptions kStrict{.reject_duplicates = true};

TEST(JsonReader, DuplicateKeysLastWinsByDefault) {
  // The repeated key sits on both sides of "b", so the ordered result shows where it ends up. Had
  // the late value moved to the end, the output would begin with "b"; the plain value sorts its
  // keys and could not show this.
  const std::string text = R"({"a":1,"b":2,"a":{"x":3}})";
  auto plain = vtr::json::parse(text);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(vtr::json::dump(*plain), R"({"a":{"x":3},"b":2})");
  // Like a Python dict: the first position, the last value.
  auto ordered = vtr::json::parse_ordered(text);
  ASSERT_TRUE(ordered.ok()) << ordered.error();
  EXPECT_EQ(vtr::json::dump(*ordered), R"({"a":{"x":3},"b":2})");
  // An ordered object is stored as a list of pairs, so the size confirms that the second "a"
  // replaced the first entry instead of being added beside it.
  EXPECT_EQ(ordered->size(), 2u);
}

TEST(JsonReader, DuplicateKeysRefusedWhenAsked) {
  // Covers a plain repeat, one deep inside an array with another key in between, and the empty
  // key, which counts as a key like others.
  for (const char* text : {R"({"a":1,"a":1})", R"({"x":[{"k":null,"j":0,"k":2}]})", R"([{}, {"":1,"":2}])"}) {
    SCOPED_TRACE(text);
    auto r = vtr::json::parse(text, kStrict);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("duplicate key"), std::string::npos) << r.error();
    EXPECT_FALSE(vtr::json::parse_ordered(text, kStrict).ok());
  }
  // The same key in sibling objects is no duplicate.
  auto r = vtr::json::parse(R"([{"a":1},{"a":2,"b":{"a":3}}])", kStrict);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(vtr::json::dump(*r), R"([{"a":1},{"a":2,"b":{"a":3}}])");
}

TEST(JsonReader, BadInputIsReportedNotThrown) {
  const std::vector<std::string> bad = {
      "\"\xff\"",
      "{\"k\xc3\":1}",
      "\"\xe2\x82\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\xef\xbb",
      "[1,\xfe]",
      R"("\ud800")",
      R"("\udc00\ud800")",
      "",
      "   ",
      "1 2",
      "{\"a\":}",
      "[1,]",
      "{'a':1}",
      "NaN",
      "01",
      "1e400",
      "-1e400",
      "18446744073709551616",
      "-9223372036854775809",
      std::string("\"a\0b\"", 5),
      std::string(1001, '['),
  };
  // Each text must come back as an error result, never as an exception. The list covers broken
  // UTF-8, lone surrogates, empty input, trailing content, grammar errors and numbers out of
  // range: 18446744073709551616 is one above the largest uint64 and -9223372036854775809 one below
  // the smallest int64. The text with an embedded NUL is built with an explicit length of 5, since
  // construction from a plain literal would stop at the NUL.
  for (const auto& text : bad) {
    // Bytes that are not printable are escaped for the trace, and the cut at 20 keeps the run of
    // 1001 brackets out of the log.
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 20)));
    // Starts as a success holding null, so the check for failure below passes only if parse really
    // assigned an error.
    vtr::Result<nlohmann::json> r = nlohmann::json();
    ASSERT_NO_THROW(r = vtr::json::parse(text));
    ASSERT_FALSE(r.ok());
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(r.error().rfind("invalid JSON", 0), 0u) << r.error();
    EXPECT_FALSE(vtr::json::parse_ordered(text).ok());
  }
}

TEST(JsonReader, WideIntegersAsFloatsOnRequest) {
  vtr::json::ParseOptions wide;
  // The option widens integers only. 1e400 stays an error because no finite double can hold it,
  // and 01 because the grammar forbids a leading zero.
  wide.wide_integers_as_float = true;
  struct Case {
    std::string text;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"18446744073709551616", true},
                                         {"-9223372036854775809", true},
                                         {"[1,184467440737095516160]", true},
                                         {"1e400", false},
                                         {"01", false}}) {
    auto r = vtr::json::parse(c.text, wide);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (!r) continue;
    // In the array case the wide number is the second element, after an ordinary 1.
    const auto& v = r->is_array() ? (*r)[1] : *r;
    EXPECT_TRUE(v.is_number_float()) << c.text;
  }
  // 2 to the power 64 has an exact double, so comparing for equality is sound here.
  EXPECT_EQ(vtr::json::parse("18446744073709551616", wide)->get<double>(), 18446744073709551616.0);
}

TEST(JsonReader, NestingLimit) {
  // The limit is inclusive: 1000 nested arrays pass by default, and lowering max_depth to 999
  // refuses the same text.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(vtr::json::parse(deep).ok());
  EXPECT_FALSE(vtr::json::parse(deep, ParseOptions{.max_depth = 999}).ok());
}

TEST(JsonReader, ErrorTextsDoNotQuoteTheInput) {
  // Three ways to fail around the same word: an unterminated string, a bare word and a bad byte.
  // The message must give the position but leave out the text, so that tokens in malformed input
  // don't reach logs.
  for (const char* text : {R"({"token":"s3cr3t-value)", R"({"token":s3cr3t})", "[\"s3cr3t\xff\"]"}) {
    auto r = vtr::json::parse(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().find("s3cr3t"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("line 1, column"), std::string::npos) << r.error();
  }
}

TEST(JsonReader, AcceptsWhatPythonWrites) {
  // The input opens with a UTF-8 byte order mark, which is skipped. The escaped surrogate pair
  // must join into one four-byte character, since dump writes non-ASCII text as raw UTF-8 by
  // default.
  auto r = vtr::json::parse("\xef\xbb\xbf {\"a\": [1, 2.5, \"\\u00e9\\ud83d\\ude00\"],\n \"b\": null}\n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(vtr::json::dump(*r), "{\"a\":[1,2.5,\"\xc3\xa9\xf0\x9f\x98\x80\"],\"b\":null}");
}

// Renders a field read as "ok:<value>" or the error's name, so one table covers every reader.
template <class R>
std::string outcome(const R& r, std::function<std::string(const typename R::value_type&)> show) {
  // R is deduced from the first argument alone, because R::value_type can't be deduced. That lets
  // callers pass a lambda or a function name for show and have it converted.
  if (r.ok()) return "ok:" + show(*r);
  // With no default branch, the compiler can warn when FieldError gains a value that has no name
  // here.
  switch (r.error()) {
    case FieldError::missing: return "missing";
    case FieldError::null: return "null";
    case FieldError::wrong_type: return "wrong_type";
  }
  return "?";
}

template <class T>
std::string show_opt(const std::optional<T>& v) {
  // An optional reader succeeds with an empty value for both an absent key and null, so both print
  // as "ok:none".
  if (!v) return "none";
  // Strings appear without quotes, while numbers and booleans go through JSON, so a double 2
  // prints as "2.0" and can't pass for an integer.
  if constexpr (std::is_same_v<T, std::string>) return *v;
  else return nlohmann::json(*v).dump();
}

// The object and array readers yield pointers, and a null pointer is how the optional ones say
// there is no value.
std::string show_ptr(const nlohmann::json* v) { return v ? v->dump() : "none"; }

using Reader = std::function<std::string(const nlohmann::json&, std::string_view)>;

// Wraps each reader in one common signature, keyed by the name used in the case table. A new
// reader needs an entry here before a case can name it.
const std::map<std::string, Reader> kReaders = {
    {"string", [](auto& o, auto k) { return outcome(vtr::json::get_string(o, k), [](auto& v) { return v; }); }},
    {"int", [](auto& o, auto k) { return outcome(vtr::json::get_int(o, k), [](auto v) { return std::to_string(v); }); }},
    {"uint", [](auto& o, auto k) { return outcome(vtr::json::get_uint(o, k), [](auto v) { return std::to_string(v); }); }},
    {"number", [](auto& o, auto k) { return outcome(vtr::json::get_number(o, k), [](auto v) { return nlohmann::json(v).dump(); }); }},
    {"bool", [](auto& o, auto k) { return outcome(vtr::json::get_bool(o, k), [](auto v) { return std::string(v ? "true" : "false"); }); }},
    {"object", [](auto& o, auto k) { return outcome(vtr::json::get_object(o, k), show_ptr); }},
    {"array", [](auto& o, auto k) { return outcome(vtr::json::get_array(o, k), show_ptr); }},
    {"opt_string", [](auto& o, auto k) { return outcome(vtr::json::optional_string(o, k), show_opt<std::string>); }},
    {"opt_int", [](auto& o, auto k) { return outcome(vtr::json::optional_int(o, k), show_opt<std::int64_t>); }},
    {"opt_uint", [](auto& o, auto k) { return outcome(vtr::json::optional_uint(o, k), show_opt<std::uint64_t>); }},
    {"opt_number", [](auto& o, auto k) { return outcome(vtr::json::optional_number(o, k), show_opt<double>); }},
    {"opt_bool", [](auto& o, auto k) { return outcome(vtr::json::optional_bool(o, k), show_opt<bool>); }},
    {"opt_object", [](auto& o, auto k) { return outcome(vtr::json::optional_object(o, k), show_ptr); }},
    {"opt_array", [](auto& o, auto k) { return outcome(vtr::json::optional_array(o, k), show_ptr); }},
};

TEST(JsonFields, MissingNullAndWrongTypeToldApart) {
  // Values chosen to tempt a lenient reader: "big" fits uint64 but not int64, "whole" is integral
  // yet written as a float, and "digits" is a number inside a string.
  const auto record = vtr::json::parse(R"({"access_token":"tok","expires_at":123,"neg":-3,
      "big":18446744073709551615,"f":1.5,"whole":2.0,"flag":true,"off":false,"n":null,
      "o":{"k":1},"a":[1],"digits":"5"})");
  ASSERT_TRUE(record.ok()) << record.error();
  struct Case {
    const char* reader;
    const char* key;
    const char* expected;
  };
  // Required readers keep missing and null apart; optional ones fold both into none but still
  // report a wrong type. Booleans never count as numbers, and an integer may be read as a double
  // (123 gives 123.0), though a float is not read as an integer.
  const std::vector<Case> cases = {
      {"string", "access_token", "ok:tok"},
      {"string", "absent", "missing"},
      {"string", "n", "null"},
      {"string", "expires_at", "wrong_type"},
      {"int", "expires_at", "ok:123"},
      {"int", "neg", "ok:-3"},
      {"int", "flag", "wrong_type"},
      {"int", "off", "wrong_type"},
      {"int", "whole", "wrong_type"},
      {"int", "digits", "wrong_type"},
      {"int", "big", "wrong_type"},
      {"int", "n", "null"},
      {"uint", "big", "ok:18446744073709551615"},
      {"uint", "neg", "wrong_type"},
      {"uint", "flag", "wrong_type"},
      {"number", "f", "ok:1.5"},
      {"number", "expires_at", "ok:123.0"},
      {"number", "flag", "wrong_type"},
      {"bool", "flag", "ok:true"},
      {"bool", "off", "ok:false"},
      {"bool", "expires_at", "wrong_type"},
      {"bool", "absent", "missing"},
      {"object", "o", R"(ok:{"k":1})"},
      {"object", "a", "wrong_type"},
      {"object", "n", "null"},
      {"array", "a", "ok:[1]"},
      {"array", "o", "wrong_type"},
      {"opt_string", "access_token", "ok:tok"},
      {"opt_string", "absent", "ok:none"},
      {"opt_string", "n", "ok:none"},
      {"opt_string", "flag", "wrong_type"},
      {"opt_int", "expires_at", "ok:123"},
      {"opt_int", "n", "ok:none"},
      {"opt_int", "flag", "wrong_type"},
      {"opt_uint", "neg", "wrong_type"},
      {"opt_uint", "absent", "ok:none"},
      {"opt_number", "whole", "ok:2.0"},
      {"opt_number", "off", "wrong_type"},
      {"opt_bool", "off", "ok:false"},
      {"opt_bool", "n", "ok:none"},
      {"opt_bool", "digits", "wrong_type"},
      {"opt_object", "o", R"(ok:{"k":1})"},
      {"opt_object", "absent", "ok:none"},
      {"opt_object", "a", "wrong_type"},
      {"opt_array", "n", "ok:none"},
      {"opt_array", "o", "wrong_type"},
  };
  for (const auto& c : cases) {
    // The at lookup throws on an unknown reader name, so a typo in the table fails the test
    // instead of skipping the case.
    EXPECT_EQ(kReaders.at(c.reader)(*record, c.key), c.expected) << c.reader << " " << c.key;
  }
}

TEST(JsonFields, HolderThatIsNotAnObjectHasNoFields) {
  // The third holder is a string whose text equals the key, which must not be taken for a field of
  // that name. A wrong holder reads as a missing field, not as a wrong type.
  for (const char* text : {"[]", "null", R"("access_token")", "1"}) {
    const auto v = vtr::json::parse(text);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(kReaders.at("string")(*v, "access_token"), "missing") << text;
    EXPECT_EQ(kReaders.at("opt_string")(*v, "access_token"), "ok:none") << text;
  }
}

TEST(JsonFields, OrderedValuesAndErrorTexts) {
  const auto v = vtr::json::parse_ordered(R"({"name":"x","n":null})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*vtr::json::get_string(*v, "name"), "x");
  EXPECT_EQ(vtr::json::get_int(*v, "name").error(), FieldError::wrong_type);
  EXPECT_EQ(vtr::json::describe(FieldError::missing, "expires_at"), R"(missing field "expires_at")");
  EXPECT_EQ(vtr::json::describe(FieldError::null, "n"), R"(field "n" is null)");
  // The key is escaped as a JSON string, so a quote inside it can't end the quoted name early.
  EXPECT_EQ(vtr::json::describe(FieldError::wrong_type, "a\"b"), R"(field "a\"b" has the wrong type)");
}

}  // namespace
