/*
 * Sends an HTTP request through libcurl and returns either a Response or a classified
 * NetworkError. Client::send checks the request, then makes one pass of its loop per hop: perform
 * configures and drives the transfer while on_header and on_body fill a Transfer. A callback ends
 * a transfer early by noting a Stop reason and returning a short count, and send reads that reason
 * before curl's own code. Same-origin redirects are followed here as new hops; in library_default
 * mode curl follows them inside a single hop. The deadline and the record of whether anything was
 * sent span all hops.
 */
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/http/http.hpp"
#include "common/url/url.hpp"

namespace vtr::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Changes ASCII letters only, so header comparison does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty check is needed because all_of holds for an empty range.
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// CR, LF and NUL would let a value start a header or a request of its own.
bool fits_header_value(std::string_view v) {
  // The explicit length of 3 keeps the NUL in the search set; a plain literal would end before it.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

void global_init() {
  // curl's global set-up must not run twice at once, so clients built on several threads share
  // this flag.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads up to three digits after the first space: "HTTP/1.1 200 OK" gives 200. A line without a
// space or with other characters there gives 0.
long parse_status(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  std::string_view rest = line.substr(sp + 1);
  long code = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
  if (ec != std::errc() || ptr != rest.data() + std::min<std::size_t>(rest.size(), 3)) return 0;
  return code;
}

// The first Content-Length that parses as a whole wins; a value such as "12, 12" is passed over.
// One too large for 64 bits becomes SIZE_MAX, so it still counts as huge rather than as absent.
std::optional<std::size_t> declared_length(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "content-length")) continue;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc::result_out_of_range) return SIZE_MAX;
    if (ec == std::errc() && ptr == value.data() + value.size()) return static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::string without_fragment(const url::Url& u) {
  std::string href = u.href();
  if (auto hash = href.find('#'); hash != std::string::npos) href.erase(hash);
  return href;
}

// One request on the wire; several make up a chain of followed redirects.
struct Hop {
  std::string method;
  std::string url;
  std::string body;
  Headers headers;
  // Also the base against which a relative Location is resolved.
  std::optional<url::Url> parsed;  // only when redirects are followed by hand
};

// Why a transfer was ended from this side. curl reports a callback's refusal as a general write
// error, so the real reason has to be kept apart from its result code.
enum class Stop { none, redirect, declared_too_large, body_too_large, reader, idle };

// The state of one hop, written by the callbacks while perform runs. The pointers are borrowed:
// the request, the hop and the origin must outlive the transfer.
struct Transfer {
  const Request* req = nullptr;
  const Hop* hop = nullptr;
  const std::string* first_origin = nullptr;  // set when same-origin redirects may be followed
  bool may_follow = false;

  // Set just before the request goes out, so it means "may have been sent", not "has arrived".
  bool sent = false;
  long status = 0;
  Headers headers;
  // True once finish_head has run for the answer the caller will get; interim heads and redirects
  // being followed leave it false.
  bool head_done = false;
  Stop stop = Stop::none;
  std::optional<url::Url> redirect_to;
  std::string body;
  std::size_t received = 0;
  bool truncated = false;
  std::string effective_url;  // differs from the hop's URL after redirects the library followed
  Clock::time_point last_activity = Clock::now();
};

Response head_of(const Transfer& t) {
  Response r;
  r.status = t.status;
  r.reason = reason_phrase(static_cast<int>(t.status));
  r.headers = t.headers;
  r.url = t.hop->url;
  return r;
}

// The final answer's head is complete: apply the declared-length rule and tell the caller.
bool finish_head(Transfer& t) {
  // Set before anything can fail, so on_head is called at most once per hop.
  t.head_done = true;
  const Request& req = *t.req;
  // Answers to HEAD, and 204 and 304, may declare a length without a body following, so the
  // declared length is not held against the cap.
  if (req.body_cap && req.cap_mode == CapMode::fail && t.hop->method != "HEAD" && t.status != 204 &&
      t.status != 304) {
    auto length = declared_length(t.headers);
    if (length && *length > *req.body_cap) {
      t.stop = Stop::declared_too_large;
      return false;
    }
  }
  // A refusal by on_head is no error: send still returns the head, marked as truncated.
  if (req.on_head && !req.on_head(head_of(t))) {
    t.stop = Stop::reader;
    t.truncated = true;
    return false;
  }
  return true;
}

