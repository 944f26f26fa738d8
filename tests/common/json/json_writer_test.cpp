// The writer's bytes compared with what python3's json.dumps prints for the same value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/json/json.hpp"

namespace {

using vtr::json::WriteOptions;

// Reads one JSON value per line on stdin; the arguments are groups of six options. Prints, for
// each group in turn, every value's json.dumps text followed by NUL.
constexpr const char* kPythonScript =
    "import json,sys\n"
    "vals=[json.loads(l) for l in sys.stdin.buffer if l.strip()]\n"
    "a=sys.argv[1:]\n"
    "for g in range(0,len(a),6):\n"
    "  ind=None if a[g]==\"-\" else int(a[g])\n"
    "  for v in vals:\n"
    "    s=json.dumps(v,indent=ind,sort_keys=a[g+1]==\"1\",ensure_ascii=a[g+2]==\"1\","
    "separators=(a[g+3],a[g+4]))\n"
    "    if a[g+5]==\"1\": s+=\"\\n\"\n"
    "    sys.stdout.buffer.write(s.encode(\"utf-8\")+b\"\\0\")\n";

// Python starts slowly, so one run serves every option set: result [set][value].
std::vector<std::vector<std::string>> python_dumps(const std::vector<std::string>& lines,
                                                   const std::vector<WriteOptions>& option_sets) {
  // A writable array is required, since mkstemp puts the real name in place of the X characters.
  char path[] = "/tmp/vtr-json-test-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  {
    // The inner block closes the stream, and so flushes it, before Python opens the file.
    std::ofstream in(path, std::ios::binary);
    // Every entry must be a non-blank JSON text without a raw newline. The script reads line by
    // line and drops blank lines, which would shift all later results.
    for (const auto& l : lines) in << l << '\n';
  }
  // Quoting keeps the space in a separator such as ", " but escapes nothing, so separators must
  // not contain a single quote.
  auto arg = [](const std::string& s) { return " '" + s + "'"; };
  // The script sits between single quotes in the shell command, which is why it uses only double
  // quotes itself.
  std::string cmd = std::string("python3 -c '") + kPythonScript + "'";
  for (const auto& o : option_sets) {
    // The order must match a[g] to a[g+5] in the script. A negative indent is sent as "-", which
    // becomes None and means one line, whereas 0 stays a number and makes Python break lines
    // without indenting.
    cmd += arg(o.indent < 0 ? "-" : std::to_string(o.indent)) + arg(o.sort_keys ? "1" : "0") +
           arg(o.ensure_ascii ? "1" : "0") + arg(o.item_separator) + arg(o.key_separator) +
           arg(o.trailing_newline ? "1" : "0");
  }
  cmd += std::string(" < ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Waits for Python to finish, so the input file can then be removed. If popen failed, -1 makes
  // the status check below fail as well.
  const int status = p != nullptr ? pclose(p) : -1;
  unlink(path);
  EXPECT_EQ(status, 0) << cmd;
  std::vector<std::vector<std::string>> results(option_sets.size());
  size_t start = 0;
  for (size_t k = 0, z; (z = out.find('\0', start)) != std::string::npos; start = z + 1, ++k) {
    // Surplus output is dropped rather than stored out of range; callers check the inner size to
    // notice output that is too short.
    if (k / lines.size() < results.size()) results[k / lines.size()].push_back(out.substr(start, z - start));
  }
  return results;
}

// One value per line, given to both sides as JSON text.
const std::vector<std::string> kValues = {
    R"("plain")",
    R"("quote \" backslash \\ slash / tab \t")",
    R"("\u0000\u0001\u001f\b\f\n\r\t\u007f ~")",
    R"("line\u2028sep\u2029end")",
    "\"\xc3\xa9 \xc3\xbc \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\"",
    R"("\ud83d\ude00 \uffff \u0080 \u00ff \u0100")",
    "{\"z\":1,\"\xc3\xa9\":2,\"a\":3,\"\xf0\x9f\x98\x80\":4,\"\\uffff\":5,\"A\":6,\"\":7,\"a\\\"q\":8}",
    R"([0,-0,1,-1,9223372036854775807,-9223372036854775808,18446744073709551615,9223372036854775808])",
    R"([1e16,0.1,-0.0,1e-7,1.5,100.0,1e22,5e-324,1.7976931348623157e308,123456789.123])",
    R"([0.0,1.0,-1.5,0.0001,0.00001,9999999999999998.0,1e15,123456789012345680,2.5e-5,1E+2,-1e-300])",
    R"([2.2250738585072014e-308,1e100,0.3,1.2345678901234568e+17,-123.456e-10,1e-05,1.5e300])",
    R"({"a":{"b":[1,{"c":[]},{}],"d":null},"e":[true,false,null],"f":[[[]]],"g":{"h":{"i":"j"}}})",
    R"({})",
    R"([])",
    R"({"b":{},"a":[]})",
    R"(true)",
    R"(null)",
    R"(-0.0)",
    R"(42)",
    R"({"access_token":"abc","expires_at":123,"scopes":["r","w"],"refresh":null})",
};

