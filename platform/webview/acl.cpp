/*
 * Decides whether a page command may run, given the calling window's label and the address that
 * window shows. AccessList::build resolves the permission ids each capability names, against the
 * framework's table and the program's own, into an index from command name to grants, so allows()
 * looks only at grants that name the command. One grant suffices if a window glob fits and it
 * covers the page, as an own page or through an address pattern. A command that no grant names, or
 * an address that does not parse, is refused.
 */
#include "platform/webview/acl.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/webview/app_origin.hpp"

namespace webview {
namespace {

// Lowers a pattern's scheme and host, because glob_match compares case-sensitively. The lambda
// takes unsigned char since std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct FrameworkArea {
  const char* area;
  std::vector<const char*> queries;    // in the area's default set
  std::vector<const char*> mutations;  // only through their own allow-permission (window)
};

// The single source for framework_commands() and framework_permissions(): an entry added here gets
// its command name, its allow-permission and, if listed under queries, a place in the area's
// default set.
const std::vector<FrameworkArea>& areas() {
  static const std::vector<FrameworkArea> a = {
      {"app", {"version", "name"}, {}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"window",
       {"title", "url", "is_visible", "is_focused", "is_minimized"},
       {"show", "hide", "focus", "close", "minimize", "unminimize", "set_title"}},
      {"notification", {"notify", "is_permission_granted", "request_permission"}, {}},
      {"autostart", {"enable", "disable", "is_enabled"}, {}},
      {"process", {"exit", "restart"}, {}},
      {"shell", {"open"}, {}},
  };
  return a;
}

}  // namespace

// Greedy match that remembers only the latest star. For "a*c" against "abcc", the star first takes
// nothing, then grows over "b" and the first "c" until the final "c" ends both pattern and text.
bool glob_match(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    // Tested before the literal comparison: otherwise a "*" in the text would use up the pattern's
    // star as a plain character, and "*" would fail against "*a".
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      // Let the latest star swallow one more character and try the rest again. Earlier stars need
      // no second try, since the later one can absorb whatever they would have.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Text is used up here, so a pattern with anything but stars left over fails; an empty pattern
  // matches only empty text.
  return pi == p.size();
}

std::string acl_rejection(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_rejection(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

// A port, user name or password makes the address foreign even when scheme and host are right. The
// host is tested for presence first because the comparisons below dereference it.
bool is_own_page(const vtr::url::Url& url) {
  if (!url.username.empty() || !url.password.empty() || url.port || !url.host) return false;
  if (url.scheme == origin::kScheme) return *url.host == origin::kHost;
  if (url.scheme == "http") return *url.host == origin::kHttpHost;
  return false;
}

bool is_own_page(std::string_view url) {
  auto parsed = vtr::url::parse(url);
  return parsed && is_own_page(*parsed);
}

vtr::Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  auto bad = [&](const std::string& why) {
    return vtr::err("invalid address pattern \"" + std::string(text) + "\": " + why);
  };
  UrlPattern p;
  p.text_ = std::string(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("expected scheme://host");
  p.scheme_ = lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  // Refused rather than ignored: matches() looks only at the path, so a pattern with a query would
  // seem narrower than it is.
  if (rest.find_first_of("?#") != std::string_view::npos) return bad("query and fragment are not matched");
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  p.path_ = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return bad("user information is not allowed");
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // A bracketed address contains colons itself, so the port is looked for only after the "]":
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("unexpected text after the host");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return bad("missing host");
  p.host_ = lower(host);
  if (port) {
    // The length and digit tests run before std::stoul, which would throw on text without digits;
    // at most five digits cannot overflow it. "65536" then fails on range and an empty port on
    // length.
    bool digits = !port->empty() && port->size() <= 5 &&
                  std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (*port != "*" && (!digits || std::stoul(std::string(*port)) > 65535)) return bad("bad port");
    p.port_ = std::string(*port);
  }
  return p;
}

bool UrlPattern::matches(const vtr::url::Url& url) const {
  if (!url.username.empty() || !url.password.empty() || !url.host || url.has_opaque_path()) return false;
  if (!glob_match(scheme_, url.scheme) || !glob_match(host_, *url.host)) return false;
  // Without a port in the pattern, an address that carries one is refused. With one,
  // port_or_default() is compared, so an address that leaves out its scheme's default port can
  // still match.
  if (!port_) {
    if (url.port) return false;
  } else if (*port_ != "*") {
    auto actual = url.port_or_default();
    if (!actual || std::to_string(*actual) != *port_) return false;
  }
  return glob_match(path_, url.pathname());
}

bool UrlPattern::matches(std::string_view url) const {
  auto parsed = vtr::url::parse(url);
  return parsed && matches(*parsed);
}

// App::handle_call uses this list to pick out the framework's commands, so a program command of
// the same name would never reach the dispatcher.
const std::vector<std::string>& framework_commands() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& a : areas()) {
      for (const char* q : a.queries) out.push_back(std::string(a.area) + "." + q);
      for (const char* m : a.mutations) out.push_back(std::string(a.area) + "." + m);
    }
    return out;
  }();
  return names;
}

