// The basic URL parser (a state machine over the bytes of the input) and the serialiser.
#include "common/url/url.hpp"

#include <string>

#include "common/url/internal.hpp"

namespace vtr::url {
namespace {

using detail::append_encoded;
using detail::ascii_lower;
using detail::is_ascii_alnum;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

// Parses a URL, alone or against a base, into a Url, and writes a Url back as text. parse cleans
// the input and gives it to a Parser, whose run feeds one byte at a time to step; the state says
// what the byte means. States gather bytes in buf_, store finished parts in url_, and step the
// pointer back when the next state must see the same byte. Parts a relative reference leaves out
// are copied from the base. Parts are escaped while parsing, so the serialisers at the end only
// join them.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Lies outside 0..255, so no input byte, not even a zero byte, can be taken for the end.
constexpr int kEof = -1;

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// The letter must be a whole segment: "C:/x" and "C|" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Escaped dots count as dots. The path set leaves '%' alone, so they reach these tests as written,
// in either case: "/a/%2E%2E/b" becomes "/b".
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

// Trims spaces and control characters at both ends, but removes tabs and line breaks everywhere.
std::string prepare_input(std::string_view raw) {
  size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    char c = raw[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  // Checked after the removal above, because dropping a line break can join the bytes of one
  // character: C3 0A A9 becomes the valid C3 A9.
  if (!detail::is_valid_utf8(out)) out = detail::lossy_utf8(out);
  return out;
}

// Good for one run, which moves the result out. The base is held by pointer and must outlive the
// run; null means there is none.
class Parser {
 public:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  vtr::Result<Url> run() {
    // The increment follows every step, so a state that does --p_ has the same byte read again by
    // the next state, and one that does ++p_ skips a byte.
    for (;; ++p_) {
      int c = p_ < static_cast<std::ptrdiff_t>(in_.size()) ? static_cast<unsigned char>(in_[p_]) : kEof;
      if (const char* failure = step(c)) return vtr::err(std::string("invalid URL: ") + failure);
      // Tested after the step, so the machine is also shown the end of input. A state that steps
      // back from the end keeps the loop going, and the next state sees the end as well; that is
      // how empty input gets from scheme_start to no_scheme.
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    return std::move(url_);
  }

 private:
  std::string_view remaining() const {
    size_t next = static_cast<size_t>(p_ + 1);
    return next <= in_.size() ? std::string_view(in_).substr(next) : std::string_view();
  }
  std::string_view from_pointer() const {
    size_t at = static_cast<size_t>(p_);
    return at <= in_.size() ? std::string_view(in_).substr(at) : std::string_view();
  }
  // Depends on url_.scheme, so its answer means something only once the scheme has been parsed or
  // copied from the base.
  bool special() const { return is_special_scheme(url_.scheme); }

  // One step of the state machine; returns a failure reason or nullptr.
  const char* step(int c) {
    switch (state_) {
      case State::scheme_start:
        if (c != kEof && is_ascii_alpha(static_cast<unsigned char>(c))) {
          buf_.push_back(ascii_lower(static_cast<char>(c)));
          state_ = State::scheme;
        } else {
          state_ = State::no_scheme;
          --p_;
        }
        return nullptr;

      case State::scheme:
        if (c != kEof && (is_ascii_alnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
          buf_.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url_.scheme = std::move(buf_);
          buf_.clear();
          if (url_.scheme == "file") {
            state_ = State::file;
          } else if (special() && base_ && base_->scheme == url_.scheme) {
            state_ = State::special_relative_or_authority;
          } else if (special()) {
            state_ = State::special_authority_slashes;
          } else if (remaining().starts_with('/')) {
            state_ = State::path_or_authority;
            // Skips the slash just seen ahead, so path_or_authority looks at the byte after it:
            // '/' there begins an authority, anything else a path.
            ++p_;
          } else {
            // Without a slash the rest is one unsplit string, as in "mailto:x", and the segment
            // list stays empty.
            url_.opaque_path.emplace();
            state_ = State::opaque_path;
          }
        } else {
          // No scheme after all, as in "a/b". The buffer is emptied and reading starts over; the
          // loop's increment turns -1 into 0.
          buf_.clear();
          state_ = State::no_scheme;
          p_ = -1;
        }
        return nullptr;

      case State::no_scheme:
        // A base with an opaque path can only take a new fragment. Past this check base_ is not
        // null, which the relative states rely on when they read it.
        if (!base_ || (base_->has_opaque_path() && c != '#')) return "missing scheme";
        if (base_->has_opaque_path() && c == '#') {
          url_.scheme = base_->scheme;
          url_.opaque_path = base_->opaque_path;
          url_.query = base_->query;
          url_.fragment.emplace();
          state_ = State::fragment;
        } else if (base_->scheme != "file") {
          state_ = State::relative;
          --p_;
        } else {
          state_ = State::file;
          --p_;
        }
        return nullptr;

      case State::special_relative_or_authority:
        if (c == '/' && remaining().starts_with('/')) {
          state_ = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          state_ = State::relative;
          --p_;
        }
        return nullptr;

      case State::path_or_authority:
        if (c == '/') {
          state_ = State::authority;
        } else {
          state_ = State::path;
          --p_;
        }
        return nullptr;

      case State::relative:
        // Must come first, since special() on the next line reads it.
        url_.scheme = base_->scheme;
        if (c == '/' || (special() && c == '\\')) {
          state_ = State::relative_slash;
        } else {
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          url_.path = base_->path;
          url_.query = base_->query;
          // At the end of input nothing more happens: an empty reference yields the base with its
          // query but without its fragment.
          if (c == '?') {
            url_.query.emplace();
            state_ = State::query;
          } else if (c == '#') {
            url_.fragment.emplace();
            state_ = State::fragment;
          } else if (c != kEof) {
            // A new path replaces the base's query and last segment: "c" against "/a/b?q" gives
            // "/a/c".
            url_.query.reset();
            shorten_path(url_);
            state_ = State::path;
            --p_;
          }
        }
        return nullptr;

      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state_ = State::authority;
        } else {
          // A single slash keeps the base's authority but not its path, so "/x" starts from an
          // empty segment list.
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          state_ = State::path;
          --p_;
        }
        return nullptr;

      case State::special_authority_slashes:
        state_ = State::special_authority_ignore_slashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++p_;
        } else {
          --p_;
        }
        return nullptr;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state_ = State::authority;
          --p_;
        }
        return nullptr;

      case State::authority:
        if (c == '@') {
          // An earlier '@' turned out to belong to the credentials and is put back escaped:
          // "a@b@h" gives the user name "a%40b" and host "h".
          if (at_sign_seen_) buf_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char ch : buf_) {
            // Only the first colon separates name from password; later ones are data, so "u:p:q@h"
            // has the password "p%3Aq".
            if (ch == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password : url_.username, static_cast<unsigned char>(ch),
                           EncodeSet::userinfo);
          }
          buf_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buf_.empty()) return "missing host";
          p_ -= static_cast<std::ptrdiff_t>(buf_.size()) + 1;
          buf_.clear();
          state_ = State::host;
        } else {
          buf_.push_back(static_cast<char>(c));
        }
        return nullptr;

      case State::host:
        // Colons inside brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets_) {
          if (buf_.empty()) return "missing host";
          auto host = detail::parse_host(buf_, !special());
          if (!host) return "invalid host";
          url_.host = std::move(*host);
          buf_.clear();
          state_ = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p_;
          if (special() && buf_.empty()) return "missing host";
          auto host = detail::parse_host(buf_, !special());
          if (!host) return "invalid host";
          url_.host = std::move(*host);
          buf_.clear();
          state_ = State::path_start;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buf_.push_back(static_cast<char>(c));
        }
        return nullptr;

