/*
 * Builds what a session's child starts with, a filtered copy of this process's environment and an
 * absolute path for argv's first element; both hubs clear the child's own environment first, so a
 * variable left out here is absent in the session.
 */
#include "desktop/runtime/environment.hpp"

#include <unistd.h>

#include <filesystem>

#include "common/text/text.hpp"

extern char** environ;

namespace vtr::sessions {

namespace fs = std::filesystem;

supervisor::EnvMap session_environment(const std::optional<std::string>& shell_path,
                                       const std::vector<std::string>& scrub_vars) {
  supervisor::EnvMap env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (!text::is_valid_utf8(name) || !text::is_valid_utf8(value)) continue;
    // Emplace keeps the first of a repeated name: PATH=/a followed by PATH=/b leaves /a.
    env.emplace(std::string(name), std::string(value));
  }
  if (shell_path) env["PATH"] = *shell_path;
  env = supervisor::scrub_env(std::move(env));
  // These come after PATH is set, so a plan that lists PATH removes the shell's value too.
  for (const auto& name : scrub_vars) env.erase(name);
  for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "LLM_API_KEY", "DEEPSEEK_API_KEY"}) env.erase(name);
  return env;
}

std::optional<std::string> resolve_program(const std::string& name, const std::optional<std::string>& shell_path) {
  std::optional<std::string_view> path_text;
  if (shell_path) path_text = *shell_path;
  std::error_code ec;
  if (auto found = supervisor::which_in_path(name, path_text)) {
    fs::path p = fs::absolute(*found, ec);
    // If no absolute form can be made, the path is used as found.
    return text::lossy_utf8((ec ? *found : p).native());
  }
  if (name.empty() || !fs::exists(name, ec)) return std::nullopt;
  // The session runs in the plan's folder: a name relative to ours would point elsewhere there.
  fs::path p = fs::absolute(name, ec);
  return ec ? name : text::lossy_utf8(p.native());
}

}  // namespace vtr::sessions
