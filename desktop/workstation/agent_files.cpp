#include "desktop/workstation/agent_files.hpp"

#include <cstdlib>

#include "build/install_settings.hpp"
#include "common/files/files.hpp"
#include "common/text/text.hpp"

namespace vtr::workstation::install {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFailed = "Could not configure Quorlin Computer Use: ";

vtr::Status refuse(const char* why) { return vtr::err(std::string(kFailed) + why); }

std::string trimmed(const std::string& s) { return std::string(text::trim_unicode(s)); }

// A line feed or other control character would start a line of its own in either file; YAML
// 1.1 readers also break lines at U+0085, U+2028 and U+2029, so the C1 controls and those two
// count as well. The values are valid UTF-8, so a byte pair or triple is that character.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return true;
    if (c == 0xe2 && next == 0x80 && i + 2 < s.size() && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) return true;
  }
  return false;
}

vtr::Status write_both(const std::string& config_yaml, const std::string& env_file) {
  auto dir = zuviri_config_dir();
  if (!dir) return vtr::err(std::string("no home directory"));
  if (auto made = files::create_private_dirs(*dir); !made) return made;
  // Owner-only from creation: the files hold the platform key.
  if (auto w = files::write_file_replacing(*dir / "config.yaml", config_yaml, 0600); !w) return w;
  return files::write_file_replacing(*dir / ".env", env_file, 0600);
}

}  // namespace

const std::string& platform_key_prefix() {
  static const std::string prefix(build::kPlatformKeyPrefix);
  return prefix;
}

std::optional<fs::path> zuviri_config_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / ".zuviri";
}

vtr::Status write_zuviri_config(const std::string& base_url, const std::string& model, const std::string& api_key) {
  const std::string b = trimmed(base_url), m = trimmed(model), k = trimmed(api_key);
  if (!b.starts_with("http://") && !b.starts_with("https://")) return refuse("bad server address.");
  if (m.empty()) return refuse("missing model.");
  if (!k.starts_with(platform_key_prefix())) return refuse("the platform key was missing.");
  // Inserted unquoted into both files: a line break in a value would add settings of its own.
  if (has_control(b) || has_control(m) || has_control(k)) return refuse("a value holds a control character.");
  const std::string yaml = "# Written by Quorlin after you clicked Install. Uses workspace credits.\n"
                           "model:\n"
                           "  provider: custom\n"
                           "  default: " + m + "\n"
                           "  base_url: " + b + "\n"
                           "  api_key: " + k + "\n"
                           "providers:\n"
                           "  quorlin:\n"
                           "    api: " + b + "\n"
                           "    base_url: " + b + "\n"
                           "    key_env: QUORLIN_AI_API_KEY\n"
                           "    api_mode: chat_completions\n"
                           "    transport: chat_completions\n"
                           "    type: openai\n"
                           "    default_model: " + m + "\n"
                           "    models:\n"
                           "      - quorlin-flash\n"
                           "      - quorlin-pro\n";
  const std::string env = "QUORLIN_AI_API_KEY=" + k + "\nOPENAI_API_KEY=" + k + "\nOPENAI_BASE_URL=" + b + "\n";
  return write_both(yaml, env);
}

vtr::Status write_zuviri_files(const std::string& config_yaml, const std::string& env_file) {
  const std::string c = trimmed(config_yaml), e = trimmed(env_file);
  if (c.empty() || e.empty()) return refuse("empty config.");
  if (e.find(platform_key_prefix()) == std::string::npos) return refuse("the platform key was missing.");
  return write_both(c + "\n", e + "\n");
}

}  // namespace vtr::workstation::install