      case State::port:
        if (c != kEof && is_ascii_digit(static_cast<unsigned char>(c))) {
          buf_.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buf_.empty()) {
            unsigned long value = 0;
            for (char d : buf_) {
              value = value * 10 + static_cast<unsigned long>(d - '0');
              // Checked at each digit, so a long run of digits cannot overflow value; leading
              // zeros do no harm, and "0080" is 80.
              if (value > 65535) return "port out of range";
            }
            auto port = static_cast<uint16_t>(value);
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = port;
            }
            buf_.clear();
          }
          state_ = State::path_start;
          --p_;
        } else {
          return "invalid port";
        }
        return nullptr;

      case State::file:
        url_.scheme = "file";
        url_.host = "";
        if (c == '/' || c == '\\') {
          state_ = State::file_slash;
        } else if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query.emplace();
            state_ = State::query;
          } else if (c == '#') {
            url_.fragment.emplace();
            state_ = State::fragment;
          } else if (c != kEof) {
            url_.query.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path(url_);
            } else {
              url_.path.clear();
            }
            state_ = State::path;
            --p_;
          }
        } else {
          state_ = State::path;
          --p_;
        }
        return nullptr;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state_ = State::file_host;
        } else {
          if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
                is_normalized_windows_drive_letter(base_->path[0])) {
              url_.path.push_back(base_->path[0]);
            }
          }
          state_ = State::path;
          --p_;
        }
        return nullptr;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buf_)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state_ = State::path;
          } else if (buf_.empty()) {
            url_.host = "";
            state_ = State::path_start;
          } else {
            auto host = detail::parse_host(buf_, !special());
            if (!host) return "invalid host";
            if (*host == "localhost") host->clear();
            url_.host = std::move(*host);
            buf_.clear();
            state_ = State::path_start;
          }
        } else {
          buf_.push_back(static_cast<char>(c));
        }
        return nullptr;

      case State::path_start:
        if (special()) {
          state_ = State::path;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query.emplace();
          state_ = State::query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state_ = State::fragment;
        } else if (c != kEof) {
          state_ = State::path;
          if (c != '/') --p_;
        }
        return nullptr;

      case State::path: {
        bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buf_)) {
            shorten_path(url_);
            // A final ".." or "." leaves an empty segment to keep the trailing slash: "/a/b/.."
            // becomes "/a/". When a slash follows, the next segment takes that place.
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot(buf_) && !slash) {
            url_.path.emplace_back();
          } else if (!is_single_dot(buf_)) {
            // Only the first segment of a file URL is a drive, so "C|" becomes "C:" there and
            // stays as it is further down.
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buf_)) buf_[1] = ':';
            url_.path.push_back(buf_);
          }
          buf_.clear();
          if (c == '?') {
            url_.query.emplace();
            state_ = State::query;
          } else if (c == '#') {
            url_.fragment.emplace();
            state_ = State::fragment;
          }
        } else {
          // Escapes are not decoded here, so "%2F" stays inside its segment and does not split it.
          append_encoded(buf_, static_cast<unsigned char>(c), EncodeSet::path);
        }
        return nullptr;
      }

      case State::opaque_path:
        if (c == '?') {
          url_.query.emplace();
          state_ = State::query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state_ = State::fragment;
        } else if (c == ' ') {
          // A space right before "?" or "#" is escaped so that the path cannot end in a space
          // when the query or fragment is later dropped.
          auto rest = remaining();
          *url_.opaque_path += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(*url_.opaque_path, static_cast<unsigned char>(c), EncodeSet::c0_control);
        }
        return nullptr;

      case State::query:
        if (c == '#' || c == kEof) {
          // The set depends on the scheme: an apostrophe becomes "%27" in an http query but stays
          // as it is in a "foo" one. Each state that leads here has already created url_.query, so
          // writing through it is valid.
          EncodeSet set = special() ? EncodeSet::special_query : EncodeSet::query;
          for (char ch : buf_) append_encoded(*url_.query, static_cast<unsigned char>(ch), set);
          buf_.clear();
          if (c == '#') {
            url_.fragment.emplace();
            state_ = State::fragment;
          }
        } else {
          buf_.push_back(static_cast<char>(c));
        }
        return nullptr;

      case State::fragment:
        // A further '#' is ordinary text here and is kept unescaped.
        if (c != kEof) append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
        return nullptr;
    }
    return nullptr;
  }

  std::string in_;
  const Url* base_;
  Url url_;
  State state_ = State::scheme_start;
  // The piece being read. States empty it before handing over, except file_host, which leaves a
  // drive letter in it for the path state.
  std::string buf_;
  // Signed, because stepping back from the first byte makes it -1 until the loop's increment.
  std::ptrdiff_t p_ = 0;
  // This and password_token_seen_ stay set across several '@' in one authority, so later pieces
  // continue the same user name or password.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

}  // namespace

