// The raw relay through the built desktop: exact request bytes at the fake gateway, replies
// handed back byte for byte, and the refusals that send nothing.
#include <regex>

#include "common/codec/codec.hpp"
#include "tests/e2e/desktop/account_desktop.hpp"
#include "tests/fakes/http/raw_peer.hpp"

namespace {

using namespace vtr::test;
using vtr::codec::base64_encode;
using vtr::fakes::json_reply;
using vtr::fakes::RecordedRequest;
using vtr::fakes::Reply;

// Put together as text because callers compare it with value_json character for character, key
// order included. The code and its message go in unescaped, so neither may hold a quote or a
// backslash.
std::string raw_error(int status, const std::string& code) {
  return R"({"status":)" + std::to_string(status) + R"(,"bodyBase64":")" +
         base64_encode(R"({"error":{"code":")" + code + R"(","message":")" + code_message(code) + R"("}})") +
         R"(","headers":{"content-type":"application/json"}})";
}

// Takes the headers as given, which lets a test declare a Content-Length that the body does not
// match.
Reply reply(int status, vtr::fakes::Headers headers, std::string body) {
  Reply r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

class HttpRelay : public AccountDesktop {
 protected:
  webview::driver::Answer http(Json args) { return invoke("desktop_http_request", std::move(args)); }

  // What the desktop sent the gateway. The bridge runtime asks it too, on its own time (the
  // notices it polls, a pushed session it checks), and names no user agent.
  std::vector<RecordedRequest> relayed() const {
    std::vector<RecordedRequest> out;
    // The match is on the whole user agent, version included, so a new desktop version has to be
    // entered here or relayed() comes back empty. Requests keep their order, which lets callers
    // take back() as the latest.
    for (auto& r : gw_.requests())
      if (r.header("user-agent").value_or("") == "QuorlinDesktop/0.1.47") out.push_back(std::move(r));
    return out;
  }
};

// The request's exact bytes, as they left: a raw peer stands in for the gateway.
TEST_F(HttpRelay, AMultipartUploadArrivesByteForByte) {
  using vtr::fakes::RawPeer;
  // The session check has to be answered as authenticated for launch_connected() to get a
  // connected account; other requests get an empty object. The space after the path keeps longer
  // paths from matching.
  RawPeer peer([](RawPeer::Connection& c) {
    std::string req = c.read_request();
    if (req.rfind("GET /auth/session ", 0) == 0)
      c.write(vtr::fakes::raw_response(200, {{"Content-Type", "application/json"}},
                                       R"({"authenticated":true,"subject":"usr_1","device_id":"dev_1"})"));
    else
      c.write(vtr::fakes::raw_response(200, {{"Content-Type", "application/json"}}, "{}"));
    c.close();
  });
  // Has to be set before the launch, so that the desktop starts with the peer as its gateway.
  gateway_override_ = peer.origin();
  launch_connected();
  // The explicit length keeps the NUL and what follows it; without it the string would stop after
  // "%PDF".
  const std::string pdf("%PDF\x00\x01\xff", 7);
  auto a = http({{"method", "PUT"},
                 {"path", "/api/upload"},
                 {"headers", {{"Idempotency-Key", "u1"}}},
                 {"body",
                  {{"kind", "multipart"},
                   {"fields",
                    {{{"name", "title"}, {"value", "Q3 report"}, {"contentType", "ignored/x"}},
                     {{"name", "files[]"}, {"base64", base64_encode(pdf)}, {"filename", "docs\\report.pdf"}},
                     {{"name", "note"}, {"base64", ""}, {"filename", " ..."}, {"contentType", "text/plain; charset=utf-8"}}}}}}});
  ASSERT_TRUE(a.resolved) << a.error;
  EXPECT_EQ(a.value["status"], 200);
  std::string raw;
  // The peer also records requests such as the session check, so the upload is picked out by its
  // request line.
  for (const auto& r : peer.raw_requests())
    if (r.rfind("PUT /api/upload ", 0) == 0) raw = r;
  ASSERT_FALSE(raw.empty());
  // The head is cut before the blank line and so lacks its own last CRLF. A search that ends in
  // CRLF, like the Content-Type one below, therefore matches only a header that another one
  // follows.
  const auto split = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, split), body = raw.substr(split + 4);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(head, m, std::regex("\r\nContent-Type: multipart/form-data; boundary=(quorlin-[0-9a-f]{32})\r\n")))
      << head;
  // The expected body is built around the boundary read from the head, so head and body must agree
  // on it.
  const std::string b = m[1];
  // The title is a plain value, so its contentType is ignored. The file name docs\report.pdf is
  // cut to its last part, and with no type given the part becomes application/octet-stream. The
  // name " ..." leaves nothing usable and turns into "upload". The note's empty content still gets
  // a part of its own, with an empty line where the data would be.
  EXPECT_EQ(body, "--" + b + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nQ3 report\r\n" +
                      "--" + b + "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"report.pdf\"\r\n" +
                      "Content-Type: application/octet-stream\r\n\r\n" + pdf + "\r\n" +
                      "--" + b + "\r\nContent-Disposition: form-data; name=\"note\"; filename=\"upload\"\r\n" +
                      "Content-Type: text/plain; charset=utf-8\r\n\r\n\r\n" +
                      "--" + b + "--\r\n");
  // The device's headers first, then the page's, then the body's type.
  const auto at = [&](const std::string& h) { return head.find("\r\n" + h + ": "); };
  // For a missing header find() gives npos, the largest value, which would pass on the right side
  // of EXPECT_LT. The separate EXPECT_NE checks rule that out.
  EXPECT_NE(head.find("\r\nAuthorization: Bearer at_1\r\n"), std::string::npos);
  EXPECT_LT(at("Authorization"), at("Accept-Encoding"));
  EXPECT_NE(head.find("\r\nAccept-Encoding: identity\r\n"), std::string::npos);
  EXPECT_LT(at("Accept-Encoding"), at("Cache-Control"));
  EXPECT_NE(head.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
  EXPECT_LT(at("Cache-Control"), at("Idempotency-Key"));
  EXPECT_LT(at("Idempotency-Key"), at("Content-Type"));
}

