/*
 * Checks the mapping from HTTP status codes to reason phrases and status lines, and the predicate
 * that picks out header names carrying secrets. The two tests share no state.
 */
#include <gtest/gtest.h>

#include "common/http/http.hpp"

namespace {

TEST(HttpReason, StandardPhrasesFromOurOwnTable) {
  struct Case {
    int status;
    const char* reason;
    const char* line;
  };
  // Codes without a phrase, here 299, 0 and 1000, give an empty reason, and their status line is
  // the bare number with no trailing space.
  for (const Case& c : {Case{200, "OK", "200 OK"}, Case{204, "No Content", "204 No Content"},
                        Case{302, "Found", "302 Found"}, Case{404, "Not Found", "404 Not Found"},
                        Case{409, "Conflict", "409 Conflict"}, Case{429, "Too Many Requests", "429 Too Many Requests"},
                        Case{502, "Bad Gateway", "502 Bad Gateway"}, Case{511, "Network Authentication Required",
                                                                          "511 Network Authentication Required"},
                        Case{299, "", "299"}, Case{0, "", "0"}, Case{1000, "", "1000"}}) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(vtr::http::reason_phrase(c.status), c.reason);
    EXPECT_EQ(vtr::http::status_line(c.status), c.line);
  }
}

TEST(HttpReason, SecretHeaderNames) {
  // The names mix capitalised and lower-case forms, so an exact match against one style of
  // spelling would fail.
  for (const char* name : {"Authorization", "cookie", "Set-Cookie", "X-Native-Token", "x-bridge-token"})
    EXPECT_TRUE(vtr::http::is_secret_header(name)) << name;
  for (const char* name : {"Content-Type", "Idempotency-Key", "x-request-id"})
    EXPECT_FALSE(vtr::http::is_secret_header(name)) << name;
}

}  // namespace
