// The work-order document against its review, one change at a time from a valid fixture, and
// the code taken from a bridge's refusal. Numbers are built unsigned, as the parser reads them.
#include "desktop/account/device_order.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "tests/desktop/account/order_fixture.hpp"

namespace {

using namespace vtr::account::device_order;
using Json = nlohmann::json;

using vtr::test::order_fixture;
using vtr::test::order_fixture_text;

// The fixture with one member set (or removed, for a discarded value).
std::function<void(Json&)> set(const std::string& pointer, Json value) {
  // Captures by value, because the function runs long after the arguments of `set` are gone.
  return [pointer, value](Json& doc) {
    Json::json_pointer p(pointer);
    // The key is erased from its parent object; for a top-level key such as `/claimed_at` the
    // parent is the document itself.
    if (value.is_discarded())
      doc[p.parent_pointer()].erase(p.back());
    else
      doc[p] = value;
  };
}
// A discarded value is not something a JSON document can contain, so it cannot be confused with
// null, which is a case of its own for `claimed_at`.
const Json kGone = Json(Json::value_t::discarded);

// Text of the fixture with one value written as raw JSON text in place of a marker.
Json with_raw(const std::string& pointer, const std::string& raw) {
  // A Json value would not keep how a number was spelled, so the raw text is spliced into the
  // dumped document, which is then parsed.
  Json doc = order_fixture();
  doc[Json::json_pointer(pointer)] = "@@raw@@";
  std::string text = doc.dump();
  // Nine characters: the seven of the marker and its two quotes, so that the raw text lands as a
  // bare value and not inside a string.
  text.replace(text.find("\"@@raw@@\""), 9, raw);
  vtr::json::ParseOptions o;
  // An integer too wide for 64 bits becomes a float instead of a parse error, so it reaches the
  // review and is refused there by its type.
  o.wide_integers_as_float = true;
  return *vtr::json::parse(text, o);
}

// Folds the result into one string, so success and each error code can share a column in the
// tables. The default device and the fixed venture and order are those of the fixture.
std::string outcome(const Json& doc, const std::string& device = "dev_1") {
  auto r = validate_review(doc, "ven_1", "ord_1", device);
  return r ? "ok" : r.error();
}

TEST(DeviceOrder, OneChangeFromAValidOrder) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* expect;
  };
  std::vector<std::string> origins21;
  // The origins all differ, so the case is refused for its count of 21 and not as a repeated
  // origin.
  for (int i = 0; i < 21; ++i) origins21.push_back("https://o" + std::to_string(i) + ".example.test");
  std::string multibyte160;
  // Alternates a three-byte and a two-byte character: 160 characters in 400 bytes. That it passes,
  // and fails with one more letter, shows that the title limit counts characters, not bytes.
  for (int i = 0; i < 160; ++i) multibyte160 += i % 2 ? "\xC3\xA9" : "\xE2\x86\x92";
  // The expected codes fall into three groups: a wrong shape or type gives kResponseInvalid, an id
  // other than the one asked for gives kIdentityMismatch, and a well-formed value outside its
  // limits gives kScopeInvalid. The numeric limits carry a `u` suffix because a plain literal is
  // stored as signed and would be refused for its type before its range is looked at.
  const std::vector<Case> cases = {
      {"as given", [](Json&) {}, "ok"},
      {"claimed_at absent", set("/claimed_at", kGone), "ok"},
      {"claimed_at null", set("/claimed_at", nullptr), "ok"},
      {"claimed_at text", set("/claimed_at", "2026-12-16T19:00:00Z"), "ok"},
      {"claimed_at number", set("/claimed_at", 5), kResponseInvalid},
      {"manifest extra key", set("/manifest/note", "x"), kResponseInvalid},
      {"manifest key missing", set("/manifest/title", kGone), kResponseInvalid},
      {"top-level key missing", set("/expires_at", kGone), kResponseInvalid},
      {"not an object", [](Json& d) { d = Json::array({d}); }, kResponseInvalid},
      {"state unknown", set("/state", "running"), kResponseInvalid},
      {"state pending", set("/state", "pending"), "ok"},
      {"state claimed", set("/state", "claimed"), "ok"},
      {"state cancelled", set("/state", "cancelled"), "ok"},
      {"state stopped", set("/state", "stopped"), "ok"},
      {"id of another type", set("/id", 1), kResponseInvalid},
      {"origin not text", set("/manifest/origins/0", 1), kResponseInvalid},
      {"negative ceiling", set("/manifest/credit_ceiling_micro", -1), kResponseInvalid},
      {"id in other case", set("/id", "ORD_1"), kIdentityMismatch},
      {"other venture", set("/venture_id", "ven_2"), kIdentityMismatch},
      {"other device", set("/device_id", "dev_2"), kIdentityMismatch},
      {"no origins", set("/manifest/origins", Json::array()), "ok"},
      {"21 origins", set("/manifest/origins", origins21), kScopeInvalid},
      {"origin twice", set("/manifest/origins", {"https://a.test", "https://a.test"}), kScopeInvalid},
      {"application twice", set("/manifest/applications", {"com.a.b", "com.a.b"}), kScopeInvalid},
      {"application of one label", set("/manifest/applications", {"browser"}), kScopeInvalid},
      {"application with an empty label", set("/manifest/applications", {"com..b"}), kScopeInvalid},
      {"application with a space", set("/manifest/applications", {"com.a b"}), kScopeInvalid},
      {"nine applications", set("/manifest/applications", {"a.a", "a.b", "a.c", "a.d", "a.e", "a.f", "a.g", "a.h", "a.i"}),
       kScopeInvalid},
      {"no application", set("/manifest/applications", Json::array()), kScopeInvalid},
      {"no action", set("/manifest/actions", Json::array()), kScopeInvalid},
      {"five actions", set("/manifest/actions", {"editor.edit", "editor.edit", "editor.edit", "editor.edit", "editor.edit"}),
       kScopeInvalid},
      {"unknown action", set("/manifest/actions", {"browser.write"}), kScopeInvalid},
      {"digest with an upper-case letter",
       set("/review_digest", "0123456789Abcdef0123456789abcdef0123456789abcdef0123456789abcdef"), kScopeInvalid},
      {"digest too short", set("/review_digest", "0123456789abcdef"), kScopeInvalid},
      {"ceiling at its limit", set("/manifest/credit_ceiling_micro", 1'000'000u), "ok"},
      {"ceiling past its limit", set("/manifest/credit_ceiling_micro", 1'000'001u), kScopeInvalid},
      {"duration 0", set("/manifest/duration_seconds", 0u), kScopeInvalid},
      {"duration 1", set("/manifest/duration_seconds", 1u), "ok"},
      {"duration 1800", set("/manifest/duration_seconds", 1800u), "ok"},
      {"duration 1801", set("/manifest/duration_seconds", 1801u), kScopeInvalid},
      {"title of 160 multibyte characters", set("/manifest/title", multibyte160), "ok"},
      {"title of 161 characters", set("/manifest/title", multibyte160 + "x"), kScopeInvalid},
      {"empty title", set("/manifest/title", ""), kScopeInvalid},
      {"title with a NUL", set("/manifest/title", std::string("a\0b", 3)), kScopeInvalid},
      {"workspace of 129", set("/workspace_id", std::string(129, 'w')), kScopeInvalid},
      {"actor of 256", set("/actor_id", std::string(256, 'a')), "ok"},
      {"expiry of 65", set("/expires_at", std::string(65, '1')), kScopeInvalid},
      {"instruction of 12000", set("/manifest/instruction", std::string(12000, 'i')), "ok"},
      {"instruction of 12001", set("/manifest/instruction", std::string(12001, 'i')), kScopeInvalid},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so changes never add up and a failure points to one member.
    Json doc = order_fixture();
    c.change(doc);
    EXPECT_EQ(outcome(doc), c.expect) << c.name;
  }
}

