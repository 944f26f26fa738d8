/*
 * Works out whether a tool can be driven and words the guide for what is still to be done. A tool
 * name is normalized and sent to the Cursor, Docker or command-line branch, each of which fills a
 * MacControlStatus; show_coach_window then shows or hides the coach from that status. status_for
 * just looks, whereas request_tool_access may raise system prompts and open settings panes for
 * Cursor. honor_user_confirmation takes the user's word over a status that is not ready.
 */
#include "desktop/workstation/perms.hpp"

#include <cstdlib>

#include "common/files/files.hpp"
#include "common/json/json.hpp"
#include "common/text/text.hpp"
#include "desktop/workstation/docker.hpp"
#include "desktop/workstation/files.hpp"
#include "platform/macos/macos.hpp"

namespace vtr::workstation::perms {
namespace {

const std::vector<std::string> kAccessibilitySteps = {
    "System Settings is open on Accessibility.",
    "If Quorlin is already listed and the switch looks on, that row is often a previous DMG \u2014 this copy "
    "cannot use it.",
    "Select Quorlin, click the minus button to remove it, then plus, and pick /Applications/Quorlin.app.",
    "Turn the switch on, then come back here.",
};
const std::vector<std::string> kAutomationSteps = {
    "System Settings is open on Automation.",
    "Find Quorlin. Turn on Cursor (and System Events if listed).",
    "Come back and click Connect Cursor again.",
};
const std::vector<std::string> kDockerSteps = {
    "Docker is not a Privacy toggle. It is its own app.",
    "If macOS asks for your password, type it \u2014 that installs Docker\u2019s helper.",
    "Wait until the whale icon in the menu bar is steady, then come back.",
};

constexpr const char* kSavedMessage =
    "Closing. If Cursor still cannot be driven, in Accessibility click minus on Quorlin, plus, pick "
    "/Applications/Quorlin.app, and turn it on once.";

// " Docker " becomes "docker", so spacing and case in the page's text do not matter.
std::string key_of(const std::string& tool) { return text::ascii_lower(text::trim_unicode(tool)); }

MacControlStatus cursor_ready() {
  return {"cursor", true, true, true, std::nullopt, "ready", "Cursor is allowed", {}, "This Mac can drive Cursor."};
}

// Automation is reported false here without being probed: request_cursor_control tries the probes
// only once Accessibility is granted.
MacControlStatus cursor_needs_accessibility() {
  return {"cursor",
          false,
          false,
          false,
          "accessibility",
          "accessibility",
          "Turn on Quorlin in Accessibility",
          kAccessibilitySteps,
          "Quorlin needs Accessibility to open Cursor and press Send in that window."};
}

MacControlStatus cursor_needs_automation() {
  return {"cursor",
          true,
          false,
          false,
          "automation",
          "automation",
          "Allow Quorlin to control Cursor",
          kAutomationSteps,
          "System Settings is open on Automation. Allow Quorlin \u2192 Cursor."};
}

}  // namespace

nlohmann::ordered_json to_json(const MacControlStatus& s) {
  nlohmann::ordered_json j;
  j["tool"] = s.tool;
  j["accessibility"] = s.accessibility;
  j["automation"] = s.automation;
  j["ready"] = s.ready;
  // Without a pane the key stays, with null as its value. Both branches are spelled out as JSON
  // because the conditional needs one common type.
  j["pane"] = s.pane ? nlohmann::ordered_json(*s.pane) : nlohmann::ordered_json(nullptr);
  j["kind"] = s.kind;
  j["title"] = s.title;
  j["steps"] = s.steps;
  j["message"] = s.message;
  return j;
}

// An unknown or empty name falls through to Cursor, so a new tool needs its own branch here and in
// request_tool_access.
MacControlStatus status_for(const std::string& tool) {
  std::string key = key_of(tool);
  if (key == "codex" || key == "claude") return cli_tool_status(key);
  if (key == "docker") return docker_status();
  return cursor_status();
}

MacControlStatus request_tool_access(const std::string& tool) {
  std::string key = key_of(tool);
  if (key == "codex" || key == "claude") return cli_tool_status(key);
  if (key == "docker") return docker_status();
  return request_cursor_control();
}

// The ready status claims automation as well, though only Accessibility trust was checked;
// request_cursor_control is the one that probes it.
MacControlStatus cursor_status() { return macos::process_trusted() ? cursor_ready() : cursor_needs_accessibility(); }

// Takes the permissions in order: without Accessibility trust it opens that pane and stops there,
// and with it both Automation probes must succeed. Cursor allowed but System Events refused still
// gives the Automation guide.
MacControlStatus request_cursor_control() {
  if (macos::process_trusted()) {
    // Both probes run, so that each consent prompt is raised.
    bool cursor = automation_for("Cursor");
    bool events = automation_for("System Events");
    if (cursor && events) return cursor_ready();
    (void)open_privacy_pane(kAutomationAnchor);
    return cursor_needs_automation();
  }
  (void)open_privacy_pane(kAccessibilityAnchor);
  macos::prompt_system_events();
  // Trust is read again after the prompt, so a switch turned on in the meantime already shows in
  // the flags.
  MacControlStatus s = cursor_status();
  s.message = "System Settings is open on Accessibility. Turn on Quorlin in the list.";
  return s;
}

// The privacy flags are true in all three answers, since Docker needs neither; ready depends on
// the engine alone. The engine is asked first, so a running one counts even when no Docker Desktop
// application is found. Stopped and not installed share the kind "docker" and differ in title and
// message.
MacControlStatus docker_status() {
  if (docker::engine_is_up_with(std::nullopt))
    return {"docker", true, true, true, std::nullopt, "ready", "Docker is running", {},
            "Docker is running. Local sandboxes can use it."};
  if (docker::docker_app_path())
    return {"docker", true, true, false, std::nullopt, "docker", "Start Docker Desktop", kDockerSteps,
            "Docker Desktop is installed but the engine is stopped. Start it \u2014 local sandboxes can use it."};
  return {"docker", true, true, false, std::nullopt, "docker", "Install Docker Desktop", kDockerSteps,
          "Docker Desktop is not installed yet. Install it, or skip and use Cursor / Claude / Codex."};
}

// Any key but "codex" is worded as Claude Code, so the callers here compare the key first. The
// status is ready from the start, and its kind "cli" keeps the coach hidden.
MacControlStatus cli_tool_status(const std::string& key) {
  std::string d = key == "codex" ? "Codex" : "Claude Code";
  return {key,
          true,
          true,
          true,
          std::nullopt,
          "cli",
          d + " uses its own CLI",
          {d + " does not need Accessibility.", "We start the tool you already signed into. No Settings toggle.",
           "If macOS later asks to allow Terminal or Quorlin, click Allow."},
          d + " is a CLI. There is no Accessibility switch to flip."};
}

bool automation_for(const std::string& app) { return macos::automation_allowed(app); }

bool open_privacy_pane(const std::string& anchor) {
  return open_url("x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?" + anchor) ||
         open_url("x-apple.systempreferences:com.apple.preference.security?" + anchor);
}

bool open_url(const std::string& url) { return macos::open_settings_url(url); }

// No value and unknown values both lead to Accessibility; only "docker" has no pane.
std::string privacy_pane_for(const std::optional<std::string>& pane) {
  if (pane && *pane == "docker") return "";
  if (pane && *pane == "automation") return "Privacy_Automation";
  return "Privacy_Accessibility";
}

std::optional<std::string> confirmation_path() {
  // An empty HOME would put the log in whatever folder the program runs in.
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
#ifdef __APPLE__
  fs::path base = fs::path(home) / "Library" / "Application Support";
#else
  // The same stand-in for Application Support that the data folder uses.
  fs::path base = fs::path(home) / ".local" / "share";
  // A relative XDG_DATA_HOME is ignored, as it would depend on the working directory. With "/data"
  // the file is /data/Quorlin/ax_user_confirmed.json.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') base = xdg;
#endif
  return (base / "Quorlin" / "ax_user_confirmed.json").string();
}

// The override lives only in the returned status. status_for does not consult the file, so the
// next query reports the measured state again.
MacControlStatus honor_user_confirmation(const std::string& tool, const time::Clock& clock) {
  MacControlStatus s = status_for(tool);
  // Leaves before anything is written; "codex" and "claude" always end here, since their status is
  // ready.
  if (s.ready) return s;
  // Saving is best effort: without a path, or when the write fails, the user still gets the
  // "Saved" status.
  if (auto path = confirmation_path()) {
    fs::path file(*path);
    (void)files::create_private_dirs(file.parent_path());
    nlohmann::ordered_json line;
    // The name as the caller gave it, not the trimmed lower-case key.
    line["tool"] = tool;
    line["at"] = time::unix_seconds(clock);
    (void)files::write_file_replacing(file, json::dump(line, json::compact()) + "\n");
  }
  // Only these four fields change. The pane, the steps and the two permission flags still describe
  // what was measured, so a reader must go by ready. Being ready, the status also makes
  // show_coach_window hide the coach.
  s.kind = "ready";
  s.title = "Saved";
  s.message = kSavedMessage;
  s.ready = true;
  return s;
}

vtr::Status show_coach_window(const webview::App& app, const MacControlStatus& status) {
  auto coach = app.window("coach");
  // With nothing to show, a missing coach is no error; it becomes one below, where the guide has
  // to be seen.
  if (status.ready || status.kind == "cli") {
    if (coach) (void)coach->hide();
    return {};
  }
  // Past this check the results of emit and show are dropped, so success means that the window
  // existed, not that the guide was displayed. The event goes out before the window is shown, so
  // the guide is on its way first.
  if (!coach || !coach->exists()) return vtr::err(std::string(kCoachMissing));
  (void)app.emit("permission-coach", to_json(status));
  (void)coach->show();
  return {};
}

void hide_permission_coach(const webview::App& app) {
  if (auto coach = app.window("coach")) (void)coach->hide();
}

}  // namespace vtr::workstation::perms