// Called at the blank line that ends a head. Returning true lets curl go on; false aborts the
// transfer for the reason in t.stop.
bool end_of_head(Transfer& t) {
  if (t.status >= 100 && t.status < 200) return true;  // an interim answer; the real head follows
  if (is_redirect(t.status)) {
    const auto mode = t.req->redirects.mode;
    std::optional<std::string> location;
    for (const auto& [name, value] : t.headers)
      if (iequals(name, "location")) {
        location = value;
        break;
      }
    if (mode == Redirects::Mode::library_default && location) return true;  // the library follows it
    // If one of these conditions fails, because the limit is used up, the Location does not parse
    // or it leads to another origin, control falls through to finish_head and the caller receives
    // the redirect answer itself.
    if (mode == Redirects::Mode::same_origin && t.may_follow && location && t.hop->parsed) {
      auto target = url::parse(*location, &*t.hop->parsed);
      if (target.ok() && target->origin() == *t.first_origin) {
        t.redirect_to = std::move(target).value();
        // Stopping here means the redirect's own body is not delivered; send starts the next hop
        // from redirect_to.
        t.stop = Stop::redirect;
        return false;
      }
    }
  }
  return finish_head(t);
}

// curl calls this once per header line, and a return value other than len makes it abort the
// transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  t.last_activity = Clock::now();
  if (t.head_done) return len;  // trailers after a chunked body are not kept
  std::string_view line(data, len);
  // A new status line starts a new head, after an interim answer or a redirect curl followed, so
  // the fields of the previous one must go.
  if (line.starts_with("HTTP/")) {
    t.headers.clear();
    t.status = parse_status(line);
    return len;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return end_of_head(t) ? len : 0;
  // A line that begins with white space continues the previous value: "a" followed by "  b" is
  // stored as "a b".
  if (line.front() == ' ' || line.front() == '\t') {
    if (!t.headers.empty()) {
      t.headers.back().second += ' ';
      t.headers.back().second += trim_ows(line);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  t.last_activity = Clock::now();
  // Makes sure that the length check and on_head come before the first piece of body.
  if (!t.head_done && !finish_head(t)) return 0;
  std::string_view chunk(data, len);
  bool stop_after = false;
  if (const auto& cap = t.req->body_cap) {
    // With a cap of 10 and 8 bytes received, room is 2. A chunk of exactly 2 passes; one of 5
    // either fails the transfer or is cut to 2, depending on cap_mode. The comparison first avoids
    // an unsigned wrap.
    const std::size_t room = *cap > t.received ? *cap - t.received : 0;
    if (len > room) {
      if (t.req->cap_mode == CapMode::fail) {
        t.received += len;
        t.stop = Stop::body_too_large;
        return 0;
      }
      chunk = chunk.substr(0, room);
      t.truncated = true;
      stop_after = true;
    }
  }
  t.received += chunk.size();
  if (t.req->on_chunk) {
    // An empty chunk, left when the cap was already full, is not passed on.
    if (!chunk.empty() && !t.req->on_chunk(chunk)) {
      t.truncated = true;
      stop_after = true;
    }
  } else {
    t.body.append(chunk);
  }
  if (stop_after) {
    // The reader reason makes send return what was received as a truncated success instead of an
    // error.
    t.stop = Stop::reader;
    return 0;
  }
  return len;
}

// curl calls this once the connection is ready but before it sends the request, so failures to
// resolve or connect leave sent false.
int on_prereq(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->sent = true;
  return CURL_PREREQFUNC_OK;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

NetworkError error_of(NetworkErrorKind kind, std::string message) {
  NetworkError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string describe(CURLcode rc, const char* errbuf) {
  std::string text = curl_easy_strerror(rc);
  // The buffer is zeroed before the transfer, so an empty one means that curl had no detail to
  // add.
  if (errbuf[0] != '\0') {
    std::string detail = errbuf;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    text += ": " + detail;
  }
  return text;
}

const char* test_ca_file() {
#ifdef VELTRANE_TEST_HOOKS
  // Lets black-box tests point a built program at a fake peer with a test CA.
  if (const char* f = std::getenv("VELTRANE_TEST_CA_FILE"); f && *f) return f;
#endif
  return nullptr;
}

// Runs one hop. Returns an error only for failures of the set-up itself; the transfer's
// outcome is in `t` and `rc`.
std::optional<NetworkError> perform(const Request& req, const Hop& hop, Transfer& t,
                                    std::optional<Clock::time_point> deadline, CURLcode& rc,
                                    std::string& message) {
  // Each hop gets fresh handles, so neither options nor connections carry over from the one
  // before.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return error_of(NetworkErrorKind::client_unavailable, "could not set up a transfer");
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  bool ok = true;
  // After the first failure ok stays false and later options are skipped, so a single check before
  // the start covers them all. curl reads the value as a variadic argument, which is why numbers
  // are passed as long.
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };
  set(CURLOPT_URL, hop.url.c_str());
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_PROTOCOLS_STR, req.https_only ? "https" : "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, req.https_only ? "https" : "http,https");
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_PREREQFUNCTION, on_prereq);
  set(CURLOPT_PREREQDATA, &t);

  // In this mode curl applies the fixed limit of 30, and the request's own maximum is not
  // consulted.
  if (req.redirects.mode == Redirects::Mode::library_default) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 30L);
  } else {
    set(CURLOPT_FOLLOWLOCATION, 0L);
  }
  // An empty proxy string also makes curl ignore proxy settings from the environment.
  if (req.proxy == Proxy::none) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  if (deadline) {
    // Each hop gets only what is left: 12 s into a 30 s limit, the next gets 18000 ms. The floor
    // of 1 matters because curl takes 0 as no time-out.
    auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()).count();
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  if (req.connect_timeout.count() > 0) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (!req.user_agent.empty()) set(CURLOPT_USERAGENT, req.user_agent.c_str());

  const char* ca = !req.ca_file.empty() ? req.ca_file.c_str() : test_ca_file();
  // The directory of default certificates is cleared along with setting the file, so that it does
  // not add further authorities.
  if (ca) {
    set(CURLOPT_CAINFO, ca);
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }

  // POST, PUT and PATCH count as having a body even when it is empty, so that a length of zero is
  // announced.
  const bool send_body = !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  if (hop.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && !send_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    // Other methods with a body travel as a curl POST under another name.
    if (hop.method == "POST") {
      set(CURLOPT_POST, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    // curl does not copy this data, so hop.body must stay unchanged until the transfer ends. The
    // explicit size lets the body hold NUL bytes.
    if (send_body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      set(CURLOPT_POSTFIELDS, hop.body.data());
    }
  }

  // The library's own headers are suppressed so that only what the caller asked for goes out.
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) {
      ok = false;
      return;
    }
    // The append returns the head of the same list, so the old pointer is released first; a plain
    // reset would free nodes that next still uses. When it returns null the old list is intact and
    // still owned.
    list.release();
    list.reset(next);
  };
  // A name with a colon and no value tells curl to leave out its own header of that name.
  if (!has_header(hop.headers, "accept")) add("Accept:");
  if (!has_header(hop.headers, "expect")) add("Expect:");
  if (send_body && !has_header(hop.headers, "content-type")) add("Content-Type:");
  // curl sends an empty header only when it is written as "Name;", since "Name:" would remove it.
  for (const auto& [name, value] : hop.headers) add(value.empty() ? name + ";" : name + ": " + value);
  set(CURLOPT_HTTPHEADER, list.get());
  if (!ok) return error_of(NetworkErrorKind::client_unavailable, "could not configure the transfer");

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK)
    return error_of(NetworkErrorKind::client_unavailable, "could not start the transfer");

  const milliseconds idle = req.idle_timeout;
  // The idle clock starts before connecting, so connecting and waiting for the first header line
  // count as quiet time too.
  t.last_activity = Clock::now();
  curl_off_t uploaded = 0;
  rc = CURLE_OK;
  // Each turn moves the transfer on, collects its result, checks for giving up and idleness, then
  // waits for activity.
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    // The transfer gets no Stop reason here, so send classifies the abort by whether anything was
    // sent.
    if (req.give_up && req.give_up()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int wait_ms = req.give_up ? 100 : 500;
    if (idle.count() > 0) {
      curl_off_t up = 0;
      // An upload triggers neither on_header nor on_body, so progress in the byte count has to
      // restart the idle clock.
      if (curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &up) == CURLE_OK && up != uploaded) {
        uploaded = up;
        t.last_activity = Clock::now();
      }
      auto quiet = std::chrono::duration_cast<milliseconds>(Clock::now() - t.last_activity);
      if (quiet >= idle) {
        t.stop = Stop::idle;
        rc = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      // Wakes in time for the idle limit: with idle 5000 and quiet 4960 the wait is 40 ms. The
      // lower bound of 1 keeps the loop from spinning.
      wait_ms = std::min(wait_ms, static_cast<int>(std::clamp<long long>((idle - quiet).count(), 1, 100)));
    }
    curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
  }
  curl_multi_remove_handle(multi.get(), e);
  // The string belongs to the easy handle and must be copied before that is cleaned up on return.
  if (char* effective = nullptr; curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    t.effective_url = effective;

  // Covers an answer that ended well while its head was still open, such as a redirect left to
  // curl that was not followed. finish_head may set a Stop reason here too, which send then
  // handles.
  if (rc == CURLE_OK && !t.head_done && t.stop == Stop::none && t.status >= 200) finish_head(t);
  message = describe(rc, errbuf);
  return std::nullopt;
}

