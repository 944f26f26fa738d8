// The parts of the API the differential corpus cannot see: the record's fields, the error
// texts, raw bytes, and the encoders' contracts.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/url/internal.hpp"
#include "common/url/url.hpp"

namespace {
namespace url = vtr::url;

url::Url must_parse(std::string_view text, const url::Url* base = nullptr) {
  auto parsed = url::parse(text, base);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : url::Url{};
}

TEST(UrlRecord, FieldsOfHierarchicalAndOpaqueUrls) {
  auto callback = must_parse("quorlin://auth/callback?code=abc&state=xyz");
  EXPECT_EQ(callback.scheme, "quorlin");
  EXPECT_EQ(callback.host, "auth");
  EXPECT_EQ(callback.path, (std::vector<std::string>{"callback"}));
  EXPECT_FALSE(callback.has_opaque_path());
  EXPECT_EQ(callback.query, "code=abc&state=xyz");
  EXPECT_FALSE(callback.fragment.has_value());
  EXPECT_FALSE(callback.port_or_default().has_value());

  auto settings = must_parse("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
  EXPECT_TRUE(settings.has_opaque_path());
  EXPECT_EQ(settings.opaque_path, "com.apple.preference.security");
  EXPECT_FALSE(settings.host.has_value());
  EXPECT_EQ(settings.origin(), "null");

  auto loopback = must_parse("http://[0:0::1]:80/x#");
  EXPECT_EQ(loopback.host, "[::1]");
  EXPECT_FALSE(loopback.port.has_value());
  EXPECT_EQ(loopback.port_or_default(), 80);
  EXPECT_EQ(loopback.fragment, "");  // present but empty, unlike no fragment
  EXPECT_EQ(loopback.href_without_fragment(), "http://[::1]/x");

  auto file = must_parse("file:///tmp/x");
  EXPECT_EQ(file.host, "");
  EXPECT_FALSE(file.port_or_default().has_value());
}

TEST(UrlRecord, OriginsCompareWithDefaultPortsApplied) {
  const std::string console = must_parse("https://console.quorlin.invalid").origin();
  struct Case {
    const char* input;
    bool same;
  } cases[] = {
      {"https://console.quorlin.invalid:443/app?x#y", true},
      {"https://CONSOLE.quorlin.invalid./", false},
      {"https://console.quorlin.invalid:8443/", false},
      {"http://console.quorlin.invalid/", false},
      {"https://console.quorlin.invalid.evil.example/", false},
      {"https://console.quorlin.invalid@evil.example/", false},
      {"https://u:p@console.quorlin.invalid/", true},  // userinfo is not part of the origin
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.input).origin() == console, c.same) << c.input;
}

TEST(UrlParse, RelativeAgainstBaseRecord) {
  auto base = must_parse("https://gateway.quorlin.invalid");
  auto joined = must_parse("/api/ventures/v1?x=1", &base);
  EXPECT_EQ(joined.href(), "https://gateway.quorlin.invalid/api/ventures/v1?x=1");
  EXPECT_EQ(must_parse("//elsewhere.example/api", &base).host, "elsewhere.example");
}

TEST(UrlParse, FailuresCarryAReason) {
  for (const char* input : {"", "no scheme", "http://", "http://h:99999/", "http://h:x/", "http://[::1/", "http://a b/",
                            "http://xn--a/", "http://1.2.3.4.5/", "sc://a<b/", "http://u@/"}) {
    auto parsed = url::parse(input);
    ASSERT_FALSE(parsed.ok()) << input;
    EXPECT_TRUE(parsed.error().starts_with("invalid URL: ")) << parsed.error();
  }
}

TEST(UrlHost, DomainsGoToAsciiWithHyphenAndLengthRulesOff) {
  struct Case {
    std::string input;
    const char* host;  // null: refused
  } cases[] = {
      // hyphens anywhere, whether the domain is ASCII or not
      {"http://\u00e4.-b./", "xn--4ca.-b."},
      {"http://\u00e4.bc--de.f/", "xn--4ca.bc--de.f"},
      {"http://-.xn--xco/", "-.xn--xco"},
      {"http://-.example/", "-.example"},
      {"http://x-.\u00df/", "x-.xn--zca"},
      // symbols that UTS #46 keeps
      {"http://\u2615/", "xn--53h"},
      {"https://%e2%98%83", "xn--n3h"},
      {"http://xn--7a/", "xn--7a"},
      {"http://XN--N3H.net/", "xn--n3h.net"},
      {"http://\u2260/", "xn--1ch"},
      // no DNS length limits
      {"http://1234567890\u00e41234567890123456789012345678901234567890123456/",
       "xn--12345678901234567890123456789012345678901234567890123456-fxe"},
      {"http://x0123456789012345678901234567890123456789012345678901234567890123x.xn--zca/",
       "x0123456789012345678901234567890123456789012345678901234567890123x.xn--zca"},
      // a character newer than Unicode 12
      {"http://\U00018C4E/", "xn--bz6f"},
      // mapping: case, deviation characters kept, ideographic full stop, ignored code points
      {"http://fa\u00df.ExAmPlE/", "xn--fa-hia.example"},
      {"http://a\u3002b/", "a.b"},
      {"http://a\u00adb/", "ab"},
      {"http://\u00e4..b/", "xn--4ca..b"},
      {"http://\u00e4./", "xn--4ca."},
      // the checks that stay on
      {"http://a\u200db/", nullptr},  // joiner outside its context
      {"http://xn--1ug.example/", nullptr},  // the same joiner in Punycode
      {"http://\u064aa/", nullptr},  // right-to-left label ending left-to-right
      {"http://\u064a.1/", nullptr},  // a digit first in a right-to-left domain
      {"http://xn--a/", nullptr},  // invalid Punycode
      {"http://xn--te\u0161la/", nullptr},  // Punycode label with a non-ASCII letter
      {"http://xn--/", nullptr},  // Punycode of nothing
      {"http://xn--abc-/", nullptr},  // Punycode of an ASCII label
      {"http://xn--xn---epa/", nullptr},  // decodes to a label that itself begins with xn--
      {"http://\u00ad/", nullptr},  // nothing left after mapping
  };
  for (const auto& c : cases) {
    auto parsed = url::parse(c.input);
    std::string got = parsed.ok() ? parsed->host.value_or("(no host)") : parsed.error();
    EXPECT_EQ(got, c.host ? c.host : "invalid URL: invalid host") << c.input;
  }
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A long name is taken a run of labels at a time; with runs shortened to a label or a few, every
// name must get the answer one ICU call gives it.
TEST(UrlHost, NamesTakenInRunsOfLabelsAnswerAsOneCall) {
  const std::string rtl = "\u05d0";  // a right-to-left label that keeps the Bidi rule alone
  std::vector<std::string> names = {
      "a.b", "\u00e4.-b.", "x-.\u00df", "fa\u00df.ExAmPlE", "a\u3002b\uff0ec\uff61d", "\u2488\u2489x", "a\u00adb",
      "\u00e4..b", "\u00e4.", ".", "..", "", "\u00ad", "\u00ad.\u00ad", "xn--n3h.net", "xn--a.b", "xn--xn---epa.b",
      "a\u200db.c", "xn--1ug.example",
      // the Bidi rule holds across labels: a digit first, a label ending left-to-right, in Punycode
      "\u064a.1", "1." + rtl, rtl + ".1", "0a." + rtl, rtl + ".a1", "a1." + rtl, "a." + rtl, rtl + ".a",
      "xn--4db.0a", "0a.xn--4db", "0a.b.c", "\u00e9.0a.\u00e9." + rtl, "\u00e9." + rtl + ".\u00e9.a",
      "\u064aa.b", "b.\u064aa", "a\u0660.b", "b." + rtl + "\u0661",
      // marks: a label that needs Punycode for more than 1,000 code points fails
      "a" + repeat("\u0301\u0316", 550), "a" + repeat("\u0301\u0316", 551), "a" + repeat("\u0345\u0301", 600),
      "e\u0323\u0302" + repeat("\u0301", 1101), repeat("\u0301", 1200) + ".a", repeat("a", 2000) + ".\u00e9",
      "\xff.a", "a.\xc3", "a.\xed\xa0\x80.b",
  };
  for (const std::string& name : names) {
    auto once = url::detail::domain_to_ascii_uts46(name, std::size_t{1} << 30);
    for (std::size_t run : {0, 1, 5}) {
      EXPECT_EQ(url::detail::domain_to_ascii_uts46(name, run), once) << "runs of " << run << " bytes: " << name;
    }
  }
  // and at the size where a name is split
  for (std::string unit : std::vector<std::string>{"\u00e9.", "a.", "\u00e9." + rtl + ".", "0a.\u00e9.", "\u3002\u00e9"}) {
    std::string name = repeat(unit, 3000 / unit.size());
    EXPECT_EQ(url::detail::domain_to_ascii_uts46(name), url::detail::domain_to_ascii_uts46(name, std::size_t{1} << 30))
        << unit;
  }
}

double parse_cpu_ms(const std::string& text) {
  // The least of three runs of this thread's own CPU time, which other processes barely move.
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    timespec a{}, b{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    auto parsed = url::parse(text);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    EXPECT_TRUE(parsed.ok()) << text.size() << " bytes";
    best = std::min(best, (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6);
  }
  return best;
}

TEST(UrlHost, ParseTimeGrowsLinearlyWithTheLabels) {
  std::vector<double> ms;
  for (std::size_t labels : {16000, 64000, 256000}) ms.push_back(parse_cpu_ms("http://" + repeat("\u00e9.", labels)));
  for (std::size_t i = 1; i < ms.size(); ++i) {
    EXPECT_LT(ms[i], 6.5 * ms[i - 1]) << "16k, 64k, 256k labels: " << ms[0] << ", " << ms[1] << ", " << ms[2] << " ms";
  }
}

TEST(UrlHost, AHostPastOneMebibyteIsRefused) {
  std::string within = "http://" + repeat("a\u00e9.", (std::size_t{1} << 18) - 1) + "abcd";  // 1 MiB of host
  EXPECT_TRUE(url::parse(within).ok());
  EXPECT_EQ(url::parse(within + "x").error(), "invalid URL: invalid host");
  EXPECT_EQ(url::parse("http://" + repeat("a.", 1 << 19) + "b").error(), "invalid URL: invalid host");  // ASCII too
}

TEST(UrlParse, InvalidUtf8IsReadAsReplacementCharacter) {
  EXPECT_EQ(must_parse("http://h/\xff?\xc3#\xed\xa0\x80").href(), "http://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(url::parse("http://%ff/").ok());
  EXPECT_FALSE(url::parse("http://\xff/").ok());
}

TEST(UrlParse, EmbeddedNulIsPartOfTheInput) {
  using namespace std::string_literals;
  EXPECT_EQ(must_parse("http://h/a\0b"s).pathname(), "/a%00b");
  EXPECT_FALSE(url::parse("http://h\0x/"s).ok());
}

TEST(PercentDecode, OnlyWellFormedEscapesAreDecoded) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {{"%41%62", "Ab"}, {"%zz", "%zz"}, {"%4", "%4"}, {"%", "%"}, {"%%41", "%A"}, {"%C3%a9", "\xc3\xa9"},
               {"%00", std::string(1, '\0')}, {"a+b", "a+b"}, {"%252e", "%2e"}};
  for (const auto& c : cases) EXPECT_EQ(url::percent_decode(c.in), c.out) << c.in;
}

TEST(PercentEncode, PathSegmentKeepsAnIdInOneSegment) {
  for (std::string id : {"plain-id_1.2~x", "a/b", "a\\b", "a%2Fb", "a?b#c", "a b", "\xc3\xa9", "a;b=c@d:e"}) {
    std::string encoded = url::percent_encode(id, url::EncodeSet::path_segment);
    auto parsed = must_parse("http://127.0.0.1:9/ventures/" + encoded + "/start");
    ASSERT_EQ(parsed.path.size(), 3u) << id;
    EXPECT_EQ(parsed.path[1], encoded) << id;  // the parser leaves it alone
    EXPECT_EQ(url::percent_decode(parsed.path[1]), id);
    EXPECT_FALSE(parsed.query.has_value()) << id;
  }
}

TEST(PercentEncode, FormSetWritesPlusForSpace) {
  EXPECT_EQ(url::percent_encode("Quorlin for Mac*-._~", url::EncodeSet::form_urlencoded), "Quorlin+for+Mac*-._%7E");
  EXPECT_EQ(url::percent_encode("a b+c", url::EncodeSet::component), "a%20b%2Bc");
  EXPECT_EQ(url::percent_encode("\xff", url::EncodeSet::c0_control), "%FF");
}

TEST(Form, ParseRepairsUtf8AndRoundTrips) {
  auto pairs = url::form_parse("a=%ff&b+c=d%2Be&&=");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "\xEF\xBF\xBD"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b c", "d+e"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"", ""}));
  std::vector<std::pair<std::string, std::string>> original{{"code", "a&b=c"}, {"state", "\xe2\x9c\x93 %"}};
  EXPECT_EQ(url::form_parse(url::form_serialize(original)), original);
  EXPECT_EQ(url::form_serialize({}), "");
}

}  // namespace
