/*
 * Finds the Documents folder from the environment and, off Apple platforms, from the shell-style
 * user-dirs.dirs file. There documents_dir picks the config folder, passes each line that is not a
 * comment to quoted_value, and turns the last value that parsed into a path. Nothing here checks
 * that the folder exists.
 */
#include "platform/macos/user_dirs.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "common/text/text.hpp"

namespace vtr::macos {
namespace {

namespace fs = std::filesystem;

#ifndef __APPLE__
// The value of one line `KEY="value"`; the file is a shell fragment, so \ escapes the next byte.
std::optional<std::string> quoted_value(std::string_view line, std::string_view key) {
  line = text::trim_ascii(line);
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  line = text::trim_ascii_start(line);
  // Requiring = after the key keeps a longer name with the same start, such as XDG_DOCUMENTS_DIR2,
  // from matching.
  if (!line.starts_with('=')) return std::nullopt;
  line = text::trim_ascii(line.substr(1));
  if (line.size() < 2 || line.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') return out;
    if (c == '\\' && i + 1 < line.size()) c = line[++i];
    out.push_back(c);
  }
  return std::nullopt;
}
#endif

}  // namespace

std::optional<fs::path> documents_dir() {
  const char* home_env = std::getenv("HOME");
#ifdef __APPLE__
  if (!home_env) return std::nullopt;
  return fs::path(home_env) / "Documents";
#else
  fs::path config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/')
    config = c;
  else if (home_env && *home_env)
    config = fs::path(home_env) / ".config";
  else
    return std::nullopt;
  std::ifstream in(config / "user-dirs.dirs", std::ios::binary);
  std::optional<std::string> value;
  for (std::string line; std::getline(in, line);) {
    if (text::trim_ascii(line).starts_with('#')) continue;
    // A later assignment replaces an earlier one, as in a shell; a malformed line leaves the
    // earlier value alone.
    if (auto v = quoted_value(line, "XDG_DOCUMENTS_DIR")) value = std::move(v);
  }
  if (!value) return std::nullopt;
  if (value->starts_with('/')) return fs::path(*value);
  constexpr std::string_view kHome = "$HOME/";
  // With HOME=/home/u, "$HOME/Docs" gives /home/u/Docs; "$HOME/" has nothing after the prefix and
  // gives none.
  if (value->starts_with(kHome) && value->size() > kHome.size())
    return fs::path(home_env ? home_env : ".") / value->substr(kHome.size());
  return std::nullopt;
#endif
}

}  // namespace vtr::macos