TEST_F(HttpRelay, BodiesOfEachKindAndADownloadWithOnlyTheKeptHeaders) {
  std::string bytes;
  // All 256 byte values, so NUL, line ends and bytes that are not valid UTF-8 have to survive the
  // trip.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  gw_.server().on("GET", "/api/file",
                  reply(200,
                        {{"Content-Type", "application/pdf"},
                         {"Content-Disposition", "attachment; filename=\"a.pdf\""},
                         {"X-Secret-Ish", "dropped"}},
                        bytes));
  gw_.server().otherwise([](const RecordedRequest& r) { return json_reply(200, {{"len", r.body.size()}}); });
  launch_connected();
  auto a = http({{"method", "GET"}, {"path", "/api/file"}});
  // Compared as text, so the order of the keys and the lower-case header names count too.
  // X-Secret-Ish must be gone, while the quotes inside the file name come back escaped.
  EXPECT_EQ(a.value_json, R"({"status":200,"bodyBase64":")" + base64_encode(bytes) +
                              R"(","headers":{"content-disposition":"attachment; filename=\"a.pdf\"","content-type":"application/pdf"}})");

  struct Row {
    Json body;
    std::string sent, type;
  };
  // A JSON null is sent as the four letters null, whereas a null body sends neither content nor a
  // Content-Type. Empty bytes still carry their type, and the unknown key "note" is passed over.
  const std::vector<Row> rows = {
      {{{"kind", "json"}, {"value", nullptr}}, "null", "application/json"},
      {{{"kind", "json"}, {"value", {{"a", 1}}}, {"note", "ignored"}}, R"({"a":1})", "application/json"},
      {{{"kind", "bytes"}, {"base64", base64_encode("hi")}, {"contentType", "text/plain"}}, "hi", "text/plain"},
      {{{"kind", "bytes"}, {"base64", ""}, {"contentType", "application/x-empty"}}, "", "application/x-empty"},
      {nullptr, "", ""},
  };
  for (const auto& row : rows) {
    Json args = {{"method", "POST"}, {"path", "/api/in"}, {"body", row.body}};
    auto got = http(args);
    ASSERT_TRUE(got.resolved) << got.error;
    // The reply has come back by now, so the request just made is already recorded and is the last
    // one.
    const auto sent = relayed();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().body, row.sent) << row.body.dump();
    EXPECT_EQ(sent.back().header("content-type").value_or(""), row.type) << row.body.dump();
  }
}

