#pragma once
// The raw relay's request and reply: a page's body description made into exact bytes, one
// exchange with strict size and encoding rules, and the reply handed back byte for byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"
#include "desktop/account/http.hpp"
#include "desktop/account/native_auth.hpp"

namespace vtr::transport {

inline constexpr std::size_t kBodyLimit = 33'554'432;
// The longest base64 text that can decode to kBodyLimit bytes.
inline constexpr std::size_t kBase64Limit = 44'739'244;
inline constexpr std::size_t kMaxFields = 32;
inline constexpr std::size_t kMaxFilename = 180;
inline constexpr std::size_t kMaxReplyHeader = 1024;
inline constexpr std::chrono::seconds kSendTimeout{60};
inline constexpr std::chrono::seconds kConnectTimeout{10};

struct Field {
  std::string name;
  std::optional<std::string> value;
  std::optional<std::string> base64;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct Body {
  enum class Kind { json, bytes, multipart };
  Kind kind = Kind::json;
  nlohmann::json value;          // json
  std::string base64;            // bytes
  std::string content_type;      // bytes
  std::vector<Field> fields;     // multipart
};

// Reads the page's `body` argument; the complaint names the fault and the key.
vtr::Result<Body, std::string> read_body(const nlohmann::json& body);

// Parses a call's argument text as JSON, refusing an object that repeats a key; the complaint
// is "duplicate field `key`". The refused key's path is given as `where` (its top-level key).
vtr::Result<nlohmann::json, std::pair<std::string, std::string>> parse_unique_keys(std::string_view text);

using ReplyHeaders = std::vector<std::pair<std::string, std::string>>;

struct RawReply {
  std::uint16_t status = 0;
  ReplyHeaders headers;  // at most content-type and content-disposition
  std::string body;      // bytes; travels as base64

  static RawReply error(std::uint16_t status, std::string_view code);
  static RawReply sent_unconfirmed(std::string_view code);
  // The page form: "status", "bodyBase64", "headers" (its keys in ascending order).
  nlohmann::ordered_json to_json() const;
};

struct Prepared {
  std::string method;
  std::string path;
  account::HeaderMap headers;
  std::string body;
  std::optional<std::string> content_type;  // present exactly when a body was given
};

vtr::Result<Prepared, RawReply> prepare(const std::string& method, const std::string& path,
                                        account::HeaderMap headers, const std::optional<Body>& body);
vtr::Result<std::string, RawReply> decode(std::string_view base64);
// Appends only while the buffer stays within kBodyLimit.
vtr::Result<void, RawReply> append(std::string& buffer, std::string_view bytes);
// Control characters dropped, other characters outside [A-Za-z0-9 ._-] made "_", at most 180.
std::string safe_filename(std::string_view name);
// The part after the last "/" or "\", made safe and trimmed of dots and spaces; "upload" when empty.
std::string clean_filename(std::string_view name);
// 1 to 120 letters, digits or " +-./;=_".
bool valid_content_type(std::string_view type);

// One exchange with the gateway on the identity's session; the reply's bytes are not interpreted.
RawReply send(const account::RequestIdentity& identity, const Prepared& prepared);

}  // namespace vtr::transport