// Compares exactly, so the scheme must be in lower case, as the parser stores it.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  // "file" is special but has no port, so it falls through to none.
  if (s == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

vtr::Result<Url> parse(std::string_view input, const Url* base) {
  return Parser(prepare_input(input), base).run();
}

// Each segment brings its own slash: no segments give "", one empty segment gives "/", and "a"
// followed by an empty one gives "/a/".
std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const auto& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::href_without_fragment() const {
  std::string out = scheme;
  out.push_back(':');
  if (host) {
    out += "//";
    // A password without a user name is still written, as ":p@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += *host;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without it "//x" at the start of the path would read back as a host.
    out += "/.";
  }
  out += pathname();
  if (query) {
    out.push_back('?');
    out += *query;
  }
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse(pathname());
    if (inner.ok() && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme + "://" + host.value_or("");
    if (port) out += ":" + std::to_string(*port);
    return out;
  }
  // "file" ends here along with every scheme not listed above, so two results of "null" do not
  // show that two URLs share an origin.
  return "null";
}

std::optional<uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::protocol() const { return scheme + ":"; }
std::string Url::host_serialized() const { return host.value_or(""); }
std::string Url::host_and_port() const {
  if (!host) return "";
  // The port shows only when it is stored, and the parser stores none for a scheme's default.
  return port ? *host + ":" + std::to_string(*port) : *host;
}
std::string Url::port_text() const { return port ? std::to_string(*port) : ""; }
std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }
std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

}  // namespace vtr::url
