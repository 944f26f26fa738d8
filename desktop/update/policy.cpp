/*
 * Turns a release manifest into the answer to an update check. evaluate_manifest reads the policy
 * hidden in the notes, compares the dotted versions and fills an UpdateCheckResult, which to_json
 * lays out and persist_status writes to the data folder. The other functions stand beside that
 * path: one vets download addresses, the rest word failed installs and escape text for log lines.
 * No state is held between calls.
 */
#include "desktop/update/policy.hpp"

#include <charconv>
#include <cstdio>

#include "common/files/files.hpp"
#include "common/json/json.hpp"
#include "common/text/text.hpp"

namespace vtr::update {
namespace {

constexpr std::string_view kMarker = "<!--vtr-update";
constexpr std::string_view kClose = "-->";

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Arrays compare element by element as numbers, so {0,1,9} is below {0,1,10}, where text order
// would put it above.
bool less(const Dotted& a, const Dotted& b) { return a < b; }

}  // namespace

UpdateCheckResult UpdateCheckResult::none(std::string running, std::string endpoint, std::string explanation) {
  UpdateCheckResult r;
  r.current_version = std::move(running);
  r.endpoint = std::move(endpoint);
  r.honesty = std::move(explanation);
  return r;
}

UpdateCheckResult UpdateCheckResult::up_to_date(std::string running, std::string endpoint) {
  std::string honesty = "You're on " + running + ". No newer signed release.";
  UpdateCheckResult r = none(std::move(running), std::move(endpoint), std::move(honesty));
  r.channel_verified = true;
  return r;
}

nlohmann::ordered_json to_json(const UpdateCheckResult& r) {
  nlohmann::ordered_json j;
  j["available"] = r.available;
  j["channel_verified"] = r.channel_verified;
  j["current_version"] = r.current_version;
  j["version"] = opt(r.version);
  j["notes"] = opt(r.notes);
  j["mandatory"] = r.mandatory;
  j["min_version"] = opt(r.min_version);
  j["force"] = r.force;
  j["can_defer"] = r.can_defer;
  j["honesty"] = opt(r.honesty);
  j["endpoint"] = r.endpoint;
  j["check_id"] = opt(r.check_id);
  return j;
}

UpdatePolicy read_policy(const std::optional<std::string>& notes) {
  if (!notes) return {};
  auto start = notes->find(kMarker);
  if (start == std::string::npos) return {};
  start += kMarker.size();
  // The close is looked for behind the marker, so an earlier --> in the notes cannot end the
  // policy.
  auto end = notes->find(kClose, start);
  if (end == std::string::npos) return {};
  auto parsed = json::parse(text::trim_unicode(std::string_view(*notes).substr(start, end - start)),
                            {.reject_duplicates = true});
  if (!parsed || !parsed->is_object()) return {};
  UpdatePolicy p;
  auto mandatory = json::optional_bool(*parsed, "mandatory");
  auto min_version = json::optional_string(*parsed, "min_version");
  // One field that fails to read drops both, so a true mandatory beside an unreadable min_version
  // forces nothing.
  if (!mandatory || !min_version) return {};
  p.mandatory = mandatory->value_or(false);
  p.min_version = *min_version;
  return p;
}

std::optional<std::string> visible_notes(const std::optional<std::string>& notes) {
  if (!notes) return std::nullopt;
  auto close = notes->find(kClose);
  if (close == std::string::npos) return notes;
  return std::string(text::trim_unicode(std::string_view(*notes).substr(close + kClose.size())));
}

UpdateCheckResult evaluate_manifest(const std::string& running, const std::string& endpoint, const LatestManifest& m) {
  UpdatePolicy policy = read_policy(m.notes);
  std::string version(text::trim_unicode(m.version));
  const Dotted current = parse_dotted_version(running);
  // An equal version lands here as well as an older one: running 0.1.47 against v0.1.47 gives
  // {0,1,47} twice, and neither is less.
  if (!less(current, parse_dotted_version(version))) return UpdateCheckResult::up_to_date(running, endpoint);
  UpdateCheckResult r;
  r.available = true;
  r.channel_verified = true;
  r.current_version = running;
  r.version = version;
  r.notes = visible_notes(m.notes);
  r.mandatory = policy.mandatory;
  r.min_version = policy.min_version;
  // A minimum above the running version forces the update by itself: 0.1.47 with min_version
  // 0.1.48 gives force true and can_defer false, even when mandatory is false.
  r.force = policy.mandatory || (policy.min_version && less(current, parse_dotted_version(*policy.min_version)));
  r.can_defer = !r.force;
  r.endpoint = endpoint;
  return r;
}

// Gives three numbers for whatever text comes in, with no failure to report. A piece counts by its
// leading digits alone, and one without digits or beyond 64 bits becomes 0: v1.10-rc.x gives
// {1,10,0}. Suffixes therefore do not order releases, as 0.2.0-beta equals 0.2.0.
Dotted parse_dotted_version(std::string_view text) {
  text = text::trim_unicode(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  while (!text.empty() && text.front() == 'V') text.remove_prefix(1);
  Dotted out{0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + digits, v);
    out[i] = (digits > 0 && ec == std::errc()) ? v : 0;
    // Places not reached keep their starting 0, so 1.2 equals 1.2.0.
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

vtr::Result<url::Url> validate_download_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return vtr::err(kInvalidAddress);
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->fragment || parsed->scheme != "https")
    return vtr::err(kInsecureAddress);
  return std::move(*parsed);
}

std::string honesty_for_install_error(std::string_view error) {
  const std::string lower = text::ascii_lower(error);
  const std::string e(error);
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  // Tested before the 404 words, so an error that names both a signature and a 404 gets the
  // signature sentence.
  if (has("signature") || has("minisign") || has("public key"))
    return "The update file was not signed with this app's updater key (" + e + "). Nothing was installed.";
  if (has("404") || has("release not found"))
    return "No signed update artifact was found (" + e + "). Nothing was installed.";
  return "Update did not install (" + e + "). The app was not replaced.";
}

std::string log_version(const std::optional<std::string>& version) {
  if (!version) return "None";
  return "Some(\"" + log_text(*version) + "\")";
}

std::string log_text(std::string_view text) {
  std::string out;
  // Unsigned, because a signed char would make UTF-8 bytes from 0x80 up negative and send them
  // into the control branch; this way they pass unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

vtr::Status persist_status(const std::filesystem::path& data_dir, const UpdateCheckResult& result) {
  if (auto made = files::create_private_dirs(data_dir); !made) return made;
  const std::string text = json::dump(to_json(result), json::indent2());
  return files::write_file_replacing(data_dir / "update_status.json", text);
}

}  // namespace vtr::update