TEST(DeviceOrder, NumbersAreUnsignedIntegersAsWritten) {
  struct Case {
    const char* raw;
    const char* expect;
  };
  // The type is judged before the range. 600.0 and 1e3 are read as floats and refused although
  // their values are whole and within 1 to 1800. 18446744073709551615 is the largest unsigned
  // 64-bit value, so it passes as a type and fails the range; one more no longer fits, becomes a
  // float and fails as a type.
  for (const auto& c : std::vector<Case>{{"600", "ok"},
                                         {"600.0", kResponseInvalid},
                                         {"1.0", kResponseInvalid},
                                         {"1e3", kResponseInvalid},
                                         {"-0", kResponseInvalid},
                                         {"18446744073709551615", kScopeInvalid},
                                         {"18446744073709551616", kResponseInvalid}}) {
    EXPECT_EQ(outcome(with_raw("/manifest/duration_seconds", c.raw)), c.expect) << c.raw;
  }
}

TEST(DeviceOrder, BareHttpsOrigins) {
  struct Case {
    std::string origin;
    bool ok;
  };
  // The text must already be in its bare form, with nothing normalised on the caller's behalf: a
  // trailing slash, an upper-case scheme, or an empty `?` or `#` is enough to refuse it, even
  // where a URL parser would reduce it to the same origin.
  const std::vector<Case> cases = {
      {"https://example.test", true},
      {"https://example.test:8443", true},
      {"https://127.0.0.1", true},
      {"https://example.test/", false},
      {"HTTPS://example.test", false},
      {"Https://example.test", false},
      {"http://example.test", false},
      {"http://example.test:443", false},
      {"https://user@example.test", false},
      {"https://user:pw@example.test", false},
      {"https://example.test/path", false},
      {"https://example.test?", false},
      {"https://example.test?q=1", false},
      {"https://example.test#", false},
      {"https://*.example.test", false},
      {"https://example.test\\", false},
      {"https://exa mple.test", false},
      {"https://example.test\xC2\xA0", false},   // no-break space
      {"https://example.test\xE2\x80\xA8", false},  // line separator
      {"https://example.test\xC2\x85", false},
      {"https://example.test\x7f", false},
      {"https://", false},
      {"https:example.test", false},
      {"ftp://example.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_bare_https_origin(c.origin), c.ok) << c.origin;
}

TEST(DeviceOrder, TheDocumentIsMeasuredAsItsCompactText) {
  // Pads the fixture so that its compact text has exactly `size` bytes.
  auto sized = [](std::size_t size) {
    // The empty member is added before measuring, so its key, quotes and comma are part of `base`.
    // Each `p` then adds exactly one byte. The document passes with this extra top-level key,
    // whereas an extra key in the manifest is refused.
    Json doc = order_fixture();
    doc["padding"] = "";
    const std::size_t base = doc.dump().size();
    doc["padding"] = std::string(size - base, 'p');
    return doc;
  };
  Json exact = sized(kMaxDocumentBytes);
  ASSERT_EQ(exact.dump().size(), kMaxDocumentBytes);
  // The limit is inclusive: exactly kMaxDocumentBytes passes and one byte more does not.
  EXPECT_EQ(outcome(exact), "ok");
  EXPECT_EQ(outcome(sized(kMaxDocumentBytes + 1)), kResponseBounds);

  // Escapes count as written: a line feed takes two bytes, a multibyte letter its UTF-8 bytes.
  Json escaped = sized(kMaxDocumentBytes);
  std::string pad = escaped["padding"];
  // Two letters, two bytes, give way to one line feed that is written as a backslash and an `n`,
  // so the document stays exactly at the limit.
  pad.replace(0, 2, "\n");
  escaped["padding"] = pad;
  EXPECT_EQ(outcome(escaped), "ok");
  // The first two characters are now the line feed and a `p`, three bytes as written. Their
  // replacement takes four, two for the letter and two for the escape, which puts the document one
  // byte over.
  pad.replace(0, 2, "\xC3\xA9\n");
  escaped["padding"] = pad;
  EXPECT_EQ(outcome(escaped), kResponseBounds);
  // The size is checked before anything else.
  Json big = sized(kMaxDocumentBytes + 1);
  // On its own this unknown state would give kResponseInvalid, so getting kResponseBounds proves
  // the order of the checks.
  big["state"] = "approvedx";
  EXPECT_EQ(outcome(big), kResponseBounds);
}

TEST(DeviceOrder, TheConsoleFormKeepsTheRecordOnly) {
  auto r = validate_review(order_fixture(), "ven_1", "ord_1", "dev_1");
  ASSERT_TRUE(r) << r.error();
  // Compared byte for byte with a stored file, so a change of key order or spacing in the output
  // fails here, as does a member added or lost.
  EXPECT_EQ(vtr::json::dump(to_json(*r), vtr::json::compact()),
            order_fixture_text("work_order.console.json"));
}

TEST(DeviceOrder, ReviewPathIds) {
  struct Case {
    std::string venture, order;
    bool ok;
  };
  // Ids may be up to 128 bytes long, and letters, digits, `_` and `-` pass. A slash, dot, percent
  // sign, space or non-ASCII letter is refused, as is an empty id, so neither id can add a segment
  // or an escape to the path.
  const std::vector<Case> cases = {
      {"ven_1", "ord-1", true},          {std::string(128, 'v'), "o", true},
      {std::string(129, 'v'), "o", false}, {"v", std::string(129, 'o'), false},
      {"", "o", false},                  {"v", "", false},
      {"a/b", "o", false},               {"v", "..", false},
      {"v.1", "o", false},               {"v", "o%2F", false},
      {"v", "\xC3\xA9", false},          {"v", "o o", false},
  };
  for (const auto& c : cases) {
    auto p = review_path(c.venture, c.order);
    EXPECT_EQ(static_cast<bool>(p), c.ok) << c.venture << " / " << c.order;
    if (p) {
      // The ids appear in the path exactly as given, with no encoding step, which works only
      // because of the restricted alphabet.
      EXPECT_EQ(*p, "/api/ventures/" + c.venture + "/device-work-orders/" + c.order);
    } else {
      EXPECT_EQ(p.error(), kIdentifierInvalid);
    }
  }
}

TEST(DeviceOrder, TheCodeOfARefusedBridgeReply) {
  struct Case {
    std::string body, code;
  };
  // Seven characters of prefix and 73 more make 80, the longest code that is passed on; the case
  // that appends an `x` has 81 and is replaced by kRequestRejected.
  const std::string long_code = "native_" + std::string(73, 'x');
  // The places are tried in order: `detail` itself if it is a string that looks like a code, then
  // `detail.error.code`, then `error.code`. So "Not Found" in `detail` gives way to native_x, and
  // the number 5 gives way to device_y. A code directly under `detail` is not looked at.
  const std::vector<Case> cases = {
      {R"({"detail":{"error":{"code":"native_executor_busy_or_unreconciled"}}})", "native_executor_busy_or_unreconciled"},
      {R"({"error":{"code":"native_auth_required"}})", "native_auth_required"},
      {R"({"detail":{"error":{"code":"verified_account_required"}}})", kRequestRejected},
      {"Internal Server Error", kRequestRejected},
      {"", kRequestRejected},
      {R"({"detail":"device_order_gone","error":{"code":"native_x"}})", "device_order_gone"},
      {R"({"detail":"Not Found","error":{"code":"native_x"}})", "native_x"},
      {R"({"detail":["native_x"]})", kRequestRejected},
      {R"({"detail":{"code":"native_detail_code"}})", kRequestRejected},
      {R"({"detail":{"error":{"code":5}},"error":{"code":"device_y"}})", "device_y"},
      {R"({"error":{"code":"authenticated_device_required"}})", "authenticated_device_required"},
      {R"({"error":{"code":"authenticated_device_"}})", "authenticated_device_"},
      {R"({"error":{"code":"native_"}})", "native_"},
      {R"({"error":{"code":"native"}})", kRequestRejected},
      {R"({"error":{"code":"Native_auth"}})", kRequestRejected},
      {R"({"error":{"code":"native-auth"}})", kRequestRejected},
      {R"({"error":{"code":")" + long_code + R"("}})", long_code},
      {R"({"error":{"code":")" + long_code + R"(x"}})", kRequestRejected},
      {R"(["native_x"])", kRequestRejected},
      {R"("native_x")", kRequestRejected},
  };
  // Bodies that are not JSON, are empty, or have an array or string at the top must yield the
  // general code as well, so the function has to cope with whatever a bridge answers.
  for (const auto& c : cases) EXPECT_EQ(native_order_error(c.body), c.code) << c.body;
}

}  // namespace
