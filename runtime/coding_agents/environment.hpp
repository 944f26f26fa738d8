#pragma once
// Provider credentials the platform owns stay out of a child agent's environment; bring-your-own
// agents run on the user's own. Also the platform's stored configuration and the .env reader.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.hpp"

namespace vtr::coding_agents {

using EnvMap = std::map<std::string, std::string>;

inline constexpr std::string_view VELTRANE_OWNED_AUTH_VARS[] = {
    "LLM_API_KEY",          "XAI_API_KEY",          "GITHUB_TOKEN",          "AZURE_API_KEY",
    "CODEX_API_KEY",        "CURSOR_API_KEY",       "GOOGLE_API_KEY",        "LINEAR_API_KEY",
    "OPENAI_API_KEY",       "ZERNIO_API_KEY",       "RAZORPAY_KEY_ID",       "DEEPSEEK_API_KEY",
    "ANTHROPIC_API_KEY",    "AWS_ACCESS_KEY_ID",    "FIRECRAWL_API_KEY",     "STRIPE_SECRET_KEY",
    "OPENROUTER_API_KEY",   "RAZORPAY_KEY_SECRET",  "AWS_SECRET_ACCESS_KEY", "STRIPE_WEBHOOK_SECRET",
    "STRIPE_PUBLISHABLE_KEY", "RAZORPAY_WEBHOOK_SECRET",
};
inline constexpr std::string_view kOwnedMarker = "_VTR_OWNED_AUTH";
// The bridge's own tokens: an agent holding them could drive the bridge's routes.
inline constexpr std::string_view kBridgeTokenVars[] = {"BRIDGE_TOKEN", "BRIDGE_NATIVE_TOKEN"};

bool is_owned_auth_var(std::string_view name);
// The names listed in a marker value: split at ",", empty entries skipped, nothing trimmed.
std::vector<std::string> marker_names(std::string_view value);

// The file (default: .env in the repository root) as key/value pairs; a missing file is empty.
// Never touches the process environment.
vtr::Result<EnvMap> load_dotenv_file(const std::optional<std::filesystem::path>& path = std::nullopt);

// Replaces the stored configuration; with `mark_auth`, its owned-credential keys become owned and
// the marker variable of this process lists them (sorted, joined with ",").
void set_veltrane_config(const EnvMap& config, bool mark_auth = true);
EnvMap veltrane_config();
void mark_veltrane_owned(const std::vector<std::string>& names);
bool is_veltrane_owned(std::string_view name);

// A child's environment: `base` (default this process's) without the platform-owned credentials
// and the bridge's tokens.
EnvMap child_env(const std::optional<EnvMap>& base = std::nullopt);

}  // namespace vtr::coding_agents
