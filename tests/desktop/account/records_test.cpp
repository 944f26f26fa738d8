/*
 * Pins the exact text of the saved account record, the status and the gateway replies, and the
 * names under which the keychain item is kept. Writers are compared as whole strings, so key
 * order, nulls and spacing all count. The reader is checked from both sides: one table of texts it
 * accepts, each also written out and read again, and one of texts it must refuse as a whole.
 * Sample texts and structs describe the same data, so they have to change together.
 */
#include "desktop/account/records.hpp"

#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "desktop/account/vault.hpp"

namespace {

using namespace vtr::account;

// The text form of full_session(); a change to one without the other breaks the writer test and
// the reader test.
const char* kFullSession =
    R"({"gateway":"https://gw.example","subject":"usr_1","device_id":"dev_1","access_token":"at",)"
    R"("refresh_token":"rt","expires_at":1700000000,"refresh_in_flight":true,"revocation_pending":false})";
// Matches the Pending value with created 5 and expected subject usr_2 that the tests below build
// by hand.
const char* kPending =
    R"({"gateway":"https://gw.example","verifier":"v","state":"s","created":5,"expected_subject":"usr_2"})";

auth::Session full_session() {
  return {"https://gw.example", "usr_1", "dev_1", "at", "rt", 1700000000, true, false};
}

TEST(Records, WritersKeepTheirKeyOrderAndCompactForm) {
  auth::Record r;
  r.session = full_session();
  r.pending = auth::Pending{"https://gw.example", "v", "s", 5, "usr_2"};
  r.last_subject = "usr_1";
  // The order session, pending, last_subject is part of the check. A writer that sorts its keys
  // would put last_subject first and fail.
  EXPECT_EQ(*auth::write_record(r),
            std::string(R"({"session":)") + kFullSession + R"(,"pending":)" + kPending + R"(,"last_subject":"usr_1"})");
  EXPECT_EQ(*auth::write_record(auth::Record{}), R"({"session":null,"pending":null,"last_subject":null})");

  auth::Pending any{"g", "v", "s", 0, std::nullopt};
  // An absent expected subject is written as null, not left out.
  EXPECT_EQ(vtr::json::dump(auth::to_json(any)),
            R"({"gateway":"g","verifier":"v","state":"s","created":0,"expected_subject":null})");
}

TEST(Records, StatusWriterOmitsOnlyAMissingLoginUrl) {
  auth::Status s;
  // Subject, device id and error appear as null when they are missing; the login URL alone is
  // dropped, and it stands first when it is there.
  EXPECT_EQ(vtr::json::dump(auth::to_json(s)),
            R"({"state":"signed_out","subject":null,"device_id":null,"error":null,"persisted":false,"bridge_connected":false})");
  s.login_url = "https://gw.example/auth/device/approve?x=1";
  s.state = "authorizing";
  s.subject = "usr_1";
  s.error = "e";
  s.persisted = true;
  EXPECT_EQ(vtr::json::dump(auth::to_json(s)),
            R"({"login_url":"https://gw.example/auth/device/approve?x=1","state":"authorizing","subject":"usr_1",)"
            R"("device_id":null,"error":"e","persisted":true,"bridge_connected":false})");
}

TEST(Records, ReadingAcceptsWhatTheRulesAllow) {
  auth::Session defaults = full_session();
  // The sample session has this flag on, so it is turned off to match a text that leaves both
  // flags out. The other flag is false already.
  defaults.refresh_in_flight = false;
  struct Case {
    const char* name;
    std::string text;
    auth::Record want;
  };
  auth::Record with_session;
  with_session.session = full_session();
  auth::Record with_defaults;
  with_defaults.session = defaults;
  auth::Record with_pending;
  with_pending.pending = auth::Pending{"https://gw.example", "v", "s", 5, "usr_2"};
  auth::Record pending_any;
  pending_any.pending = auth::Pending{"g", "v", "s", 0, std::nullopt};
  auth::Record last_only;
  last_only.last_subject = "usr_9";

  // For the session, the pending entry, the last subject and the expected subject, null means the
  // same as absent. The two session flags may be absent but not null, as the table of refused
  // texts shows.
  const Case cases[] = {
      {"full session", std::string(R"({"session":)") + kFullSession + "}", with_session},
      {"flags absent read as false",
       R"({"session":{"gateway":"https://gw.example","subject":"usr_1","device_id":"dev_1","access_token":"at",)"
       R"("refresh_token":"rt","expires_at":1700000000}})",
       with_defaults},
      {"unknown keys at every level",
       R"({"x":[1,{"y":2}],"session":{"gateway":"https://gw.example","subject":"usr_1","device_id":"dev_1",)"
       R"("access_token":"at","refresh_token":"rt","expires_at":1700000000,"extra":{"z":null}},"later":true})",
       with_defaults},
      {"pending with expected subject", std::string(R"({"pending":)") + kPending + "}", with_pending},
      {"pending without expected subject", R"({"pending":{"gateway":"g","verifier":"v","state":"s","created":0}})",
       pending_any},
      {"pending with null expected subject",
       R"({"pending":{"gateway":"g","verifier":"v","state":"s","created":0,"expected_subject":null}})", pending_any},
      {"three nulls", R"({"session":null,"pending":null,"last_subject":null})", auth::Record{}},
      {"empty object", "{}", auth::Record{}},
      {"last subject only", R"({"last_subject":"usr_9"})", last_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = auth::read_record(c.text);
    // Reading the value of a failed result would not be valid, so the test stops here rather than
    // going on to the next case.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.want);
    // What was read writes back and reads again to the same record.
    EXPECT_EQ(*auth::read_record(*auth::write_record(*r)), c.want);
  }
  EXPECT_TRUE(auth::read_record(R"({"session":null,"pending":null,"last_subject":null})")->empty());
}

TEST(Records, ReadingRefusesTheWholeRecord) {
  // Both heads stop inside an open object. The cases complete them and close the two braces, so
  // each text built this way differs from a valid record in one place.
  const std::string session_head =
      R"({"session":{"gateway":"https://gw.example","subject":"usr_1","device_id":"dev_1",)";
  const std::string pending_head = R"({"pending":{"gateway":"g","verifier":"v","state":"s",)";
  struct Case {
    const char* name;
    std::string text;
  };
  // The value 18446744073709551616 is 2 to the power of 64, one more than an unsigned 64-bit
  // number can hold; it must be refused and not wrap to 0. Repeated keys are refused because a
  // plain JSON parse would silently keep just one of the values.
  const Case cases[] = {
      {"access token missing", session_head + R"("refresh_token":"rt","expires_at":1}})"},
      {"expires_at as a string", session_head + R"("access_token":"a","refresh_token":"rt","expires_at":"1"}})"},
      {"expires_at negative", session_head + R"("access_token":"a","refresh_token":"rt","expires_at":-1}})"},
      {"expires_at fractional", session_head + R"("access_token":"a","refresh_token":"rt","expires_at":1.5}})"},
      {"expires_at beyond 64 bits",
       session_head + R"("access_token":"a","refresh_token":"rt","expires_at":18446744073709551616}})"},
      {"required text null", session_head + R"("access_token":null,"refresh_token":"rt","expires_at":1}})"},
      {"flag null", session_head + R"("access_token":"a","refresh_token":"rt","expires_at":1,"refresh_in_flight":null}})"},
      {"flag as a number", session_head + R"("access_token":"a","refresh_token":"rt","expires_at":1,"revocation_pending":0}})"},
      {"session twice", std::string(R"({"session":null,"session":)") + kFullSession + "}"},
      {"key twice inside the session",
       session_head + R"("access_token":"a","access_token":"b","refresh_token":"rt","expires_at":1}})"},
      {"session not an object", R"({"session":"x"})"},
      {"pending created missing", pending_head + R"("expected_subject":null}})"},
      {"pending created as a string", pending_head + R"("created":"0"}})"},
      {"pending expected subject a number", pending_head + R"("created":0,"expected_subject":7}})"},
      {"last subject a number", R"({"last_subject":1})"},
      {"not an object", "[]"},
      {"not JSON", "{"},
      {"trailing text", "{} x"},
  };
  // One bad part refuses the whole text: the reader does not hand back the parts that were fine.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = auth::read_record(c.text);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      // The access token in the cases above is the letter a, so finding it in quotes would mean
      // that the error repeats a value from the record.
      EXPECT_EQ(r.error().find("\"a\""), std::string::npos) << "no values in " << r.error();
    }
  }
}

