// The release channel against a fake TLS server whose CA is made at test time.
#include <gtest/gtest.h>

#include "platform/updater/updater.hpp"
#include "tests/fakes/update/update_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using vtr::fakes::Reply;
using vtr::fakes::UpdateServer;
using vtr::updater::Update;
using vtr::updater::Updater;

// Each test gets its own TLS server and CA, while the signing key is shared. Updaters are built on
// demand, so a test can change the endpoint or the CA file and keep the rest of the configuration.
class Channel : public ::testing::Test {
 protected:
  // An empty endpoint means the fixture's server. The CA default is a marker word instead, because
  // an empty CA file is itself a case to test: it leaves the test CA unknown to the client.
  std::shared_ptr<Updater> updater(std::string endpoint = "", std::string ca = "use-test-ca") {
    vtr::updater::Config c;
    c.endpoints = {endpoint.empty() ? server.endpoint() : endpoint};
    c.public_key = key().public_key_base64();
    c.current_version = "0.1.47";
    c.client.user_agent = "QuorlinDesktop/0.1.47";
    c.client.ca_file = ca == "use-test-ca" ? server.ca().ca_file() : ca;
    c.timeout = 5s;
    auto u = Updater::build(c);
    EXPECT_TRUE(u.ok());
    return *u;
  }
  static vtr::fakes::MinisignKey& key() {
    // Made on first use and kept for the whole process, so the minisign tool generates one key
    // pair and signatures from any test match the configured public key.
    static vtr::fakes::MinisignKey k;
    return k;
  }
  // Builds the update by hand, so download tests need no manifest. The signature stays empty,
  // which plain download accepts; a test that verifies must fill it in.
  Update update_at(const std::string& path) {
    Update u;
    u.version = "0.1.48";
    u.download_url = server.url(path);
    u.timeout = 10s;
    return u;
  }
  UpdateServer server;
};

TEST_F(Channel, ManifestOutcomes) {
  const std::string url = "https://127.0.0.1/app.tar.gz";
  auto manifest = [&](std::string v) { return UpdateServer::manifest(v, url, "c2ln", "notes"); };
  struct Case {
    const char* name;
    Reply reply;
    // `none` is a successful check that offers nothing, as for 204 or a version that isn't newer;
    // `error` is a check that failed. A manifest that can't be understood must never pass for "up
    // to date".
    enum { error, none, update } expect;
  } cases[] = {
      {"204 No Content", vtr::fakes::text_reply(204, ""), Case::none},
      {"404", vtr::fakes::text_reply(404, "no"), Case::error},
      {"not JSON", vtr::fakes::text_reply(200, "{version"), Case::error},
      {"duplicate key", vtr::fakes::text_reply(200, R"({"version":"0.1.48","version":"0.1.49"})"), Case::error},
      {"no entry for this machine",
       vtr::fakes::json_reply(200, {{"version", "0.1.48"}, {"platforms", {{"darwin-aarch64", {{"url", url}, {"signature", "x"}}}}}}),
       Case::error},
      {"not SemVer", vtr::fakes::json_reply(200, manifest("0.1")), Case::error},
      {"same version", vtr::fakes::json_reply(200, manifest("0.1.47")), Case::none},
      {"older version", vtr::fakes::json_reply(200, manifest("0.1.46")), Case::none},
      {"pre-release of the running version", vtr::fakes::json_reply(200, manifest("0.1.47-rc.1")), Case::none},
      {"pre-release of the next version", vtr::fakes::json_reply(200, manifest("0.1.48-rc.1")), Case::update},
      {"newer version", vtr::fakes::json_reply(200, manifest("0.1.48")), Case::update},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the same route again replaces the reply of the case before.
    server.http().on("GET", "/downloads/latest.json", c.reply);
    auto r = updater()->check();
    ASSERT_EQ(r.ok(), c.expect != Case::error) << (r.ok() ? "" : r.error());
    if (!r.ok()) continue;
    ASSERT_EQ(r->has_value(), c.expect == Case::update);
    if (c.expect == Case::update) {
      EXPECT_EQ((*r)->download_url, url);
      // The check hands the signature on as it stands, without testing it: no archive has been
      // fetched yet to test it against.
      EXPECT_EQ((*r)->signature, "c2ln");
      EXPECT_EQ((*r)->notes, "notes");
    }
  }
  auto req = server.http().requests().back();
  EXPECT_EQ(req.header("user-agent"), "QuorlinDesktop/0.1.47");
}

