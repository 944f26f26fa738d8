#pragma once
// A small HTTP application layer: middleware, a route table with path parameters, route errors
// in the {"detail": {"error": {"code": …}}} shape, and a plain 500 for anything a route does not
// turn into a code. The server (server.hpp) carries it over the wire.
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vtr::bridge {

// Nesting deeper than this is refused before any JSON reader sees the body.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// True when `text`, read as JSON, opens more than `limit` arrays and objects inside each other.
// Counts brackets outside strings without recursing, whatever the text holds.
bool json_nesting_exceeds(std::string_view text, std::size_t limit = kMaxJsonDepth);

struct Request {
  std::string method;  // HEAD arrives as GET
  std::string path;    // percent-decoded, without the query
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // as received: names and bytes
  std::string body;
  int local_port = 0;  // the port the request came in on; 0 when not from a socket
  std::map<std::string, std::string> params;  // path parameters of the matched route
  std::map<std::string, std::string> state;   // values that middleware hands on (request_id)

  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
  // How many headers have that name (any case).
  std::size_t header_count(std::string_view name) const;
  // The body as a JSON object; missing body allowed when `allow_empty` (then {}).
  // Anything else, nesting too deep included, is a ValidationError (422).
  nlohmann::json json_object_body(bool allow_empty = false) const;
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static Reply json(int status, const nlohmann::ordered_json& value);
  static Reply text(int status, std::string body);
  void set_header(std::string name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
};

// A failure a route raises on purpose: status and code.
class RouteError : public std::runtime_error {
 public:
  RouteError(int status, std::string code) : std::runtime_error(code), status_(status), code_(std::move(code)) {}
  int status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }

 private:
  int status_;
  std::string code_;
};

inline RouteError route_error(int status, std::string code) { return RouteError(status, std::move(code)); }

// A request body that is not what the route declares: 422 with a list of problems.
class ValidationError : public std::runtime_error {
 public:
  ValidationError(std::string type, std::string message) : std::runtime_error(message), type_(std::move(type)) {}
  const std::string& type() const noexcept { return type_; }

 private:
  std::string type_;
};

using Handler = std::function<Reply(Request&)>;
using Next = std::function<Reply(Request&)>;
using Middleware = std::function<Reply(Request&, const Next&)>;

class Router {
 public:
  // Pattern segments in braces ("/orders/{order_id}/start") capture one non-empty segment.
  void add(std::string method, std::string pattern, Handler handler);
  // For a route that never waits (no lock, no file, no network): the server may answer it on
  // its I/O thread instead of handing it to a worker.
  void add_immediate(std::string method, std::string pattern, Handler handler);
  // True when the request's method and path match a route added with add_immediate.
  bool immediate(const Request& request) const;
  // 404 or 405 with a `detail` text when nothing matches; RouteError and ValidationError become
  // their answers; other errors pass on.
  Reply dispatch(Request& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    bool immediate = false;
  };
  static bool match(const Route& route, const std::vector<std::string>& path,
                    std::map<std::string, std::string>& params);
  std::vector<Route> routes_;
};

class HttpApp {
 public:
  HttpApp(std::string title, std::string version) : title_(std::move(title)), version_(std::move(version)) {}
  Router& routes() { return routes_; }
  const Router& routes() const { return routes_; }
  // Middleware runs in the order added, each around the rest.
  void use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }
  // Never throws: an escaping error becomes a plain 500 without the middleware's headers.
  Reply handle(Request& request) const noexcept;
  // Runs the middleware on a request whose body has not been read: the answer of a middleware
  // that refuses it, or nothing when it would reach the routes. Middleware must therefore
  // decide on the header alone; it runs again in handle() once the body is in.
  std::optional<Reply> admit(Request& head) const noexcept;
  const std::string& title() const { return title_; }
  const std::string& version() const { return version_; }
  // Called with every error that ended a request with the plain 500.
  std::function<void(const std::string&)> on_unexpected_error;

 private:
  Reply run(Request& request, std::size_t index) const;
  std::string title_, version_;
  Router routes_;
  std::vector<Middleware> middleware_;
};

// A request-id layer for any HttpApp: resolves the first x-request-id, keeps it in
// state["request_id"] and puts the header first in the answer.
Middleware request_id_middleware();
std::optional<std::string> from_request(const Request& request);

}  // namespace vtr::bridge