TEST(Records, KeychainAccountIsNamedAfterTheExactOrigin) {
  EXPECT_EQ(keychain_account("https://gateway.quorlin.example"),
            "gateway-device-PIZOtuFwyGrQCHH8kecSfsnWyEnRWfTLV0kx4Yo8ot8");
  // The origin is not normalised: one slash at the end gives another name, so an item saved under
  // one spelling is not found under the other.
  EXPECT_EQ(keychain_account("https://gateway.quorlin.example/"),
            "gateway-device-zadQVHyZwNbUw4eZzi7niTT3WEbA5cbuVo2oVkSWEpw");
  EXPECT_EQ(keychain_account("http://127.0.0.1:3100"), "gateway-device-LjeFp4gdYXO7ShawxDsAbFngK0lKeJtBF6DkxxUw-wA");
  // The prefix has 15 characters and the rest 43, the length of 32 bytes in base64url without
  // padding.
  EXPECT_EQ(keychain_account("https://gateway.quorlin.example").size(), 58u);
  // Service and account name together locate items that are already saved, so changing either
  // would leave existing sign-ins unfound.
  EXPECT_STREQ(kKeychainService, "com.quorlin.desktop.device-auth.v1");
}

TEST(Replies, ErrorAndSentUnconfirmedForms) {
  EXPECT_EQ(auth::Reply::error(503, "secure_store_pending").to_text(),
            R"({"status":503,"data":{"error":{"code":"secure_store_pending","message":"secure store pending"}}})");
  // The message is the code with each underscore turned into one space. Neighbouring and trailing
  // ones are kept, so a__b_ gives two spaces in the middle and one at the end.
  EXPECT_EQ(auth::Reply::error(401, "a__b_").to_text(),
            R"({"status":401,"data":{"error":{"code":"a__b_","message":"a  b "}}})");
  // Two extra flags tell the caller that the request did go out and must not be repeated
  // automatically. A plain 503 error carries neither.
  EXPECT_EQ(auth::Reply::sent_unconfirmed("native_auth_busy").to_text(),
            R"({"status":503,"data":{"error":{"automatic_retry_allowed":false,"code":"native_auth_busy",)"
            R"("message":"The request was sent, but account verification is still pending. Check its result after )"
            R"(account access resumes before repeating a change.","request_sent":true}}})");
  auth::Reply passed{204, nullptr};
  EXPECT_EQ(passed.to_text(), R"({"status":204,"data":null})");
  EXPECT_EQ(error_code(auth::Reply::error(400, "x_y")), "x_y");
  // A reply without an error object has no code, and null data is not treated as a failure.
  EXPECT_EQ(error_code(passed), std::nullopt);
}

}  // namespace