const std::vector<Permission>& framework_permissions() {
  static const std::vector<Permission> perms = [] {
    std::vector<Permission> out;
    for (const auto& a : areas()) {
      Permission def{std::string(a.area) + ":default", {}};
      // Adds the permission for one command. Only the id gets hyphens: "emit_to" in area "event"
      // becomes "event:allow-emit-to", which grants "event.emit_to".
      auto single = [&](const char* name) {
        std::string n = name;
        std::replace(n.begin(), n.end(), '_', '-');
        out.push_back({std::string(a.area) + ":allow-" + n, {std::string(a.area) + "." + name}});
      };
      for (const char* q : a.queries) {
        def.commands.push_back(std::string(a.area) + "." + q);
        single(q);
      }
      for (const char* m : a.mutations) single(m);
      out.push_back(std::move(def));
    }
    return out;
  }();
  return perms;
}

vtr::Result<AccessList> AccessList::build(std::vector<Permission> permissions,
                                          std::vector<Capability> capabilities) {
  // The pointers refer to the static framework list and to the `permissions` parameter, both of
  // which outlive this map. Command names are copied into the result, so the finished list keeps
  // none of these pointers.
  std::map<std::string, const Permission*, std::less<>> known;
  for (const auto& p : framework_permissions()) known[p.id] = &p;
  for (const auto& p : permissions) {
    // Also catches a program permission that reuses a framework id, so "window:default" cannot be
    // redefined.
    if (known.count(p.id)) return vtr::err("permission `" + p.id + "` is defined twice");
    known[p.id] = &p;
  }
  AccessList acl;
  std::set<std::string> capability_ids;
  for (auto& c : capabilities) {
    if (!capability_ids.insert(c.id).second) return vtr::err("capability `" + c.id + "` is defined twice");
    Grant g{c.id, c.windows, c.own_pages, {}};
    for (const auto& u : c.remote_urls) {
      auto pat = UrlPattern::parse(u);
      if (!pat) return vtr::err("capability `" + c.id + "`: " + pat.error());
      g.patterns.push_back(std::move(*pat));
    }
    // Grants are referred to by index because grants_ may reallocate as it grows, which would
    // invalidate pointers.
    std::size_t index = acl.grants_.size();
    acl.grants_.push_back(std::move(g));
    for (const auto& pid : c.permissions) {
      auto it = known.find(pid);
      if (it == known.end()) return vtr::err("capability `" + c.id + "` names unknown permission `" + pid + "`");
      for (const auto& cmd : it->second->commands) {
        auto& list = acl.by_command_[cmd];
        // Two permissions of one capability may share a command, as "app:default" and
        // "app:allow-version" both hold "app.version"; the grant is listed once.
        if (std::find(list.begin(), list.end(), index) == list.end()) list.push_back(index);
      }
    }
  }
  return acl;
}

bool AccessList::allows(std::string_view command, std::string_view window,
                        std::string_view page_url) const {
  auto it = by_command_.find(command);
  if (it == by_command_.end()) return false;
  auto parsed = vtr::url::parse(page_url);
  if (!parsed) return false;
  bool own = is_own_page(*parsed);
  for (std::size_t i : it->second) {
    const Grant& g = grants_[i];
    // A grant with an empty window list fits no window.
    bool window_ok = std::any_of(g.windows.begin(), g.windows.end(),
                                 [&](const std::string& w) { return glob_match(w, window); });
    if (!window_ok) continue;
    // For an own page only the own_pages flag counts; address patterns are tried for other pages
    // alone. A grant that does not cover the page leaves the decision to the next one.
    if (own) {
      if (g.own_pages) return true;
    } else if (std::any_of(g.patterns.begin(), g.patterns.end(),
                           [&](const UrlPattern& p) { return p.matches(*parsed); })) {
      return true;
    }
  }
  return false;
}

// Sorted because the map's keys are. A permission that no capability names adds nothing here.
std::vector<std::string> AccessList::commands() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : by_command_) out.push_back(name);
  return out;
}

}  // namespace webview
