#include "runtime/bridge/http_app.hpp"

#include "runtime/core/json_forms.hpp"
#include "runtime/core/request_id.hpp"

namespace vtr::bridge {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  if (!path.empty() && path[0] == '/') start = 1;
  while (true) {
    std::size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

Reply detail_text(int status, const char* text) {
  nlohmann::ordered_json body{{"detail", text}};
  return Reply::json(status, body);
}

}  // namespace

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::size_t Request::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += iequals(k, name) ? 1 : 0;
  return n;
}

nlohmann::json Request::json_object_body(bool allow_empty) const {
  if (body.empty()) {
    if (allow_empty) return nlohmann::json::object();
    throw ValidationError("missing", "Field required");
  }
  if (json_nesting_exceeds(body)) throw ValidationError("json_invalid", "JSON decode error");
  nlohmann::json v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded()) throw ValidationError("json_invalid", "JSON decode error");
  if (!v.is_object()) throw ValidationError("model_attributes_type", "Input should be a valid dictionary");
  return v;
}

Reply Reply::json(int status, const nlohmann::ordered_json& value) {
  Reply r;
  r.status = status;
  r.body = core::json_forms::compact(value);
  return r;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

void Reply::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

void Router::add(std::string method, std::string pattern, Handler handler) {
  routes_.push_back(Route{std::move(method), split_path(pattern), std::move(handler)});
}

void Router::add_immediate(std::string method, std::string pattern, Handler handler) {
  routes_.push_back(Route{std::move(method), split_path(pattern), std::move(handler), true});
}

bool Router::immediate(const Request& request) const {
  auto path = split_path(request.path);
  for (const Route& route : routes_) {
    std::map<std::string, std::string> params;
    if (match(route, path, params) && route.method == request.method) return route.immediate;
  }
  return false;
}

bool Router::match(const Route& route, const std::vector<std::string>& path,
                   std::map<std::string, std::string>& params) {
  if (route.segments.size() != path.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string& seg = route.segments[i];
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      if (path[i].empty()) return false;
      found[seg.substr(1, seg.size() - 2)] = path[i];
    } else if (seg != path[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

Reply Router::dispatch(Request& request) const {
  auto path = split_path(request.path);
  bool path_known = false;
  for (const Route& route : routes_) {
    std::map<std::string, std::string> params;
    if (!match(route, path, params)) continue;
    path_known = true;
    if (route.method != request.method) continue;
    request.params = std::move(params);
    try {
      return route.handler(request);
    } catch (const RouteError& e) {
      nlohmann::ordered_json body{{"detail", {{"error", {{"code", e.code()}}}}}};
      return Reply::json(e.status(), body);
    } catch (const ValidationError& e) {
      nlohmann::ordered_json problem{{"type", e.type()}, {"loc", {"body"}}, {"msg", e.what()}};
      return Reply::json(422, nlohmann::ordered_json{{"detail", nlohmann::ordered_json::array({problem})}});
    }
  }
  if (path_known) {
    Reply r = detail_text(405, "Method Not Allowed");
    std::string allow;
    for (const Route& route : routes_) {
      std::map<std::string, std::string> params;
      if (match(route, path, params)) allow += (allow.empty() ? "" : ", ") + route.method;
    }
    r.set_header("Allow", allow);
    return r;
  }
  return detail_text(404, "Not Found");
}

Reply HttpApp::run(Request& request, std::size_t index) const {
  if (index == middleware_.size()) return routes_.dispatch(request);
  Next next = [this, index](Request& r) { return run(r, index + 1); };
  return middleware_[index](request, next);
}

Reply HttpApp::handle(Request& request) const noexcept {
  try {
    return run(request, 0);
  } catch (const std::exception& e) {
    if (on_unexpected_error) on_unexpected_error(e.what());
  } catch (...) {
    if (on_unexpected_error) on_unexpected_error("unknown error");
  }
  return Reply::text(500, "Internal Server Error");
}

std::optional<Reply> HttpApp::admit(Request& head) const noexcept {
  bool reached = false;
  std::function<Reply(Request&, std::size_t)> chain = [&](Request& r, std::size_t index) -> Reply {
    if (index == middleware_.size()) {
      reached = true;
      return Reply{};
    }
    return middleware_[index](r, [&chain, index](Request& next) { return chain(next, index + 1); });
  };
  try {
    Reply reply = chain(head, 0);
    if (reached) return std::nullopt;
    return reply;
  } catch (const std::exception& e) {
    if (on_unexpected_error) on_unexpected_error(e.what());
  } catch (...) {
    if (on_unexpected_error) on_unexpected_error("unknown error");
  }
  return Reply::text(500, "Internal Server Error");
}

Middleware request_id_middleware() {
  return [](Request& request, const Next& next) {
    std::string id = core::request_id::resolve_request_id(request.header(core::request_id::kHeader));
    request.state["request_id"] = id;
    Reply reply = next(request);
    for (auto it = reply.headers.begin(); it != reply.headers.end();) {
      it = iequals(it->first, core::request_id::kHeader) ? reply.headers.erase(it) : it + 1;
    }
    reply.headers.insert(reply.headers.begin(), {std::string(core::request_id::kHeader), id});
    return reply;
  };
}

std::optional<std::string> from_request(const Request& request) {
  auto it = request.state.find("request_id");
  if (it == request.state.end()) return std::nullopt;
  return it->second;
}

}  // namespace vtr::bridge
