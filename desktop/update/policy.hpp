#pragma once
// What a check answers: the result record, the release's own policy from its notes, the
// dotted-number version rule, the address rule, and the sentences for failed installs.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"
#include "common/url/url.hpp"

namespace vtr::update {

inline constexpr const char* kChannelUnverified =
    "The update channel could not be verified or has no published release. Nothing was installed. Try another "
    "check after connectivity or release availability changes.";
inline constexpr const char* kInvalidAddress = "Invalid update address. Nothing was installed.";
inline constexpr const char* kInsecureAddress = "Updates require a secure release address. Nothing was installed.";

struct UpdateCheckResult {
  bool available = false;
  bool channel_verified = false;
  std::string current_version;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  bool mandatory = false;
  std::optional<std::string> min_version;
  bool force = false;
  bool can_defer = true;
  std::optional<std::string> honesty;
  std::string endpoint;
  std::optional<std::string> check_id;

  static UpdateCheckResult none(std::string running, std::string endpoint, std::string explanation);
  static UpdateCheckResult up_to_date(std::string running, std::string endpoint);
  bool operator==(const UpdateCheckResult&) const = default;
};

// The keys in their fixed order; absent values are null.
nlohmann::ordered_json to_json(const UpdateCheckResult& r);

struct LatestManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<nlohmann::json> platforms;
};

struct UpdatePolicy {
  bool mandatory = false;
  std::optional<std::string> min_version;
  bool operator==(const UpdatePolicy&) const = default;
};

// The policy comment "<!--vtr-update {...} -->" in the notes; the default policy when there is
// none or it does not read.
UpdatePolicy read_policy(const std::optional<std::string>& notes);
// What the page shows of the notes: the text after the first "-->", trimmed, when there is one.
std::optional<std::string> visible_notes(const std::optional<std::string>& notes);

UpdateCheckResult evaluate_manifest(const std::string& running, const std::string& endpoint, const LatestManifest& m);

using Dotted = std::array<std::uint64_t, 3>;
Dotted parse_dotted_version(std::string_view text);

vtr::Result<url::Url> validate_download_url(std::string_view text);

std::string honesty_for_install_error(std::string_view error);

// A version for the log: None, or Some("...") with quotes, backslashes and control characters
// escaped, so that a manifest cannot forge log lines.
std::string log_version(const std::optional<std::string>& version);
// The same escaping without the quotes.
std::string log_text(std::string_view text);

// D/update_status.json, indented by two spaces, no final newline; D made owner-only if missing.
vtr::Status persist_status(const std::filesystem::path& data_dir, const UpdateCheckResult& result);

}  // namespace vtr::update
