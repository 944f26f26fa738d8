/*
 * Tracks which environment variables belong to this program and builds child environments without
 * them. A name can be owned through an in-process set, through a marker variable that lists names
 * separated by commas, or through the stored configuration if it is an auth variable.
 * set_veltrane_config fills these sources, and child_env combines them to decide what to remove.
 * One mutex guards the shared state, and helpers ending in _locked expect the caller to hold it.
 */
#include "runtime/coding_agents/environment.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "common/text/text.hpp"
#include "runtime/bridge/settings.hpp"

extern char** environ;

namespace vtr::coding_agents {
namespace {

// The owned-names set, the stored configuration and the marker variable change together.
struct OwnershipState {
  // Not recursive: code that holds it must call owned_locked, because is_veltrane_owned would lock
  // again.
  std::mutex mu;
  // The transparent comparator lets count take a string_view without building a string.
  std::set<std::string, std::less<>> owned;
  EnvMap config;
};

OwnershipState& state() {
  static OwnershipState s;
  return s;
}

EnvMap environment_locked() {
  EnvMap out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // Splits at the first equals sign, so "A=b=c" gives A the value "b=c"; entries without one are
    // skipped.
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::string marker_value_locked() {
  const char* v = ::getenv(std::string(kOwnedMarker).c_str());
  return v ? std::string(v) : std::string();
}

// The marker is read afresh on each call, so names it gained since the last one count at once.
bool owned_locked(const OwnershipState& s, std::string_view name) {
  if (s.owned.count(name)) return true;
  for (const auto& n : marker_names(marker_value_locked()))
    if (n == name) return true;
  return is_owned_auth_var(name) && s.config.count(std::string(name));
}

// Strips every single quote, then every double quote, at either end.
std::string unquote(std::string_view v) {
  // The order shows with nested quotes: single quotes around double ones both go, but double
  // quotes around single ones leave the single ones in place.
  v = vtr::text::trim_chars(v, "'");
  v = vtr::text::trim_chars(v, "\"");
  return std::string(v);
}

}  // namespace

bool is_owned_auth_var(std::string_view name) {
  return std::find(std::begin(VELTRANE_OWNED_AUTH_VARS), std::end(VELTRANE_OWNED_AUTH_VARS), name) !=
         std::end(VELTRANE_OWNED_AUTH_VARS);
}

std::vector<std::string> marker_names(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Start may equal the size after a trailing comma; that pass finds an empty piece and adds
  // nothing. "a,,b," gives a and b.
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    if (comma > start) out.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

vtr::Result<EnvMap> load_dotenv_file(const std::optional<std::filesystem::path>& path) {
  std::filesystem::path file = path ? *path : vtr::bridge::repo_root() / ".env";
  std::error_code ec;
  // A missing file is an empty configuration, not an error.
  if (!std::filesystem::is_regular_file(file, ec)) return EnvMap{};
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) return vtr::err("cannot read " + file.string());
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return vtr::err("cannot read " + file.string());
  std::string text = ss.str();
  if (!vtr::text::is_valid_utf8(text)) return vtr::err(file.string() + " is not valid UTF-8");
  EnvMap out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Any line ending: LF, CR LF or a lone CR.
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line = vtr::text::trim_unicode(std::string_view(text).substr(pos, end - pos));
    // At the end of the text this moves one past the size, which ends the loop.
    pos = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Assignment makes the last of several lines with the same key win.
    out[std::string(vtr::text::trim_unicode(line.substr(0, eq)))] =
        unquote(vtr::text::trim_unicode(line.substr(eq + 1)));
  }
  return out;
}

void set_veltrane_config(const EnvMap& config, bool mark_auth) {
  OwnershipState& s = state();
  std::lock_guard lock(s.mu);
  // Replaces the whole configuration, whereas the owned set and the marker only gain names.
  s.config = config;
  if (!mark_auth) return;
  std::set<std::string> listed;
  // Names already in the marker are kept, and the set sorts them and removes duplicates.
  for (auto& n : marker_names(marker_value_locked())) listed.insert(std::move(n));
  for (const auto& [key, value] : config) {
    if (!is_owned_auth_var(key)) continue;
    s.owned.insert(key);
    listed.insert(key);
  }
  std::string joined;
  for (const auto& n : listed) joined += (joined.empty() ? "" : ",") + n;
  ::setenv(std::string(kOwnedMarker).c_str(), joined.c_str(), 1);
}

EnvMap veltrane_config() {
  OwnershipState& s = state();
  std::lock_guard lock(s.mu);
  return s.config;
}

void mark_veltrane_owned(const std::vector<std::string>& names) {
  OwnershipState& s = state();
  std::lock_guard lock(s.mu);
  // Changes only the in-process set; the marker variable stays as it was.
  s.owned.insert(names.begin(), names.end());
}

bool is_veltrane_owned(std::string_view name) {
  OwnershipState& s = state();
  std::lock_guard lock(s.mu);
  return owned_locked(s, name);
}

EnvMap child_env(const std::optional<EnvMap>& base) {
  OwnershipState& s = state();
  std::lock_guard lock(s.mu);
  EnvMap env = base ? *base : environment_locked();
  std::vector<std::string> listed;
  // The marker in the given base may differ from this process's own, so its names are collected
  // separately.
  if (auto it = env.find(std::string(kOwnedMarker)); it != env.end()) listed = marker_names(it->second);
  std::set<std::string> candidates(std::begin(VELTRANE_OWNED_AUTH_VARS), std::end(VELTRANE_OWNED_AUTH_VARS));
  candidates.insert(s.owned.begin(), s.owned.end());
  candidates.insert(listed.begin(), listed.end());
  for (const auto& name : candidates) {
    bool drop = owned_locked(s, name) || s.owned.count(name) ||
                std::find(listed.begin(), listed.end(), name) != listed.end() ||
                (is_owned_auth_var(name) && s.config.count(name));
    if (drop) env.erase(name);
  }
  // Removed whether owned or not, so a child does not receive them even from an explicit base.
  for (std::string_view name : kBridgeTokenVars) env.erase(std::string(name));
  return env;
}

}  // namespace vtr::coding_agents
