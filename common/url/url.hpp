#pragma once
// URL parsing and serialisation after the WHATWG URL Standard, plus the percent-encoding and
// application/x-www-form-urlencoded helpers that go with it. Inputs are UTF-8; invalid
// sequences are read as U+FFFD, as a browser would.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result/result.hpp"

namespace vtr::url {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // The serialised host: "example.com", "xn--nxasmq6b.com", "127.0.0.1", "[::1]", an opaque host
  // of a non-special scheme, or "" (an empty host, e.g. "file:///x"). Absent: no authority.
  std::optional<std::string> host;
  std::optional<uint16_t> port;  // absent when not given or equal to the scheme's default
  std::vector<std::string> path;  // segments; unused when has_opaque_path()
  std::optional<std::string> opaque_path;  // set for "cannot-be-a-base" URLs ("mailto:x")
  std::optional<std::string> query;  // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool has_opaque_path() const { return opaque_path.has_value(); }
  bool is_special() const;

  std::string href() const;  // the full serialisation
  std::string href_without_fragment() const;
  // "scheme://host[:port]" for http(s), ws(s) and ftp (and blob: wrapping those); "null" otherwise.
  std::string origin() const;
  std::optional<uint16_t> port_or_default() const;  // port, else the scheme's default port

  // The getters of the standard's URL object:
  std::string protocol() const;  // "https:"
  std::string host_serialized() const;  // "hostname": the host, "" when absent
  std::string host_and_port() const;  // "host": the host with ":port" when a port is set
  std::string port_text() const;  // "" or the decimal port
  std::string pathname() const;  // "/a/b", the opaque path, or "" for an empty path
  std::string search() const;  // "" or "?query" (also "" for an empty query)
  std::string hash() const;  // "" or "#fragment" (also "" for an empty fragment)

  friend bool operator==(const Url&, const Url&) = default;
};

// The basic URL parser. With a base, input may be relative. Error texts begin "invalid URL: ".
vtr::Result<Url> parse(std::string_view input, const Url* base = nullptr);

// The scheme's default port ("http" -> 80), or none.
std::optional<uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// "%XX" with two hex digits becomes that byte; everything else, stray "%" included, stays.
std::string percent_decode(std::string_view);

enum class EncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,  // what encodeURIComponent leaves alone stays: alphanumerics and "!'()*-._~"
  form_urlencoded,  // the form serialiser's set; a space becomes "+"
  path_segment,  // path set plus "/", "\" and "%": the text stays exactly one path segment
};
// Every byte in the set, and every non-ASCII byte, becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view, EncodeSet);

// application/x-www-form-urlencoded: "+" is a space, escapes are decoded, invalid UTF-8 becomes
// U+FFFD; empty pieces between "&" are skipped.
std::vector<std::pair<std::string, std::string>> form_parse(std::string_view);
std::string form_serialize(const std::vector<std::pair<std::string, std::string>>&);

}  // namespace vtr::url
