#pragma once
// The access list: which window, on which page, may call which page command. It is checked
// before any command code runs; a refusal answers acl_rejection(name).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.hpp"
#include "common/url/url.hpp"

namespace webview {

// A named set of command names.
struct Permission {
  std::string id;
  std::vector<std::string> commands;
};

// A grant: the permissions it names apply to these window labels ("*" wildcards allowed) in
// these contexts: the application's own pages and/or remote pages matching an address pattern.
struct Capability {
  std::string id;
  std::vector<std::string> windows;
  bool own_pages = true;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

// An address pattern "scheme://host[:port][/path]" with "*" matching any run of characters
// inside one component. A missing port means the scheme's default port only; a missing path
// means "/" only. Query and fragment of the page address are not examined; addresses carrying
// a user name or password never match.
class UrlPattern {
 public:
  static vtr::Result<UrlPattern> parse(std::string_view pattern);
  bool matches(const vtr::url::Url& url) const;
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_, scheme_, host_, path_;
  std::optional<std::string> port_;  // "*" or digits; none: default port
};

// True for pages served from the application's own origin, in either of its forms.
bool is_own_page(const vtr::url::Url& url);
bool is_own_page(std::string_view url);

// Glob with "*" as the only special character.
bool glob_match(std::string_view pattern, std::string_view text);

// "Command {name} not allowed by ACL"
std::string acl_rejection(std::string_view command);
// "Command {name} not found"
std::string not_found_rejection(std::string_view command);

class AccessList {
 public:
  AccessList() = default;  // refuses everything
  // Permission ids may name the program's permissions or the framework's (framework_permissions()).
  static vtr::Result<AccessList> build(std::vector<Permission> permissions,
                                       std::vector<Capability> capabilities);

  bool allows(std::string_view command, std::string_view window, std::string_view page_url) const;
  // Every command some grant names, sorted.
  std::vector<std::string> commands() const;

 private:
  struct Grant {
    std::string capability;
    std::vector<std::string> windows;
    bool own_pages = false;
    std::vector<UrlPattern> patterns;
  };
  std::vector<Grant> grants_;
  std::map<std::string, std::vector<std::size_t>, std::less<>> by_command_;
};

// The framework's own page commands and the permission sets that grant them. Each command
// "<area>.<name>" has a permission "<area>:allow-<name>" (underscores as hyphens); areas also
// have "<area>:default" (for "window": its queries only).
const std::vector<Permission>& framework_permissions();
const std::vector<std::string>& framework_commands();

}  // namespace webview
