#pragma once
// JSON text in and out on nlohmann values: one writer whose bytes match Python's json.dumps
// for the same options, and a reader that reports every problem as an error instead of throwing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"

namespace vtr::json {

struct WriteOptions {
  int indent = -1;  // -1: one line; N >= 0: newline plus N spaces per level
  bool sort_keys = false;  // by code point; otherwise insertion order (ordered_json)
  bool ensure_ascii = false;  // escape everything outside printable ASCII as \uXXXX
  // Written exactly as given, also before a line break when indenting (as Python does).
  std::string item_separator = ",";
  std::string key_separator = ":";
  bool trailing_newline = false;
};

WriteOptions compact();         // {"a":1,"b":[1,2]}
WriteOptions compact_sorted();  // as compact, keys sorted
WriteOptions indent2();         // indent 2, "," and ": ", raw UTF-8
WriteOptions python_default();  // ", " and ": ", ASCII only: plain json.dumps(value)

// Never throws. NaN and infinities have no JSON form and are written as null; strings that are
// not valid UTF-8 get U+FFFD for each bad sequence. Use try_dump to refuse both instead.
std::string dump(const nlohmann::json& value, const WriteOptions& options = {});
std::string dump(const nlohmann::ordered_json& value, const WriteOptions& options = {});

// As dump, but fails on NaN, infinities, invalid UTF-8 and binary values.
vtr::Result<std::string> try_dump(const nlohmann::json& value, const WriteOptions& options = {});
vtr::Result<std::string> try_dump(const nlohmann::ordered_json& value, const WriteOptions& options = {});

struct ParseOptions {
  bool reject_duplicates = false;  // otherwise the last value of a repeated key wins
  int max_depth = 1000;            // deeper nesting is refused rather than risking the stack
  // An integer beyond the 64-bit range is still JSON: read it as the nearest double instead of
  // refusing the text, for readers that pass on what a peer wrote.
  bool wide_integers_as_float = false;
};

// Never throws. Refuses invalid UTF-8, lone surrogate escapes, trailing text, numbers that
// overflow a double and (unless the options allow them) integers outside the 64-bit range. Error texts quote no input text
// (a secret could be in it) except the name of a repeated key.
vtr::Result<nlohmann::json> parse(std::string_view text, ParseOptions options = {});
vtr::Result<nlohmann::ordered_json> parse_ordered(std::string_view text, ParseOptions options = {});

// Whether the value holds containers nested more than `limit` deep (the value itself is the first
// level). Walks without recursion, so that it is safe on values too deep to copy or dump.
bool nested_deeper_than(const nlohmann::json& value, int limit);

// A value as a type error names it: "null", "boolean `true`", "integer `5`", "string \"x\"", "sequence", "map".
std::string describe_value(const nlohmann::json& value);

// Typed field reading for records such as {"access_token": "...", "expires_at": 123}.
// A holder that is not an object has no fields, so every key reads as missing.
enum class FieldError { missing, null, wrong_type };

// "missing field \"k\"", "field \"k\" is null", "field \"k\" has the wrong type"
std::string describe(FieldError error, std::string_view key);

// Each get_* needs the field present, non-null and of the type; integers must be JSON integers
// (not booleans, not 1.0) that fit the result type; get_number takes any number but a boolean.
template <class J> vtr::Result<std::string, FieldError> get_string(const J& obj, std::string_view key);
template <class J> vtr::Result<std::int64_t, FieldError> get_int(const J& obj, std::string_view key);
template <class J> vtr::Result<std::uint64_t, FieldError> get_uint(const J& obj, std::string_view key);
template <class J> vtr::Result<double, FieldError> get_number(const J& obj, std::string_view key);
template <class J> vtr::Result<bool, FieldError> get_bool(const J& obj, std::string_view key);
template <class J> vtr::Result<const J*, FieldError> get_object(const J& obj, std::string_view key);
template <class J> vtr::Result<const J*, FieldError> get_array(const J& obj, std::string_view key);

// Missing or null read as empty (nullopt / nullptr); only a wrong type is an error.
template <class J> vtr::Result<std::optional<std::string>, FieldError> optional_string(const J& obj, std::string_view key);
template <class J> vtr::Result<std::optional<std::int64_t>, FieldError> optional_int(const J& obj, std::string_view key);
template <class J> vtr::Result<std::optional<std::uint64_t>, FieldError> optional_uint(const J& obj, std::string_view key);
template <class J> vtr::Result<std::optional<double>, FieldError> optional_number(const J& obj, std::string_view key);
template <class J> vtr::Result<std::optional<bool>, FieldError> optional_bool(const J& obj, std::string_view key);
template <class J> vtr::Result<const J*, FieldError> optional_object(const J& obj, std::string_view key);
template <class J> vtr::Result<const J*, FieldError> optional_array(const J& obj, std::string_view key);

}  // namespace vtr::json