TEST_F(HttpRelay, RefusedBodiesSendNothing) {
  launch_connected();
  // Fields f0 to f32 are each well formed, so only their number, 33, can be the reason for the
  // refusal.
  Json fields33 = Json::array();
  for (int i = 0; i < 33; ++i) fields33.push_back({{"name", "f" + std::to_string(i)}, {"value", "v"}});
  struct Row {
    std::string method, path;
    Json body;
    std::string answer;
  };
  // GET and HEAD may carry no body, not even an empty one. A doubled slash does not get an auth
  // path through. A multipart field needs a value or base64, and a file name does not go with a
  // value. Base64 is read strictly: "aGk" lacks its padding and "aG\nk=" has a line break inside,
  // though "aGk=" would decode to "hi".
  const std::vector<Row> rows = {
      {"GET", "/api/x", {{"kind", "json"}, {"value", Json::object()}}, raw_error(400, "unexpected_request_body")},
      {"HEAD", "/api/x", {{"kind", "bytes"}, {"base64", ""}, {"contentType", "a/b"}}, raw_error(400, "unexpected_request_body")},
      {"GET", "/auth/session", nullptr, raw_error(400, "native_request_denied")},
      {"GET", "/api//auth/x", nullptr, raw_error(400, "native_request_denied")},
      {"POST", "/api/x", {{"kind", "multipart"}, {"fields", fields33}}, raw_error(400, "invalid_multipart_fields")},
      {"POST", "/api/x", {{"kind", "multipart"}, {"fields", Json::array()}}, raw_error(400, "invalid_multipart_fields")},
      {"POST", "/api/x", {{"kind", "multipart"}, {"fields", {{{"name", "a b"}, {"value", "v"}}}}}, raw_error(400, "invalid_multipart_name")},
      {"POST", "/api/x", {{"kind", "multipart"}, {"fields", {{{"name", "a"}, {"value", "v"}, {"filename", "f"}}}}}, raw_error(400, "invalid_multipart_field")},
      {"POST", "/api/x", {{"kind", "multipart"}, {"fields", {{{"name", "a"}}}}}, raw_error(400, "invalid_multipart_field")},
      {"POST", "/api/x", {{"kind", "bytes"}, {"base64", "aGk"}, {"contentType", "text/plain"}}, raw_error(400, "invalid_base64_payload")},
      {"POST", "/api/x", {{"kind", "bytes"}, {"base64", "aG\nk="}, {"contentType", "text/plain"}}, raw_error(400, "invalid_base64_payload")},
      {"POST", "/api/x", {{"kind", "bytes"}, {"base64", ""}, {"contentType", ""}}, raw_error(400, "invalid_content_type")},
      {"POST", "/api/x", {{"kind", "bytes"}, {"base64", ""}, {"contentType", "a/b,c"}}, raw_error(400, "invalid_content_type")},
      {"POST", "/api/x", {{"kind", "bytes"}, {"base64", ""}, {"contentType", std::string(121, 'a')}}, raw_error(400, "invalid_content_type")},
  };
  // Counted after the launch and compared at the end, so the check covers both tables below and
  // does not depend on what the launch itself sent.
  const auto before = relayed().size();
  for (const auto& row : rows) {
    Json args = {{"method", row.method}, {"path", row.path}};
    if (!row.body.is_null()) args["body"] = row.body;
    auto got = http(args);
    // These refusals still resolve: the page gets an ordinary answer with status 400. The
    // malformed arguments further down reject the command instead.
    ASSERT_TRUE(got.resolved) << got.error;
    EXPECT_EQ(got.value_json, row.answer) << row.method << " " << row.path << " " << row.body.dump();
  }

  // Refused as arguments, before the gate: the reader names the fault.
  struct Malformed {
    std::string args_text, complaint;
  };
  // Kept as text because a JSON object built in the test could not hold the same key twice. The
  // kind is matched by exact case, so "JSON" is unknown.
  const std::vector<Malformed> malformed = {
      {R"({"method":"POST","path":"/api/x","body":{"kind":"JSON","value":1}})", "unknown variant `JSON`"},
      {R"({"method":"POST","path":"/api/x","body":{"kind":"bytes","contentType":"a/b"}})", "missing field `base64`"},
      {R"({"method":"POST","path":"/api/x","body":{"kind":"json","kind":"json","value":1}})", "duplicate field `kind`"},
      {R"({"method":"POST","path":"/api/x","body":{"kind":"multipart","fields":[{"name":"a","value":"x","value":"y"}]}})",
       "duplicate field `value`"},
      {R"({"method":"POST","path":"/api/x","body":{"kind":"multipart","fields":[{"name":7}]}})", "invalid type: integer `7`"},
  };
  for (const auto& row : malformed) {
    auto got = client_->invoke_text("main", "desktop_http_request", row.args_text, std::string(kConsolePage));
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->resolved) << row.args_text;
    EXPECT_EQ(got->error.rfind("invalid args `body` for command `desktop_http_request`: ", 0), 0u) << got->error;
    EXPECT_NE(got->error.find(row.complaint), std::string::npos) << got->error;
  }
  EXPECT_EQ(relayed().size(), before) << "a refused request reached the gateway";
}

