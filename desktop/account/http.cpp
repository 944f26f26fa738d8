/*
 * Carries out one JSON request over HTTP and turns the outcome into a Reply or a NetworkError.
 * NativeHttp::send checks the method, builds and sends the request, then judges the reply by its
 * size and by whether it parses. A broken size limit or an unreadable reply comes back as a Reply
 * with a 413 or 502 made here, so such a status need not be the gateway's own.
 */
#include "desktop/account/http.hpp"

#include <exception>
#include <optional>

#include "common/http/http.hpp"
#include "common/json/json.hpp"
#include "desktop/version/version.hpp"

namespace vtr::account {

bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
        case '.': case '^': case '_': case '`': case '|': case '~':
          ok = true;
          break;
        default:
          break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

vtr::Result<auth::Reply, NetworkError> NativeHttp::send(const std::string& origin, const std::string& method,
                                                        const std::string& path, const std::optional<std::string>& bearer,
                                                        const std::optional<nlohmann::json>& body,
                                                        const HeaderMap& headers) {
  // Refused before a request exists, so the error can say that nothing was sent.
  if (!is_method_token(method)) return vtr::err(NetworkError{false, "the method is not an HTTP token"});

  http::Request req;
  req.method = method;
  // Joined as they stand, so path must bring its own leading slash.
  req.url = origin + path;
  req.user_agent = version::user_agent();
  req.timeout = timeout_;
  req.proxy = http::Proxy::none;
  req.redirects = http::Redirects::none();
  // One byte past the limit tells a reply that is too large from one that just fits.
  req.body_cap = kMaxReplyBytes + 1;
  // Truncating hands back the cut body, which the size check below turns into a 502 instead of a
  // failed exchange.
  req.cap_mode = http::CapMode::truncate;
  if (bearer) req.headers.emplace_back("Authorization", "Bearer " + *bearer);
  if (body) {
    auto text = json::try_dump(*body, json::compact());
    if (!text) return vtr::err(NetworkError{false, "the body cannot be written as JSON"});
    if (text->size() > kMaxRequestBodyBytes) return auth::Reply::error(413, "request_too_large");
    req.body = std::move(*text);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  for (const auto& [name, value] : headers) req.headers.emplace_back(name, value);

  http::Client client;
  vtr::Result<http::Response, http::NetworkError> sent = vtr::err(http::NetworkError{});
  try {
    sent = client.send(req);
  } catch (const std::exception& e) {
    // The request may already be out: its outcome cannot be told.
    return vtr::err(NetworkError{true, std::string("the exchange failed: ") + e.what()});
  }
  if (!sent) {
    const auto& e = sent.error();
    // may_have_been_sent is carried over, so a caller can tell a request that never left from one
    // whose outcome is unknown.
    return vtr::err(NetworkError{e.may_have_been_sent, e.message});
  }
  const http::Response& res = *sent;
  if (res.body.size() > kMaxReplyBytes) return auth::Reply::error(502, "response_too_large");
  auth::Reply reply;
  reply.status = static_cast<std::uint16_t>(res.status);
  if (res.body.empty()) return reply;
  json::ParseOptions read;
  read.wide_integers_as_float = true;
  auto parsed = json::parse(res.body, read);
  // The received status is dropped here: a 404 with an HTML page becomes a 502.
  if (!parsed) return auth::Reply::error(502, "non_json_response");
  reply.data = std::move(*parsed);
  return reply;
}

}  // namespace vtr::account