TEST_F(Channel, RefusesPlainHttpAndUntrustedCertificates) {
  server.publish(UpdateServer::manifest("0.1.48", "https://x/a", "c2ln"));
  std::string plain = server.endpoint();
  // Swaps the five letters of "https" for "http" and leaves host, port and path alone, so the
  // scheme is the only thing left to object to.
  plain.replace(0, 5, "http");
  EXPECT_FALSE(updater(plain)->check().ok());
  EXPECT_FALSE(updater("", "")->check().ok());
  // Both attempts must end before a request reaches the server; a client that sent one and then
  // rejected the answer would fail here.
  EXPECT_TRUE(server.http().requests().empty());
}

TEST_F(Channel, DownloadReportsChunksAndTheDeclaredSize) {
  const std::string body(300000, 'z');
  server.serve("/a.tar.gz", body);
  Reply chunked;
  // A chunked reply declares no length, so the callback gets no total, and the size is known only
  // by adding up: 1000 + 2000 = 3000.
  chunked.chunks = {std::string(1000, 'a'), std::string(2000, 'b')};
  server.http().on("GET", "/chunked", chunked);
  struct Case {
    const char* path;
    std::size_t size;
    std::optional<std::uint64_t> total;
  } cases[] = {{"/a.tar.gz", body.size(), body.size()}, {"/chunked", 3000, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::size_t reported = 0;
    bool totals_match = true;
    auto bytes = updater()->download(update_at(c.path), [&](std::size_t n, std::optional<std::uint64_t> total) {
      // `n` is the size of the newest piece and not a running total, so the pieces have to add up
      // to exactly the body size.
      reported += n;
      totals_match = totals_match && total == c.total;
    });
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(bytes->size(), c.size);
    EXPECT_EQ(reported, c.size);
    EXPECT_TRUE(totals_match);
  }
  auto req = server.http().requests().front();
  EXPECT_EQ(req.header("accept"), "application/octet-stream");

  Update own = update_at("/a.tar.gz");
  // The update's own header replaces the default Accept value seen on the first request.
  own.headers = {{"Accept", "application/x-gzip"}};
  ASSERT_TRUE(updater()->download(own, {}).ok());
  EXPECT_EQ(server.http().requests().back().header("accept"), "application/x-gzip");
}

TEST_F(Channel, DownloadFailures) {
  Reply too_large = vtr::fakes::text_reply(200, "small", "application/octet-stream");
  // The body is five bytes and only the declared length is one byte over the limit, so the refusal
  // has to come from the header and not from counting received data.
  too_large.headers.emplace_back("Content-Length", std::to_string(vtr::updater::kMaxArchiveBytes + 1));
  server.http().on("GET", "/huge", too_large);
  server.http().on("GET", "/cut", vtr::fakes::cut_short_reply(std::string(100000, 'c'), 40000));
  struct Case {
    const char* path;
    const char* says;
  } cases[] = {
      {"/missing", "Download request failed with status: 404 Not Found"},
      {"/huge", "limit"},
      {"/cut", "could not be downloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = updater()->download(update_at(c.path), {});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
  }
}

TEST_F(Channel, DownloadIsVerifiedAgainstTheConfiguredKey) {
  const std::string body = "archive bytes";
  server.serve("/a.tar.gz", body);
  Update u = update_at("/a.tar.gz");
  u.signature = key().sign(body);
  EXPECT_TRUE(updater()->download_and_verify(u, {}).ok());
  // A genuine signature by the right key, but over different bytes: what must fail is the match
  // with the content, not the key.
  u.signature = key().sign("other bytes");
  auto r = updater()->download_and_verify(u, {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("signature"), std::string::npos);
}

TEST(SemVer, Precedence) {
  // Neighbours are compared, so the order carries the cases: 9 < 47 and beta.2 < beta.11 fail
  // under text comparison, a number ranks below a word (alpha.1 < alpha.beta), and a pre-release
  // ranks below its release.
  const char* ascending[] = {"0.1.9",       "0.1.47-alpha", "0.1.47-alpha.1", "0.1.47-alpha.beta", "0.1.47-beta.2",
                             "0.1.47-beta.11", "0.1.47-rc.1", "0.1.47",         "0.1.48",            "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = vtr::updater::parse_semver(ascending[i]), b = vtr::updater::parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_LT(vtr::updater::compare(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
  }
  // A leading "v" is accepted and build metadata has no weight, so the two compare as equal.
  EXPECT_EQ(vtr::updater::compare(*vtr::updater::parse_semver("v1.0.0+build.5"), *vtr::updater::parse_semver("1.0.0")), 0);
  // Leading zeros are refused in the version and in a numeric pre-release part alike, as are empty
  // parts and any count of numbers other than three.
  for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "1.0.0-01", "1..0", "1.0.0.0", ""})
    EXPECT_FALSE(vtr::updater::parse_semver(bad)) << bad;
}

}  // namespace