TEST_F(HttpRelay, RepliesThatAreTooLargeOrEncodedAreRefused) {
  gw_.server().on("GET", "/api/zipped", reply(200, {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}}, "xx"));
  gw_.server().on("GET", "/api/plain", reply(200, {{"Content-Encoding", "identity"}}, "ok"));
  // One byte over 32 MiB (33554432) is declared and nothing is sent, so the refusal has to come
  // from the header alone. The HEAD reply below declares 64 MiB and is accepted, because such a
  // reply has no body to read.
  gw_.server().on("GET", "/api/huge", reply(200, {{"Content-Length", "33554433"}}, ""));
  gw_.server().on("GET", "/api/headed", reply(200, {{"Content-Length", "67108864"}}, ""));
  gw_.server().on("GET", "/api/me", json_reply(401, {{"detail", "expired"}}));
  launch_connected();
  EXPECT_EQ(http({{"method", "GET"}, {"path", "/api/zipped"}}).value_json, raw_error(502, "unsupported_response_encoding"));
  EXPECT_EQ(http({{"method", "GET"}, {"path", "/api/plain"}}).value["bodyBase64"], base64_encode("ok"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(http({{"method", "GET"}, {"path", "/api/huge"}}).value_json, raw_error(502, "response_too_large"));
  // Well short of the relay's 60 s time-out, which a read of the promised body would run into.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the declared length was not refused at once";
  EXPECT_EQ(http({{"method", "HEAD"}, {"path", "/api/headed"}}).value["status"], 200);

  // Noted before the request, so an earlier state cannot satisfy the wait. The 401 comes last
  // since it ends the connected state; its body still reaches the page unchanged, not replaced by
  // an error of the relay's own.
  const auto since = last_seq();
  auto denied = http({{"method", "GET"}, {"path", "/api/me"}});
  EXPECT_EQ(denied.value_json, R"({"status":401,"bodyBase64":")" + base64_encode(R"({"detail":"expired"})") +
                                   R"(","headers":{"content-type":"application/json"}})");
  EXPECT_TRUE(wait_auth_state("reauth_required", since, 30s));
}

TEST_F(HttpRelay, AGatewayThatCannotBeReachedLeavesTheAccountConnected) {
  launch_connected();
  // Stopped only after the launch, which needs the gateway to connect the account.
  gw_.server().stop();
  const auto since = last_seq();
  // Status 0 stands for no HTTP answer at all, unlike the 502 given for a reply that was refused.
  EXPECT_EQ(http({{"method", "GET"}, {"path", "/api/x"}}).value_json, raw_error(0, "request_outcome_unknown"));
  EXPECT_EQ(invoke("desktop_auth_status").value["state"], "connected");
  // A relay announces the account's new state before it answers, so the answer is the barrier.
  auto events = client_->events(since);
  ASSERT_TRUE(events) << events.error();
  for (const auto& e : *events)
    EXPECT_FALSE(e["event"] == "quorlin-native-auth" && e["payload"]["state"] == "offline") << e.dump();
}

}  // namespace
