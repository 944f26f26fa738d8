/*
 * Checks the base64 and hex routines against fixed vectors, refused inputs and round trips. One
 * table drives both alphabets in both directions, and later tests mark where strict decoding
 * refuses text that lenient decoding still takes. A decoder hands back a result holding either
 * bytes or an error, so the tests assert ok() before reading it, or call value() where success is
 * expected.
 */
#include "common/codec/codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vtr::codec;

// The same bytes in both spellings; the padded URL-safe form is derived from url_unpadded inside
// the test.
struct Vector {
  std::string bytes, standard, url_unpadded;
};

// RFC 4648 section 10, plus bytes that hit the two alphabet-specific characters.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {std::string("\0\xff\x3e", 3), "AP8+", "AP8-"},
};

TEST(Base64, KnownVectorsBothWays) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.standard);
    EXPECT_EQ(base64_encode(v.bytes), v.standard);
    EXPECT_EQ(base64url_encode(v.bytes), v.url_unpadded);
    // Pads to a multiple of four: "Zg" grows to "Zg==", while "Zm9v" and the empty string stay as
    // they are.
    std::string url_padded = v.url_unpadded;
    while (url_padded.size() % 4 != 0) url_padded += '=';
    EXPECT_EQ(base64url_encode(v.bytes, true), url_padded);

    auto strict = base64_decode_strict(v.standard);
    ASSERT_TRUE(strict.ok()) << strict.error();
    EXPECT_EQ(*strict, v.bytes);
    auto url = base64url_decode_strict(v.url_unpadded);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(*url, v.bytes);
    EXPECT_EQ(base64_decode_lenient(v.standard).value(), v.bytes);
    EXPECT_EQ(base64url_decode_lenient(url_padded).value(), v.bytes);
  }
}

TEST(Base64, StrictStandardRefusesNonCanonicalText) {
  // In "YR==" the R is 17, binary 010001. Only its top two bits belong to the byte, so the low
  // four must be zero, as they are in Q (16).
  const char* refused[] = {
      "YQ",        // padding missing
      "YQ=",       // padding short
      "YQ===",     // padding too long
      "Zm9v=",     // padding after a full group
      "Y Q==",     // white space
      "YQ==\n",    // trailing newline
      "YR==",      // stray bits in the last character
      "YWJ=",      // stray bits, two-byte tail
      "Y",         // lone character
      "=YQ=",      // padding first
      "YQ==YQ==",  // padding in the middle
      "-_8=",      // url-safe alphabet
      "YQ\xc3\xa9", "Y*==",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    auto r = base64_decode_strict(text);
    ASSERT_FALSE(r.ok()) << "decoded to " << *r;
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(r.error().rfind("invalid base64: ", 0), 0u) << r.error();
  }
  EXPECT_EQ(base64_decode_strict("YQ==").value(), "a");
}

TEST(Base64, StrictUrlSafeWantsUnpaddedCanonicalText) {
  for (const char* text : {"YQ==", "YQ=", "+/8", "YR", "Y", "YQ "}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64url_decode_strict(text).ok());
  }
  EXPECT_EQ(base64url_decode_strict("YQ").value(), "a");
}

TEST(Base64, LenientAcceptsLooseFormsButNotForeignCharacters) {
  struct Case {
    const char* text;
    const char* bytes;
  };
  // Leniency covers missing padding, stray low bits and white space, even between the padding
  // characters.
  const Case accepted[] = {
      {"YQ", "a"},      {"YQ=", "a"},   {"Y Q==", "a"},
      {"YR==", "a"},    {" Zm9v\r\nYmFy\t", "foobar"}, {"Zm9vYg = = ", "foob"},
      {"", ""},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    auto r = base64_decode_lenient(c.text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.bytes);
  }
  for (const char* text : {"Y", "YQ*", "YQ==YQ", "Zm9v=", "YQ===", "-_8", "Zm9v\x01"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64_decode_lenient(text).ok());
  }
  EXPECT_EQ(base64url_decode_lenient("-_8").value(), "\xfb\xff");
  EXPECT_FALSE(base64url_decode_lenient("+/8").ok());
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths run 0, 37, 74 up to 222. As 37 leaves 1 modulo 3, they pass through each of the
  // three base64 tail shapes.
  for (size_t len = 0; len <= all.size(); len += 37) {
    std::string part = all.substr(all.size() - len);
    EXPECT_EQ(base64_decode_strict(base64_encode(part)).value(), part);
    EXPECT_EQ(base64url_decode_strict(base64url_encode(part)).value(), part);
  }
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  // The length is given because the literal begins with a NUL, where a plain C string would end.
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(hex_lower(""), "");
  EXPECT_EQ(hex_decode("000fA5Ff").value(), std::string("\x00\x0f\xa5\xff", 4));
  for (const char* bad : {"abc", "zz", "0g", " 00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(hex_decode(bad).ok());
  }
}

}  // namespace