// Takes the options in the same order as the script's six arguments, which makes a case easy to
// compare with its Python call.
WriteOptions make(int indent, bool sort, bool ascii, std::string item, std::string key, bool nl) {
  WriteOptions o;
  o.indent = indent;
  o.sort_keys = sort;
  o.ensure_ascii = ascii;
  o.item_separator = std::move(item);
  o.key_separator = std::move(key);
  o.trailing_newline = nl;
  return o;
}

struct OptionCase {
  const char* name;
  WriteOptions options;
};

// Beyond the presets, these combine settings that interact. With an indent and the item separator
// ", ", for instance, Python leaves the space before each line break, and the writer has to do the
// same.
const std::vector<OptionCase> kOptionCases = {
    {"compact", vtr::json::compact()},
    {"compact_sorted", vtr::json::compact_sorted()},
    {"indent2", vtr::json::indent2()},
    {"python_default", vtr::json::python_default()},
    {"indent2_sorted_ascii_newline", make(2, true, true, ",", ": ", true)},
    {"indent0_spaced_separators", make(0, false, false, ", ", ": ", false)},
    {"indent4_sorted_tight", make(4, true, false, ",", ":", false)},
    {"compact_ascii_mixed_newline", make(-1, false, true, ", ", ":", true)},
};

TEST(JsonWriterVsPython, EveryValueInEveryOptionSet) {
  std::vector<WriteOptions> sets;
  // Keeps the order of kOptionCases, so that index k selects the same case in the Python results.
  for (const auto& oc : kOptionCases) sets.push_back(oc.options);
  const auto all = python_dumps(kValues, sets);
  for (size_t k = 0; k < kOptionCases.size(); ++k) {
    const auto& oc = kOptionCases[k];
    const auto& expected = all[k];
    SCOPED_TRACE(oc.name);
    // Must stop the test on a mismatch, because the loop below indexes expected by the position in
    // kValues.
    ASSERT_EQ(expected.size(), kValues.size());
    for (size_t i = 0; i < kValues.size(); ++i) {
      SCOPED_TRACE(kValues[i]);
      // Insertion order is Python's dict order, so ordered values match with or without sorting.
      auto ordered = vtr::json::parse_ordered(kValues[i]);
      ASSERT_TRUE(ordered.ok()) << ordered.error();
      EXPECT_EQ(vtr::json::dump(*ordered, oc.options), expected[i]);
      // A plain value keeps its keys sorted and has lost the input order, so it can equal Python's
      // text only when Python sorts too. The keys U+FFFF and U+1F600 test the sort itself: by code
      // point or UTF-8 bytes U+FFFF comes first, by UTF-16 units it would come last.
      if (oc.options.sort_keys) {
        auto plain = vtr::json::parse(kValues[i]);
        ASSERT_TRUE(plain.ok()) << plain.error();
        EXPECT_EQ(vtr::json::dump(*plain, oc.options), expected[i]);
      }
    }
  }
}

