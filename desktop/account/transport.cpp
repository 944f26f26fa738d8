/*
 * Carries a raw request from the page to the gateway and brings the outcome back as a reply.
 * read_body turns tagged JSON into a Body, checking shape but leaving base64 undecoded; prepare
 * then applies the path, type and size rules and lays out the final bytes. send adds the account's
 * token, makes one exchange and folds each failure into a RawReply with a JSON error body. It does
 * not repeat the checks of prepare, so prepare has to come first. parse_unique_keys stands apart
 * from that path and parses JSON text while watching for repeated names.
 */
#include "desktop/account/transport.hpp"

#include <algorithm>
#include <set>

#include "common/codec/codec.hpp"
#include "common/crypto/crypto.hpp"
#include "common/http/http.hpp"
#include "common/json/json.hpp"
#include "common/text/text.hpp"
#include "desktop/account/relay.hpp"
#include "desktop/version/version.hpp"

namespace vtr::transport {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;


std::string wrong_type(const Json& v, const char* expected, std::string_view key) {
  return "invalid type: " + vtr::json::describe_value(v) + ", expected " + expected + " at key `" + std::string(key) + "`";
}

// A null counts as a wrong type here, whereas optional_string below takes it as absent.
vtr::Result<std::string, std::string> required_string(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return vtr::err("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return vtr::err(wrong_type(*it, "a string", key));
  return it->get<std::string>();
}

// Two layers: the error is for a value of the wrong type, while a success holding nothing means
// the key was absent or null.
vtr::Result<std::optional<std::string>, std::string> optional_string(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return vtr::err(wrong_type(*it, "a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

// Checks types only. Which of value, base64 and filename may appear together is decided later, in
// assemble.
vtr::Result<Field, std::string> read_field(const Json& f) {
  if (!f.is_object()) return vtr::err("invalid type: " + vtr::json::describe_value(f) + ", expected a multipart field");
  Field out;
  auto name = required_string(f, "name");
  if (!name) return vtr::err(name.error());
  out.name = std::move(*name);
  // Pairs each key with the member it fills. The pointers lead into the local out, which stays put
  // until the loop is done.
  struct Slot {
    const char* key;
    std::optional<std::string>* into;
  };
  for (Slot s : {Slot{"value", &out.value}, Slot{"base64", &out.base64}, Slot{"filename", &out.filename},
                 Slot{"contentType", &out.content_type}}) {
    auto v = optional_string(f, s.key);
    if (!v) return vtr::err(v.error());
    *s.into = std::move(*v);
  }
  return out;
}

// Only the data of the Reply is used, so the 0 given as its status never shows; json_error sets
// the real one.
std::string error_body(std::string_view code) {
  return json::dump(account::auth::Reply::error(0, code).data, json::compact_sorted());
}

RawReply json_error(std::uint16_t status, std::string body) {
  RawReply r;
  r.status = status;
  r.headers = {{"content-type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Tab and printable ASCII only. A single byte of 0x80 or more, as in UTF-8 text, makes the whole
// value unreadable.
bool readable_header(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  return true;
}

// The name is written unescaped between quotes in a part header, so quotes, spaces and line breaks
// must be refused. Brackets pass, which allows names such as items[0].
bool field_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '[' && c != ']') return false;
  return true;
}

// Length of the UTF-8 sequence that starts with `lead` (the text is valid UTF-8).
std::size_t sequence_length(unsigned char lead) {
  // Tested from the highest lead downwards: 0xF0 would also satisfy the 0xE0 test, so the order
  // matters. 0xE2 gives 3 and 0xC3 gives 2.
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// U+0080 to U+009F are encoded as C2 80 to C2 9F; C2 A0 is the first one past the controls.
bool is_c1_control(std::string_view seq) {
  return seq.size() == 2 && static_cast<unsigned char>(seq[0]) == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0;
}

}  // namespace

// Reads the tagged form by its kind and stops at the first error. Sizes, base64 content and
// content types are not judged here but in prepare.
vtr::Result<Body, std::string> read_body(const Json& body) {
  if (!body.is_object()) return vtr::err("invalid type: " + vtr::json::describe_value(body) + ", expected a tagged body");
  auto kind = required_string(body, "kind");
  if (!kind) return vtr::err(kind.error());
  Body out;
  if (*kind == "json") {
    out.kind = Body::Kind::json;
    // Looked up directly because any JSON is allowed: an explicit null is a valid body, and only a
    // missing key is an error.
    auto it = body.find("value");
    if (it == body.end()) return vtr::err(std::string("missing field `value`"));
    out.value = *it;
  } else if (*kind == "bytes") {
    out.kind = Body::Kind::bytes;
    auto type = required_string(body, "contentType");
    if (!type) return vtr::err(type.error());
    auto data = required_string(body, "base64");
    if (!data) return vtr::err(data.error());
    out.content_type = std::move(*type);
    out.base64 = std::move(*data);
  } else if (*kind == "multipart") {
    out.kind = Body::Kind::multipart;
    auto it = body.find("fields");
    if (it == body.end()) return vtr::err(std::string("missing field `fields`"));
    if (!it->is_array()) return vtr::err(wrong_type(*it, "a sequence", "fields"));
    for (const auto& f : *it) {
      auto field = read_field(f);
      if (!field) return vtr::err(field.error());
      out.fields.push_back(std::move(*field));
    }
  } else {
    return vtr::err("unknown variant `" + *kind + "`, expected one of `json`, `bytes`, `multipart`");
  }
  return out;
}

// Parses text, refusing an object that repeats a name. The error holds the outermost name being
// read and the repeated one: {"a":{"b":1,"b":2}} gives "a" and "b". Two empty strings mean the
// text is not valid JSON.
vtr::Result<Json, std::pair<std::string, std::string>> parse_unique_keys(std::string_view text) {
  // One set of names for each object still open, so the same name in a parent and its child, or in
  // two siblings, is no repeat.
  std::vector<std::set<std::string>> open;
  std::string top;
  std::optional<std::pair<std::string, std::string>> repeated;
  auto check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        std::string key = parsed.get<std::string>();
        // Only the outermost object updates top; it is set before the repeat test, so a repeat at
        // that level reports the same name twice.
        if (open.size() == 1) top = key;
        if (!open.empty() && !open.back().insert(key).second && !repeated) repeated = {top, key};
        break;
      }
      default: break;
    }
    return true;
  };
  // The last argument turns parse exceptions off. As the callback keeps every event, a discarded
  // result can only mean malformed text.
  Json parsed = Json::parse(text.begin(), text.end(), check, false);
  // Tested first, so a repeat is reported even when the text breaks off or goes wrong after it.
  if (repeated) return vtr::err(std::move(*repeated));
  if (parsed.is_discarded()) return vtr::err(std::pair<std::string, std::string>{"", ""});
  return parsed;
}

RawReply RawReply::error(std::uint16_t status, std::string_view code) { return json_error(status, error_body(code)); }

RawReply RawReply::sent_unconfirmed(std::string_view code) {
  return json_error(503, json::dump(account::auth::Reply::sent_unconfirmed(code).data, json::compact_sorted()));
}

OJson RawReply::to_json() const {
  OJson o = OJson::object();
  o["status"] = status;
  o["bodyBase64"] = codec::base64_encode(body);
  // The page form's own key order is fixed; the map within it is in ascending order.
  std::vector<std::pair<std::string, std::string>> sorted(headers.begin(), headers.end());
  std::sort(sorted.begin(), sorted.end());
  OJson h = OJson::object();
  // Should a name occur twice, the later assignment wins, which after sorting is the greater
  // value.
  for (const auto& [name, value] : sorted) h[name] = value;
  o["headers"] = std::move(h);
  return o;
}

// The type ends up in a header line, so line breaks are refused. Quotes are refused too, which
// rules out quoted parameters.
bool valid_content_type(std::string_view type) {
  if (type.empty() || type.size() > 120) return false;
  for (unsigned char c : type)
    if (!std::isalnum(c) && std::string_view(" +-./;=_").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  return true;
}

// The text length is checked before decoding, so oversized input costs no decoding; the decoded
// size is then checked against the body's own limit.
vtr::Result<std::string, RawReply> decode(std::string_view text) {
  if (text.size() > kBase64Limit) return vtr::err(RawReply::error(413, "payload_too_large"));
  auto bytes = codec::base64_decode_strict(text);
  if (!bytes) return vtr::err(RawReply::error(400, "invalid_base64_payload"));
  if (bytes->size() > kBodyLimit) return vtr::err(RawReply::error(413, "payload_too_large"));
  return std::move(*bytes);
}

// Tests before it appends, so a refused piece leaves the buffer unchanged and the buffer never
// exceeds kBodyLimit.
vtr::Result<void, RawReply> append(std::string& buffer, std::string_view bytes) {
  if (buffer.size() + bytes.size() > kBodyLimit) return vtr::err(RawReply::error(413, "payload_too_large"));
  buffer.append(bytes);
  return {};
}

// Maps each character, not each byte, to one output byte: "ré.txt" becomes "r_.txt". Control
// characters are dropped and do not count towards kMaxFilename.
std::string safe_filename(std::string_view name) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size() && chars < kMaxFilename;) {
    // Clamped to what remains, so a sequence cut short at the end of the name is not read past it.
    std::size_t n = std::min(sequence_length(static_cast<unsigned char>(name[i])), name.size() - i);
    std::string_view seq = name.substr(i, n);
    i += n;
    unsigned char c = static_cast<unsigned char>(seq[0]);
    if (n == 1 && (c < 0x20 || c == 0x7F)) continue;
    if (is_c1_control(seq)) continue;
    bool keep = n == 1 && (std::isalnum(c) || c == ' ' || c == '-' || c == '.' || c == '_');
    out += keep ? static_cast<char>(c) : '_';
    ++chars;
  }
  return out;
}

// The directory part is cut first, because safe_filename would turn the separators into "_" and
// keep the folders in the name. A name like ".." trims to nothing and becomes "upload".
std::string clean_filename(std::string_view name) {
  std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  std::string safe = safe_filename(name);
  std::string trimmed(text::trim_chars(safe, ". "));
  return trimmed.empty() ? "upload" : trimmed;
}

namespace {

// Writes the multipart text into out and reports the boundary chosen. On an error out may hold a
// partial body, which prepare discards along with its Prepared.
vtr::Result<void, RawReply> assemble(const std::vector<Field>& fields, std::string& out, std::string& boundary) {
  if (fields.empty() || fields.size() > kMaxFields) return vtr::err(RawReply::error(400, "invalid_multipart_fields"));
  boundary = "quorlin-" + crypto::uuid_v4_hex();
  // Each piece goes through append, so the delimiters and part headers count towards the size
  // limit as well as the contents.
  auto add = [&](std::string_view bytes) { return append(out, bytes); };
  for (const auto& f : fields) {
    if (!field_name_ok(f.name)) return vtr::err(RawReply::error(400, "invalid_multipart_name"));
    if (auto r = add("--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\""); !r) return r;
    // A field is either text or a file. Text may not carry base64 or a filename; without text,
    // base64 is required, and a missing filename ends up as "upload".
    if (f.value) {
      if (f.base64 || f.filename) return vtr::err(RawReply::error(400, "invalid_multipart_field"));
      if (auto r = add("\r\n\r\n"); !r) return r;
      if (auto r = add(*f.value); !r) return r;
    } else {
      if (!f.base64) return vtr::err(RawReply::error(400, "invalid_multipart_field"));
      std::string filename = clean_filename(f.filename.value_or(""));
      std::string type = f.content_type.value_or("application/octet-stream");
      if (!valid_content_type(type)) return vtr::err(RawReply::error(400, "invalid_content_type"));
      if (auto r = add("; filename=\"" + filename + "\"\r\nContent-Type: " + type + "\r\n\r\n"); !r) return r;
      auto bytes = decode(*f.base64);
      if (!bytes) return vtr::err(std::move(bytes.error()));
      if (auto r = add(*bytes); !r) return r;
    }
    if (auto r = add("\r\n"); !r) return r;
  }
  return add("--" + boundary + "--\r\n");
}

}  // namespace

// Does all the checking and encoding without touching the network or the account's tokens. Each
// refusal is a ready reply that can go straight back to the page.
vtr::Result<Prepared, RawReply> prepare(const std::string& method, const std::string& path, account::HeaderMap headers,
                                        const std::optional<Body>& body) {
  if (path.size() < 5 || path.rfind("/api/", 0) != 0 || !account::allowed_request(method, path, headers))
    return vtr::err(RawReply::error(400, account::kRequestDenied));
  if (body && (method == "GET" || method == "HEAD")) return vtr::err(RawReply::error(400, "unexpected_request_body"));
  // content_type stays empty when there is no body, and send relies on that to leave out both the
  // body and its header.
  Prepared p{method, path, std::move(headers), {}, std::nullopt};
  if (!body) return p;
  switch (body->kind) {
    case Body::Kind::json: {
      auto text = json::try_dump(body->value, json::compact());
      if (!text) return vtr::err(RawReply::error(400, "invalid_json"));
      if (text->size() > kBodyLimit) return vtr::err(RawReply::error(413, "payload_too_large"));
      p.body = std::move(*text);
      p.content_type = "application/json";
      break;
    }
    case Body::Kind::bytes: {
      if (!valid_content_type(body->content_type)) return vtr::err(RawReply::error(400, "invalid_content_type"));
      auto bytes = decode(body->base64);
      if (!bytes) return vtr::err(std::move(bytes.error()));
      p.body = std::move(*bytes);
      p.content_type = body->content_type;
      break;
    }
    case Body::Kind::multipart: {
      std::string boundary;
      // The body is built in place, and the boundary is needed again for the header: the receiver
      // splits the parts by it, so both must be the same string.
      if (auto r = assemble(body->fields, p.body, boundary); !r) return vtr::err(std::move(r.error()));
      p.content_type = "multipart/form-data; boundary=" + boundary;
      break;
    }
  }
  return p;
}

// Always returns a RawReply. Status 0 marks a failure without a usable answer from the gateway,
// while real statuses, errors included, pass through unchanged.
RawReply send(const account::RequestIdentity& identity, const Prepared& prepared) {
  http::Request req;
  req.method = prepared.method;
  req.url = identity.gateway + prepared.path;
  req.user_agent = version::user_agent();
  req.timeout = kSendTimeout;
  req.connect_timeout = kConnectTimeout;
  // With no proxy and no redirects followed, the bearer token goes to the gateway named in the
  // identity and is not carried on to another host.
  req.proxy = http::Proxy::none;
  req.redirects = http::Redirects::none();
  // The client refuses a declared length above the cap before reading, and a body past it.
  req.body_cap = kBodyLimit;
  req.cap_mode = http::CapMode::fail;
  req.headers.emplace_back("Authorization", "Bearer " + identity.access_token);
  req.headers.emplace_back("Accept-Encoding", "identity");
  req.headers.emplace_back("Cache-Control", "no-store");
  for (const auto& [name, value] : prepared.headers) req.headers.emplace_back(name, value);
  if (prepared.content_type) {
    req.headers.emplace_back("Content-Type", *prepared.content_type);
    req.body = prepared.body;
  }
  bool encoded = false;
  // Runs once the head is known. Returning false stops the transfer before the body; the flag is
  // captured by reference so that the reason survives the call.
  req.on_head = [&encoded](const http::Response& head) {
    auto encoding = head.header("content-encoding");
    if (encoding && readable_header(*encoding) && *encoding != "identity") {
      encoded = true;
      return false;
    }
    return true;
  };

  auto sent = http::Client().send(req);
  // Must precede the error checks: a transfer stopped by on_head would otherwise be reported as an
  // unknown outcome.
  if (encoded) return RawReply::error(502, "unsupported_response_encoding");
  if (!sent) {
    const auto& e = sent.error();
    if (e.kind == http::NetworkErrorKind::client_unavailable) return RawReply::error(0, "network_client_unavailable");
    if (e.kind == http::NetworkErrorKind::too_large) return RawReply::error(502, "response_too_large");
    // A status on the error means the gateway had begun to answer; without one it is not even
    // known whether the request arrived.
    if (e.status) return RawReply::error(0, "response_outcome_unknown");
    return RawReply::error(0, "request_outcome_unknown");
  }
  RawReply reply;
  reply.status = static_cast<std::uint16_t>(sent->status);
  // Only these two headers reach the page. One that is too long or unreadable is left out, and the
  // reply still stands.
  for (const char* name : {"content-type", "content-disposition"}) {
    auto value = sent->header(name);
    if (value && value->size() <= kMaxReplyHeader && readable_header(*value)) reply.headers.emplace_back(name, *value);
  }
  reply.body = std::move(sent->body);
  return reply;
}

}  // namespace vtr::transport