// Runs before any connection is made, so what it refuses has surely not been sent.
std::optional<NetworkError> check_request(const Request& req) {
  if (!is_token(req.method)) return error_of(NetworkErrorKind::invalid_request, "the method is not a valid token");
  // perform sets no body for HEAD, so one given here would be dropped silently.
  if (req.method == "HEAD" && !req.body.empty())
    return error_of(NetworkErrorKind::invalid_request, "a HEAD request cannot carry a body");
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name)) return error_of(NetworkErrorKind::invalid_request, "a header name is not a valid token");
    if (!fits_header_value(value))
      return error_of(NetworkErrorKind::invalid_request, "the value of header " + name + " holds a line break");
  }
  if (!fits_header_value(req.user_agent))
    return error_of(NetworkErrorKind::invalid_request, "the user agent holds a line break");
  // The library would guess a scheme for a bare host name; only explicit ones are sent.
  std::string_view url = req.url;
  auto scheme_is = [&](std::string_view prefix) {
    return url.size() >= prefix.size() && iequals(url.substr(0, prefix.size()), prefix);
  };
  if (!scheme_is("https://") && (req.https_only || !scheme_is("http://")))
    return error_of(NetworkErrorKind::bad_url,
                    req.https_only ? "only https URLs are allowed here" : "the URL is not an http or https URL");
  if (req.redirects.mode == Redirects::Mode::same_origin && req.redirects.max < 0)
    return error_of(NetworkErrorKind::invalid_request, "a negative redirect limit");
  return std::nullopt;
}

