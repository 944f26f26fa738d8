#pragma once
// The one outbound HTTP client of both programs. Every request carries its own policy
// (time-outs, proxy, redirects, caps); nothing is shared between sends.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result/result.hpp"

namespace vtr::http {

// Header lists keep the caller's (or the peer's) order and repeated names.
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Proxy {
  none,         // no proxy, whatever the system or environment says
  environment,  // the library's own handling of http_proxy / https_proxy / no_proxy
};

struct Redirects {
  enum class Mode { none, same_origin, library_default };
  Mode mode = Mode::none;
  int max = 0;  // same_origin only: how many redirects in a row may be followed

  // A 3xx answer comes back as it is.
  static Redirects none() { return {Mode::none, 0}; }
  // Followed only while the target has the first URL's origin, at most `max` in a row.
  static Redirects same_origin(int max) { return {Mode::same_origin, max}; }
  static Redirects library_default() { return {Mode::library_default, 0}; }
};

// What to do when the body grows past `body_cap`.
enum class CapMode {
  fail,      // too_large error; a declared Content-Length above the cap fails before the body is read
  truncate,  // keep the first `body_cap` bytes, stop reading, Response::truncated set
};

struct Response;

struct Request {
  std::string method = "GET";  // any HTTP token, sent as given; "HEAD" reads no body
  std::string url;             // sent as given (path not normalised)
  Headers headers;             // added in order after Host (and User-Agent)
  std::string body;            // sent for POST, PUT and PATCH always, for other methods when not empty
  std::string user_agent;      // empty: no User-Agent header

  std::chrono::milliseconds timeout{0};          // the whole exchange; 0: none
  std::chrono::milliseconds connect_timeout{0};  // 0: the library's default
  // No byte received for this long (waiting for the answer or between body reads): timed_out.
  std::chrono::milliseconds idle_timeout{0};

  Proxy proxy = Proxy::none;
  Redirects redirects = Redirects::none();
  bool https_only = false;  // otherwise http and https; no other scheme is ever allowed

  std::optional<std::size_t> body_cap;
  CapMode cap_mode = CapMode::fail;

  // Called once with the final answer's status and headers before its body is read.
  // Returning false ends the exchange there: send() answers that head with truncated set.
  std::function<bool(const Response& head)> on_head;
  // When set, body bytes go here as they arrive instead of into Response::body.
  // Returning false stops reading (Response::truncated set).
  std::function<bool(std::string_view chunk)> on_chunk;

  // PEM file of the certificate authorities to trust instead of the system's.
  std::string ca_file;

  // Asked while the exchange waits; true ends it as a failure (not_sent or broken_after_send).
  std::function<bool()> give_up;
};

struct Response {
  long status = 0;
  std::string reason;  // from our own table, never the peer's text
  Headers headers;     // of the final answer, in wire order
  std::string body;
  bool truncated = false;  // reading stopped early (cap in truncate mode, or a callback said stop)
  std::string url;         // the URL that gave this answer (differs after followed redirects)

  // First value of a header, names compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
};

enum class NetworkErrorKind {
  client_unavailable,  // the library could not set up a transfer
  invalid_request,     // method not a token, header name or value unfit for the wire, HEAD with a body
  bad_url,             // unparsable URL or a scheme this request does not allow
  not_sent,            // resolve, connect or TLS failure: no request byte left
  timed_out,           // total, connect or idle limit ran out
  broken_after_send,   // the connection failed after the request went out (before or within the answer)
  too_large,           // body (or declared length) above the cap
};

std::string_view kind_name(NetworkErrorKind kind);

struct NetworkError {
  NetworkErrorKind kind = NetworkErrorKind::not_sent;
  // False only when the request surely did not leave: set from the library's hook that runs
  // right before the request is written, never inferred from the error code.
  bool may_have_been_sent = false;
  std::string message;
  // Status of the answer when its head had arrived before the failure.
  std::optional<long> status;
};

class Client {
 public:
  // Never fails: what can go wrong is reported by send().
  Client() noexcept;
  vtr::Result<Response, NetworkError> send(const Request& request);
};

// Standard reason phrase ("Not Found" for 404); empty for a code without one.
std::string reason_phrase(int status);
// "404 Not Found"; just the number for a code without a phrase.
std::string status_line(int status);

// Names whose values are credentials and must never reach a log.
bool is_secret_header(std::string_view name);

}  // namespace vtr::http