// Shortest round-trip digits and their layout over many doubles: if our text did not round-trip,
// Python would read a different double and print other digits.
TEST(JsonWriterVsPython, FloatsAcrossTheRange) {
  nlohmann::json values = nlohmann::json::array();
  // A fixed seed gives the same doubles on every run, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  while (values.size() < 3000) {
    // Random bit patterns spread over all exponents, unlike random values from a range, which
    // would cluster near its upper end. Patterns that are NaN or infinite are dropped and drawn
    // again.
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  for (int k = -330; k <= 308; ++k) {
    const double p = std::pow(10.0, k);
    // The lowest powers underflow to zero, because the smallest positive double is about 4.9e-324.
    if (!std::isfinite(p) || p == 0) continue;
    values.push_back(p);
    // The direct neighbours of a power of ten look almost like it but need many digits, so
    // rounding them too early would print the power instead.
    values.push_back(std::nextafter(p, 0.0));
    values.push_back(std::nextafter(p, INFINITY));
    values.push_back(-p * 3);
  }
  for (double d : {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                   std::numeric_limits<double>::max(), std::numeric_limits<double>::epsilon(), 0.5, 2.0, 1e15 + 0.5}) {
    values.push_back(d);
  }
  // Our own text is Python's input, so it must stay on one line, which this option set ensures.
  // Python parses it and prints it again, and any digit or layout difference shows up as unequal
  // text.
  const std::string ours = vtr::json::dump(values, vtr::json::python_default());
  const auto expected = python_dumps({ours}, {vtr::json::python_default()});
  ASSERT_EQ(expected[0].size(), 1u);
  EXPECT_EQ(ours, expected[0][0]);
}

TEST(JsonWriter, NonFiniteNumbers) {
  // The two writers differ on purpose here: dump always yields text and puts null for such a
  // number, while try_dump returns an error. Its message mentions NaN for the infinities too.
  for (double d : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    const nlohmann::json v = {{"x", d}};
    EXPECT_EQ(vtr::json::dump(v), R"({"x":null})");
    auto r = vtr::json::try_dump(v);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("NaN"), std::string::npos);
  }
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string input;
    std::string raw;
    std::string ascii;
  };
  // Each bad sequence turns into one U+FFFD. C0 can't start a character and ED can't be followed
  // by A0, so their bytes are replaced singly, giving two and three marks. The first literal is
  // split after \xff because the following b would otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\"", R"("a\ufffdb")"},
      // A truncated three-byte sequence is one bad sequence; the next byte stands alone.
      {"\xe2\x82z", "\"\xEF\xBF\xBDz\"", R"("\ufffdz")"},
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("\ufffd\ufffd\ufffd")"},
      {"end\xf0\x9f\x98", "\"end\xEF\xBF\xBD\"", R"("end\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // The library stores the bytes unchecked, so bad UTF-8 first matters when the value is
    // written.
    const nlohmann::json v = c.input;
    EXPECT_EQ(vtr::json::dump(v), c.raw);
    EXPECT_EQ(vtr::json::dump(v, vtr::json::python_default()), c.ascii);
    EXPECT_FALSE(vtr::json::try_dump(v).ok());
    // Keys are checked as strictly as values.
    EXPECT_FALSE(vtr::json::try_dump(nlohmann::json{{c.input, 1}}).ok());
  }
  // A valid non-ASCII key must still pass, which shows that the refusals above concern broken
  // encoding only.
  auto good = vtr::json::try_dump(nlohmann::json{{"k\xc3\xa9", "v"}});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "{\"k\xc3\xa9\":\"v\"}");
}

TEST(JsonWriter, OrderedValuesKeepInsertionOrderUnlessSorted) {
  nlohmann::ordered_json v;
  v["z"] = 1;
  // The nested object is out of order as well, so the sorted output proves that sorting reaches
  // inner levels.
  v["a"] = {{"y", 2}, {"b", 3}};
  EXPECT_EQ(vtr::json::dump(v), R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_EQ(vtr::json::dump(v, vtr::json::compact_sorted()), R"({"a":{"b":3,"y":2},"z":1})");
}

TEST(JsonWriter, BinaryValuesAreRefused) {
  // JSON has no binary type, so dump falls back to null and try_dump reports an error, as with
  // non-finite numbers.
  const auto v = nlohmann::json::binary({1, 2, 3});
  EXPECT_EQ(vtr::json::dump(v), "null");
  EXPECT_FALSE(vtr::json::try_dump(v).ok());
}

}  // namespace
