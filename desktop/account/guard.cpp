/*
 * Judges a request by its method, headers and path, and cuts a query down to one parameter.
 * allowed_request checks the raw path first, then decodes it once and checks the result, because
 * either form may be what a server routes on. The first check that fails refuses the request.
 */
#include "common/text/text.hpp"
#include "common/url/url.hpp"
#include "desktop/account/relay.hpp"

namespace vtr::account {
namespace {

bool has_control(std::string_view s) {
  // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and count as
  // below 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

bool allowed_method(std::string_view m) {
  return m == "GET" || m == "PUT" || m == "POST" || m == "HEAD" || m == "PATCH" || m == "DELETE";
}

bool allowed_header(const std::string& name, const std::string& value) {
  std::string lower = text::ascii_lower(name);
  if (lower != "if-match" && lower != "x-workspace-id" && lower != "idempotency-key") return false;
  return value.size() <= kMaxHeaderValue && !has_control(value);
}

// Escapes that a proxy or framework may decode before routing: a slash, a query or fragment
// mark, a backslash or a dot would change which route the decoded path reaches.
bool has_structural_escape(std::string_view raw) {
  for (std::size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    std::string hex = text::ascii_lower(raw.substr(i + 1, 2));
    if (hex == "2f" || hex == "3f" || hex == "23" || hex == "5c" || hex == "2e") return true;
  }
  return false;
}

}  // namespace

bool has_dot_segment(std::string_view path) {
  std::string_view before = path.substr(0, path.find('?'));
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = before.find('/', start);
    std::string_view seg = before.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool allowed_request(std::string_view method, std::string_view path, const HeaderMap& headers) {
  if (!allowed_method(method)) return false;
  for (const auto& [name, value] : headers)
    if (!allowed_header(name, value)) return false;
  // This path skips the /api/ rules below, so it must match exactly: "/auth/session?x=1" goes on
  // and fails the prefix check.
  if (path == "/auth/session") return method == "GET";

  // The raw text: what a server on the way may decode or merge before it routes.
  if (path.find(' ') != std::string_view::npos) return false;
  if (has_structural_escape(path)) return false;
  // Looks only before the query, since a query value may hold "//".
  if (path.substr(0, path.find('?')).find("//") != std::string_view::npos) return false;

  std::string decoded = url::percent_decode(path);
  if (!text::is_valid_utf8(decoded)) return false;
  if (decoded.size() > kMaxDecodedPath) return false;
  // A percent sign left after one decoding means a doubly escaped path: "%252e" passes the raw
  // check as "%25", decodes to "%2e" and is refused here.
  if (decoded.find('%') != std::string::npos || decoded.find('\\') != std::string::npos) return false;
  if (has_control(decoded)) return false;
  // Tested on the decoded text, so "/api/%61uth/x" is seen as "/api/auth/x" and refused.
  if (decoded.rfind("/api/", 0) != 0 || decoded.rfind("/api/auth/", 0) == 0) return false;

  static const auto base = url::parse(kPlaceholderOrigin);
  auto resolved = url::parse(std::string(kPlaceholderOrigin) + decoded);
  if (!resolved || resolved->fragment || resolved->host != base->host) return false;
  // Literal dots, as in "/api/../x", pass the escape check and are caught here.
  return !has_dot_segment(decoded);
}

std::vector<std::pair<std::string, std::string>> stream_query_filter(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  // Repeated venture_id pairs are kept, in their order.
  for (auto& pair : url::form_parse(query))
    if (pair.first == "venture_id") out.push_back(std::move(pair));
  return out;
}

}  // namespace vtr::account