// After a redirect, a method change drops the body and the headers that described it.
void adjust_for_redirect(Hop& hop, long status) {
  // A 303 turns every method but HEAD into GET; 301 and 302 do so only for POST. A PUT answered
  // with 302, or any method answered with 307 or 308, is repeated with its body.
  const bool to_get = (status == 303 && hop.method != "HEAD") ||
                      ((status == 301 || status == 302) && hop.method == "POST");
  if (!to_get) return;
  hop.method = "GET";
  hop.body.clear();
  std::erase_if(hop.headers, [](const auto& h) {
    return iequals(h.first, "content-type") || iequals(h.first, "content-length");
  });
}

}  // namespace

Client::Client() noexcept { global_init(); }

vtr::Result<Response, NetworkError> Client::send(const Request& req) {
  if (auto bad = check_request(req)) return vtr::err(std::move(*bad));

  // Works on a copy, since a redirect may change the method, URL, body and headers while req must
  // stay as the caller gave it.
  Hop hop{req.method, req.url, req.body, req.headers, std::nullopt};
  std::string first_origin;
  if (req.redirects.mode == Redirects::Mode::same_origin) {
    auto parsed = url::parse(req.url);
    if (!parsed.ok()) return vtr::err(error_of(NetworkErrorKind::bad_url, "the URL does not parse"));
    first_origin = parsed->origin();
    hop.parsed = std::move(parsed).value();
  }
  // Fixed once for the whole chain, so redirects do not extend the time-out.
  std::optional<Clock::time_point> deadline;
  if (req.timeout.count() > 0) deadline = Clock::now() + req.timeout;

  bool any_sent = false;
  int followed = 0;
  for (;;) {
    Transfer t;
    t.req = &req;
    t.hop = &hop;
    t.first_origin = &first_origin;
    // With a maximum of 2, the first two hops may follow a redirect; a third redirect is returned
    // as the answer.
    t.may_follow = req.redirects.mode == Redirects::Mode::same_origin && followed < req.redirects.max;
    CURLcode rc = CURLE_OK;
    std::string message;
    if (auto setup = perform(req, hop, t, deadline, rc, message)) {
      setup->may_have_been_sent = any_sent;
      return vtr::err(std::move(*setup));
    }
    // Stays true across hops: if a first request went out and the second cannot connect, the error
    // still says that something may have been sent.
    any_sent = any_sent || t.sent;

    auto fail = [&](NetworkErrorKind kind, std::string text) {
      NetworkError e = error_of(kind, std::move(text));
      e.may_have_been_sent = any_sent;
      // Interim statuses and the 0 of a missing answer are left out of the error.
      if (t.status >= 200) e.status = t.status;
      return vtr::err(std::move(e));
    };

    // Must come before the look at rc, which is an error as well whenever a callback stopped the
    // transfer.
    switch (t.stop) {
      case Stop::redirect: {
        ++followed;
        adjust_for_redirect(hop, t.status);
        // The URL has to be built before the next line moves redirect_to away.
        hop.url = without_fragment(*t.redirect_to);
        hop.parsed = std::move(t.redirect_to);
        // Without this check an expired deadline would still give the next hop 1 ms.
        if (deadline && Clock::now() >= *deadline) return fail(NetworkErrorKind::timed_out, "the time-out ran out");
        continue;
      }
      case Stop::declared_too_large:
        return fail(NetworkErrorKind::too_large, "the answer declares a body above the limit");
      case Stop::body_too_large:
        return fail(NetworkErrorKind::too_large, "the answer's body exceeds the limit");
      case Stop::idle:
        return fail(NetworkErrorKind::timed_out,
                    "no data for " + std::to_string(req.idle_timeout.count()) + " ms");
      // Not a failure: the answer, as far as it was read, is returned below.
      case Stop::reader:
      case Stop::none:
        break;
    }
    if (t.stop == Stop::none && rc != CURLE_OK) {
      switch (rc) {
        case CURLE_URL_MALFORMAT:
          return fail(NetworkErrorKind::bad_url, message);
        case CURLE_UNSUPPORTED_PROTOCOL:
          return fail(NetworkErrorKind::bad_url, "the URL's scheme is not allowed here");
        case CURLE_OPERATION_TIMEDOUT:
          return fail(NetworkErrorKind::timed_out, message);
        default:
          return fail(any_sent ? NetworkErrorKind::broken_after_send : NetworkErrorKind::not_sent, message);
      }
    }
    Response r = head_of(t);
    // Differs from the hop's URL when curl followed redirects by itself.
    if (!t.effective_url.empty()) r.url = t.effective_url;
    r.body = std::move(t.body);
    r.truncated = t.truncated;
    return r;
  }
}

// Returns the first match in order of arrival; header_values gives them all, for fields that may
// repeat such as Set-Cookie.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Response::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) values.push_back(v);
  return values;
}

std::string_view kind_name(NetworkErrorKind kind) {
  switch (kind) {
    case NetworkErrorKind::client_unavailable: return "client_unavailable";
    case NetworkErrorKind::invalid_request: return "invalid_request";
    case NetworkErrorKind::bad_url: return "bad_url";
    case NetworkErrorKind::not_sent: return "not_sent";
    case NetworkErrorKind::timed_out: return "timed_out";
    case NetworkErrorKind::broken_after_send: return "broken_after_send";
    case NetworkErrorKind::too_large: return "too_large";
  }
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // when a new kind is not handled.
  return "unknown";
}

// Matches whole names in any letter case, so "Cookie" is found but "cookie-policy" is not.
bool is_secret_header(std::string_view name) {
  for (std::string_view secret : {"authorization", "proxy-authorization", "cookie", "set-cookie",
                                  "x-native-token", "x-bridge-token"})
    if (iequals(name, secret)) return true;
  return false;
}

}  // namespace vtr::http
