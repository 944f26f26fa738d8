/*
 * Looks for a newer release, downloads its archive, verifies it and hands it to the installer.
 * build rejects an unusable configuration before an Updater exists. check fetches a manifest, and
 * read_manifest turns it into an Update only when its version outranks the running one. The caller
 * passes that Update to download_and_verify and the returned bytes to install. install does no
 * signature check of its own, so the order of these calls matters.
 */
#include "platform/updater/updater.hpp"

#include <sys/utsname.h>

#include <charconv>

#include "common/json/json.hpp"
#include "common/text/text.hpp"
#include "common/url/url.hpp"
#include "platform/updater/installer.hpp"
#include "platform/updater/minisign.hpp"

namespace vtr::updater {
namespace {

// A release manifest is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Gives nothing for a leading zero or a value beyond 64 bits: "0" gives 0, while "01" gives
// nothing.
std::optional<std::uint64_t> numeric(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier_ok(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2" and the callers can refuse it; an empty
// text gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string network_text(const http::NetworkError& e) { return e.message.empty() ? std::string(http::kind_name(e.kind)) : e.message; }

http::Request base_request(const ClientConfig& client, std::string url) {
  http::Request req;
  req.url = std::move(url);
  req.user_agent = client.user_agent;
  req.https_only = client.https_only;
  req.ca_file = client.ca_file;
  req.proxy = http::Proxy::environment;
  req.redirects = http::Redirects::library_default();
  return req;
}

// An empty optional means the manifest is sound but offers nothing newer, which is distinct from
// an error. The entry's url and signature are required even when the version turns out not to be
// newer.
vtr::Result<std::optional<Update>> read_manifest(const std::string& body, const Config& config) {
  auto parsed = json::parse(body, {.reject_duplicates = true});
  if (!parsed) return vtr::err("the release manifest is not valid JSON: " + parsed.error());
  const auto& m = *parsed;
  if (!m.is_object()) return vtr::err("the release manifest is not a JSON object");
  auto version = json::get_string(m, "version");
  if (!version) return vtr::err("the release manifest has no version: " + json::describe(version.error(), "version"));
  auto notes = json::optional_string(m, "notes");
  if (!notes) return vtr::err("the release manifest's notes are not text");
  auto pub_date = json::optional_string(m, "pub_date");
  if (!pub_date) return vtr::err("the release manifest's pub_date is not text");
  auto platforms = json::get_object(m, "platforms");
  if (!platforms) return vtr::err("the release manifest has no platforms");
  const std::string target = config.target.empty() ? platform_key() : config.target;
  auto entry = json::get_object(**platforms, target);
  if (!entry) return vtr::err("the release manifest has no entry for " + target);
  auto url = json::get_string(**entry, "url");
  auto signature = json::get_string(**entry, "signature");
  if (!url || !signature) return vtr::err("the release manifest's entry for " + target + " lacks its url or signature");

  auto offered = parse_semver(text::trim_unicode(*version));
  if (!offered) return vtr::err("the release manifest's version is not a SemVer version");
  auto running = parse_semver(config.current_version);
  if (!running) return vtr::err("the running version is not a SemVer version");
  // An equal version is not an update, nor is one that differs only in build metadata, as
  // parse_semver drops what follows the plus: 1.2.0+5 against 1.2.0 compares as 0.
  if (compare(*offered, *running) <= 0) return std::optional<Update>();

  Update u;
  u.version = *version;
  u.notes = *notes;
  u.pub_date = *pub_date;
  u.download_url = *url;
  u.signature = *signature;
  return std::optional<Update>(std::move(u));
}

}  // namespace

std::string platform_key() {
  struct utsname u {};
  std::string machine = ::uname(&u) == 0 ? u.machine : "unknown";
  // On a 64-bit x86 machine this is linux-x86_64, the key looked up under platforms when
  // config.target is empty.
  return "linux-" + machine;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // The plus is handled before the dash because build metadata may hold a dash itself: in
  // 1.0.0+a-b, looking for the dash first would take b for a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!identifier_ok(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view core = text, pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  SemVer v;
  auto major = numeric(parts[0]), minor = numeric(parts[1]), patch = numeric(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  auto three = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three(a.major, b.major)) return c;
  if (int c = three(a.minor, b.minor)) return c;
  if (int c = three(a.patch, b.patch)) return c;
  // A pre-release ranks below its release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool nx = all_digits(x), ny = all_digits(y);
    int c = 0;
    // Two numeric identifiers compare by length first, which gives numeric order because
    // parse_semver refuses leading zeros, and it works for numbers too long for 64 bits. So 9
    // ranks below 10, where plain text order would say the reverse. A numeric identifier ranks
    // below one that is not.
    if (nx && ny)
      c = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : x.compare(y);
    else if (nx != ny)
      c = nx ? -1 : 1;
    else
      c = x.compare(y);
    if (c) return c < 0 ? -1 : 1;
  }
  // The shared identifiers are all equal here, so the longer list ranks higher: 1.0.0-alpha is
  // below 1.0.0-alpha.1.
  return three(a.pre.size(), b.pre.size());
}

vtr::Result<std::shared_ptr<Updater>, BuildError> Updater::build(Config config) {
  if (config.endpoints.empty()) return vtr::err(BuildError::endpoints);
  for (const auto& e : config.endpoints)
    if (!url::parse(e)) return vtr::err(BuildError::endpoints);
  if (!parse_semver(config.current_version)) return vtr::err(BuildError::other);
  return std::shared_ptr<Updater>(new Updater(std::move(config)));
}

// Endpoints are tried in order. A network failure or a bad status moves on to the next, and the
// last such error is returned if none is left. A 204 or a manifest settles the check, so a
// manifest that cannot be read is an error even when other endpoints remain.
vtr::Result<std::optional<Update>> Updater::check() {
  std::string last_error = "no release endpoint answered";
  for (const auto& endpoint : config_.endpoints) {
    http::Request req = base_request(config_.client, endpoint);
    req.headers = {{"Accept", "application/json"}};
    req.timeout = config_.timeout;
    req.body_cap = kMaxManifestBytes;
    auto res = http::Client().send(req);
    if (!res) {
      last_error = "the release manifest could not be fetched: " + network_text(res.error());
      continue;
    }
    // Tested before the 2xx range, which includes 204, since its empty body would fail as JSON.
    if (res->status == 204) return std::optional<Update>();
    if (res->status < 200 || res->status > 299) {
      last_error = "Update manifest request failed with status: " + http::status_line(static_cast<int>(res->status));
      continue;
    }
    return read_manifest(res->body, config_);
  }
  return vtr::err(last_error);
}

vtr::Result<std::string> Updater::download(const Update& update, const ChunkReport& report) {
  http::Request req = base_request(config_.client, update.download_url);
  req.headers = update.headers;
  bool has_accept = false;
  for (const auto& [name, value] : req.headers)
    if (text::ascii_lower(name) == "accept") has_accept = true;
  if (!has_accept) req.headers.emplace_back("Accept", "application/octet-stream");
  req.timeout = update.timeout;
  req.body_cap = static_cast<std::size_t>(kMaxArchiveBytes);
  req.cap_mode = http::CapMode::fail;

  std::optional<std::uint64_t> total;
  bool good_status = true;
  req.on_head = [&](const http::Response& head) {
    good_status = head.status >= 200 && head.status <= 299;
    if (auto length = head.header("content-length")) {
      std::uint64_t n = 0;
      std::string_view t = text::trim_ascii(*length);
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      // The total stays empty unless the whole trimmed value is a number, so "12, 12" reports no
      // size instead of 12.
      if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) total = n;
    }
    return good_status;
  };
  std::string buffer;
  req.on_chunk = [&](std::string_view chunk) {
    buffer.append(chunk);
    // The first argument is the size of this chunk, not the sum so far, so a progress display has
    // to add them up.
    if (report) report(chunk.size(), total);
    return true;
  };
  auto res = http::Client().send(req);
  if (!res) {
    if (res.error().kind == http::NetworkErrorKind::too_large)
      return vtr::err("the update archive is larger than the " + std::to_string(kMaxArchiveBytes >> 20) + " MiB limit");
    return vtr::err("the update archive could not be downloaded: " + network_text(res.error()));
  }
  if (!good_status || res->status < 200 || res->status > 299)
    return vtr::err("Download request failed with status: " + http::status_line(static_cast<int>(res->status)));
  return buffer;
}

vtr::Result<std::string> Updater::download_and_verify(const Update& update, const ChunkReport& report) {
  auto bytes = download(update, report);
  if (!bytes) return bytes;
  // The whole archive is in memory by now, and its bytes are returned only if the signature holds;
  // report may have shown a full download before this fails.
  if (auto ok = minisign::verify(config_.public_key, update.signature, *bytes); !ok) return vtr::err(ok.error());
  return bytes;
}

vtr::Status Updater::install(std::string_view archive, const std::string& app_folder, const std::string& work_folder) {
  // Both paths must be regular files in the unpacked program folder, or install_archive returns an
  // error before it touches app_folder.
  return install_archive(archive, app_folder, work_folder, {"veltrane-desktop", "binaries/veltrane-runtime"});
}

}  // namespace vtr::updater
