/*
 * Turns one GET of the console address into a ConnectionReport and can keep the latest as a small
 * JSON file. check refuses a bad address before any request, judges the head as it arrives, then a
 * transport error if there is one, and last the page text; the first objection found becomes the
 * code. Writing is left to the caller, who passes the finished report to record.
 */
#include "desktop/console_connection/probe.hpp"

#include <system_error>

#include "common/files/files.hpp"
#include "common/http/http.hpp"
#include "common/json/json.hpp"
#include "common/sync/thread.hpp"
#include "common/text/text.hpp"
#include "common/url/url.hpp"
#include "desktop/version/version.hpp"

namespace vtr::console_connection {

namespace {

constexpr std::size_t kReadLimit = 65536;

ConnectionReport failed(std::string code, std::optional<long> status = std::nullopt) {
  ConnectionReport r;
  r.code = std::move(code);
  // A status outside 0 to 65535 is left out instead of wrapping: 70000 would turn into 4464.
  if (status && *status >= 0 && *status <= 0xffff) r.http_status = static_cast<std::uint16_t>(*status);
  return r;
}

bool usable_content_type(const std::optional<std::string>& value) {
  if (!value || value->empty()) return false;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  // A prefix match, so parameters such as a charset may follow the type.
  return value->starts_with("text/html");
}

}  // namespace

nlohmann::ordered_json to_json(const ConnectionReport& report) {
  nlohmann::ordered_json j;
  j["connected"] = report.connected;
  j["code"] = report.code;
  j["http_status"] = report.http_status ? nlohmann::ordered_json(*report.http_status) : nullptr;
  return j;
}

ConnectionReport local_report() { return {true, "connected", 200}; }

ConnectionReport check(const std::string& console_url, const ProbeOptions& options) {
  auto parsed = url::parse(console_url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->username.empty() ||
      !parsed->password.empty())
    return failed("invalid_endpoint");

  http::Request req;
  req.method = "GET";
  req.url = console_url;
  req.headers = {{"Accept", "text/html"}, {"Accept-Encoding", "identity"}};
  req.user_agent = version::user_agent();
  req.timeout = options.timeout;
  req.proxy = http::Proxy::none;
  // The client counts redirects followed; three addresses in a chain means two redirects.
  req.redirects = http::Redirects::same_origin(2);
  // A longer page is cut at this size, not refused, so the text searched below comes from at most
  // its first 65536 bytes.
  req.body_cap = kReadLimit;
  req.cap_mode = http::CapMode::truncate;
  req.ca_file = options.ca_file;
  // A program on its way out does not wait for a slow console.
  req.give_up = sync::ending;

  // The head alone decides most outcomes; a body that cannot help is never read.
  std::optional<ConnectionReport> verdict;
  // Returning false gives up the transfer; the reason stays in verdict, which outlives the send
  // below.
  req.on_head = [&verdict](const http::Response& head) {
    if (head.status < 200 || head.status > 299) {
      verdict = failed("service_unavailable", head.status);
      return false;
    }
    if (!usable_content_type(head.header("Content-Type"))) {
      verdict = failed("unexpected_response", head.status);
      return false;
    }
    return true;
  };

  http::Client client;
  auto sent = client.send(req);
  // Looked at before the result of send, so a transfer stopped by on_head keeps its own code and
  // is not reported as a network failure.
  if (verdict) return *verdict;
  if (!sent) {
    const auto& e = sent.error();
    // An error that carries a status came after the server had begun to answer, which sets it
    // apart from a console that was not reached.
    if (e.status) return failed("incomplete_response", e.status);
    switch (e.kind) {
      case http::NetworkErrorKind::timed_out: return failed("timeout");
      case http::NetworkErrorKind::client_unavailable: return failed("client_unavailable");
      case http::NetworkErrorKind::bad_url:
      case http::NetworkErrorKind::invalid_request: return failed("invalid_endpoint");
      default: return failed("network_unavailable");
    }
  }
  const http::Response& res = *sent;
  // A redirect the rule did not follow reaches here without passing the head check.
  if (res.status < 200 || res.status > 299) return failed("service_unavailable", res.status);
  if (!usable_content_type(res.header("Content-Type"))) return failed("unexpected_response", res.status);
  std::string text = text::ascii_lower(text::lossy_utf8(res.body));
  // The text is lower-cased, so tags in capitals match as well; the second search catches an error
  // page delivered with a 2xx status.
  if (text.find("<html") == std::string::npos || text.find("503 service temporarily unavailable") != std::string::npos)
    return failed("unexpected_response", res.status);
  ConnectionReport ok{true, "connected", std::nullopt};
  ok.http_status = static_cast<std::uint16_t>(res.status);
  return ok;
}

std::string record_text(const ConnectionReport& report, std::optional<std::int64_t> checked_at) {
  nlohmann::json j;
  j["checked_at"] = checked_at ? nlohmann::json(*checked_at) : nullptr;
  j["code"] = report.code;
  j["connected"] = report.connected;
  j["http_status"] = report.http_status ? nlohmann::json(*report.http_status) : nullptr;
  return json::dump(j, json::compact_sorted());
}

void record(const ConnectionReport& report, const std::filesystem::path& data_dir, const time::Clock& clock) {
  const auto since_epoch = clock.now().time_since_epoch();
  std::optional<std::int64_t> checked_at;
  // A clock that stands before its epoch leaves the time null in the record.
  if (since_epoch.count() >= 0) checked_at = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  std::error_code ec;
  // An existing folder is no error here, and with the error code passed in a failed creation ends
  // the call without throwing.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return;
  // Replaced whole, so that two probes at once never leave a mixed file; a record that cannot be
  // written is only a missed report.
  (void)files::write_file_replacing(data_dir / "connection-status.json", record_text(report, checked_at), 0666);
}

}  // namespace vtr::console_connection
