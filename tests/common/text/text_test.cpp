/*
 * Checks the text helpers, from UTF-8 decoding and trimming to ASCII case, system error texts and
 * cuts by code point. For UTF-8, Python's decoder supplies the expected answers for fixed and
 * pseudo-random byte strings, so python3 must be on the PATH. The other tests compare with
 * written-out results, where non-ASCII text is mostly spelled as byte escapes.
 */
#include "common/text/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/codec/codec.hpp"

namespace {

using namespace vtr::text;

std::string hex(std::string_view s) { return vtr::codec::hex_lower(s); }

// Runs Python's decoder over every input: per line, "1 <hex>" when the strict decode succeeds
// (hex of the input), else "0 <hex of the errors='replace' decode>".
std::vector<std::string> python_decode(const std::vector<std::string>& inputs) {
  // The shell gets the script in single quotes, so the Python code may use only double quotes.
  // h[1:] drops the "x" put before each input.
  std::string cmd =
      "python3 -c 'import sys\n"
      "for h in sys.argv[1:]:\n"
      "  b = bytes.fromhex(h[1:])\n"
      "  try: b.decode(\"utf-8\"); ok = \"1\"\n"
      "  except UnicodeDecodeError: ok = \"0\"\n"
      "  print(ok, b.decode(\"utf-8\", \"replace\").encode().hex())\n'";
  // Hex digits need no shell quoting, so arbitrary bytes can travel on the command line.
  for (const auto& in : inputs) cmd += " x" + hex(in);  // "x" keeps empty inputs as arguments
  FILE* p = popen(cmd.c_str(), "r");
  // Failures give an empty list, which the caller notices because the number of answers is wrong.
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Output of a script that failed is dropped whole, even if some lines were printed.
  if (pclose(p) != 0) return {};
  std::vector<std::string> lines;
  std::istringstream ss(out);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

TEST(Utf8, ValidationAndLossyDecodingMatchPython) {
  // A hex escape takes in every hex digit that follows, so literals are split where a letter such
  // as b, c or d comes after a byte.
  std::vector<std::string> inputs = {
      "", "plain ascii", "h\xc3\xa9llo", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",  // valid
      "\xc0\xaf", "\xe0\x80\xaf", "\xf0\x80\x80\xaf", "\xc1\xbf",                  // overlong
      "\xed\xa0\x80", "\xed\xbf\xbf", "\xed\xa0\x80\xed\xb0\x80",                  // surrogates
      "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80", "\xfe\xff",  // too high
      "\xe2\x82", "\xf0\x9f\x98", "\xc2", "\x80", "\x80\xbf\x80",                  // cut / stray
      "a\xf1\x80\x80\xe1\x80\xc2" "b\x80" "c\x80\xbf" "d",                         // Unicode example
      "\xe2\x82\xac\xe2\x82", "\xf0\x9f\x98x", "\xe0\xa0", "\xef\xbf\xbd",
  };
  // Short random byte strings weighted towards lead and continuation bytes.
  std::mt19937 rng(12345);
  const unsigned char pool[] = {0x41, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf,
                                0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  for (int i = 0; i < 300; ++i) {
    std::string s;
    // Lengths run from 0 to 6, so empty strings occur as well. The generator's seed is fixed, so a
    // failing input comes back on the next run.
    for (size_t k = rng() % 7; k > 0; --k) s += static_cast<char>(pool[rng() % sizeof pool]);
    inputs.push_back(s);
  }
  auto expected = python_decode(inputs);
  // Must stop the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(expected.size(), inputs.size()) << "python3 did not answer";
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("input " + hex(inputs[i]));
    // Built in the same form as Python's lines. For valid input the lossy decode must equal the
    // input, so one comparison covers both functions.
    std::string got = std::string(is_valid_utf8(inputs[i]) ? "1" : "0") + " " +
                      hex(lossy_utf8(inputs[i]));
    EXPECT_EQ(got, expected[i]);
  }
}

TEST(Trim, AsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string in, ascii, unicode;
  };
  // The first two are white space in Unicode but not in ASCII, so only trim_unicode() may remove
  // them.
  const std::string nbsp = "\xc2\xa0", ideo = "\xe3\x80\x80", zwsp = "\xe2\x80\x8b";
  const Case cases[] = {
      {" \t\r\n\v\fx y\n", "x y", "x y"},
      {"", "", ""},
      {" \n ", "", ""},
      {nbsp + " a " + ideo, nbsp + " a " + ideo, "a"},
      {"\xc2\x85" "a\xe2\x80\xa8", "\xc2\x85" "a\xe2\x80\xa8", "a"},
      {zwsp + "a" + zwsp, zwsp + "a" + zwsp, zwsp + "a" + zwsp},  // not White_Space
      {" a\xff ", "a\xff", "a\xff"},                              // invalid bytes stop trimming
      {"\xa0 a", "\xa0 a", "\xa0 a"},                              // a lone continuation byte
      {" h\xc3\xa9", "h\xc3\xa9", "h\xc3\xa9"},
  };
  for (const auto& c : cases) {
    // Shown as hex because the inputs hold invisible and invalid bytes.
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(trim_ascii(c.in), c.ascii);
    EXPECT_EQ(trim_unicode(c.in), c.unicode);
  }
  EXPECT_EQ(trim_ascii_start("  a  "), "a  ");
  EXPECT_EQ(trim_unicode_end(" a" + nbsp), " a");
  // The second argument is a set of characters, not a fixed prefix or suffix: dots and spaces go
  // from both ends in whatever order they come.
  EXPECT_EQ(trim_chars("..  name. .", ". "), "name");
  EXPECT_EQ(trim_chars("...", "."), "");
}

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  // The characters @ [ ` { are the direct neighbours of the letter ranges in ASCII, so a range
  // that is off by one would change them.
  EXPECT_EQ(ascii_lower(" Claude\xc3\x89Z@[`{"), " claude\xc3\x89z@[`{");
  EXPECT_EQ(ascii_upper("cursor\xc3\xa9"), "CURSOR\xc3\xa9");
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xc3\xa9", "\xc3\x89"));
  EXPECT_FALSE(equals_ignore_ascii_case("abc", "abcd"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("Bearer xyz", "bearer "));
  // The text is shorter than the prefix, which must give false and not a read past its end.
  EXPECT_FALSE(starts_with_ignore_ascii_case("Bear", "bearer"));
  EXPECT_TRUE(ends_with_ignore_ascii_case("IMAGE.PNG", ".png"));
  EXPECT_FALSE(ends_with_ignore_ascii_case("png", ".png"));
}

TEST(OsErrorText, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  // A number the system does not know still yields a text, not an empty string.
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

}  // namespace

namespace {

// The sample has code points of 1, 2, 3, 4 and 1 bytes, so 11 bytes count as 5. A head of 2 is
// therefore 3 bytes long and a tail of 2 is 5 bytes. A count beyond the length, such as 9, gives
// the whole text.
TEST(Utf8Views, CountAndCutByCodePoint) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(vtr::text::utf8_length(s), 5u);
  EXPECT_EQ(vtr::text::utf8_length(""), 0u);
  struct Case { std::size_t n; std::string head, tail; };
  for (const Case& c : std::vector<Case>{
           {0, "", ""},
           {2, "a\xC3\xA9", "\xF0\x9F\x98\x80z"},
           {4, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
           {5, s, s},
           {9, s, s}}) {
    EXPECT_EQ(vtr::text::utf8_head(s, c.n), c.head) << c.n;
    EXPECT_EQ(vtr::text::utf8_tail(s, c.n), c.tail) << c.n;
  }
}

TEST(Utf8Views, ClipKeepsShortTextAndMarksLongText) {
  // The limit counts code points: three of them fit a limit of 3 although they take 6 bytes.
  EXPECT_EQ(vtr::text::utf8_clip("\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xC3\xA9");
  // The three dots count towards the limit, so 4 leaves room for one code point.
  EXPECT_EQ(vtr::text::utf8_clip("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4), "\xC3\xA9...");
  // A limit below 3 leaves no room for text, and the dots are still written in full.
  EXPECT_EQ(vtr::text::utf8_clip("abcd", 2), "...");
}

}  // namespace
