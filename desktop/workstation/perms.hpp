#pragma once
// Whether this machine lets us drive a tool, with a short guide for what the user must do
// otherwise; the privacy panes; the user's own word that a switch is on; the coach window.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"
#include "common/time/time.hpp"
#include "platform/webview/app.hpp"

namespace vtr::workstation::perms {

struct MacControlStatus {
  std::string tool;
  bool accessibility = true;
  bool automation = true;
  bool ready = true;
  std::optional<std::string> pane;
  std::string kind;
  std::string title;
  std::vector<std::string> steps;
  std::string message;
};

// {"tool","accessibility","automation","ready","pane","kind","title","steps","message"}.
nlohmann::ordered_json to_json(const MacControlStatus& s);

inline constexpr const char* kCoachMissing = "Coach window is missing from this build.";
inline constexpr const char* kAccessibilityAnchor = "Privacy_Accessibility";
inline constexpr const char* kAutomationAnchor = "Privacy_Automation";

// Without side effects: "codex" and "claude" are command-line tools, "docker" is Docker
// Desktop, any other text (trimmed, lower case) is Cursor by its accessibility trust alone.
MacControlStatus status_for(const std::string& tool);
// As status_for, except that Cursor also gets its Automation probes and the missing pane opened.
MacControlStatus request_tool_access(const std::string& tool);

MacControlStatus cursor_status();
MacControlStatus request_cursor_control();
MacControlStatus docker_status();
MacControlStatus cli_tool_status(const std::string& key);

bool automation_for(const std::string& app);
// Tries the current System Settings address for the anchor, then the older one.
bool open_privacy_pane(const std::string& anchor);
// Which pane a page's `pane` value opens ("" for none).
std::string privacy_pane_for(const std::optional<std::string>& pane);
bool open_url(const std::string& url);

// The file the user's confirmations go to; none without HOME.
std::optional<std::string> confirmation_path();
// A status that was not ready becomes "Saved" and ready, and the confirmation is logged.
MacControlStatus honor_user_confirmation(const std::string& tool, const time::Clock& clock = time::real_clock());

// Ready or "cli": hides the coach (if it exists). Otherwise emits "permission-coach" with the
// status and shows the coach; fails with kCoachMissing once the coach window is gone.
vtr::Status show_coach_window(const webview::App& app, const MacControlStatus& status);
void hide_permission_coach(const webview::App& app);

}  // namespace vtr::workstation::perms
