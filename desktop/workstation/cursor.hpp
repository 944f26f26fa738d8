#pragma once
// Cursor sessions: a venture's task handed to a new Cursor window, which is then found, raised,
// given a fixed instruction through Cursor's prompt deeplink and sent.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"
#include "desktop/workstation/ide_timing.hpp"
#include "platform/webview/app.hpp"

namespace vtr::workstation::ide {

namespace fs = std::filesystem;

inline constexpr const char* kCursorInstruction =
    "Read QUORLIN_TASK.md in this folder and build everything it asks. Keep going until index.html is ready, then "
    "serve this folder with python3 -m http.server on 127.0.0.1 and print Local preview: http://127.0.0.1:<port>/. "
    "Do not invent testimonials, metrics, or social proof.";

// {"cwd","provider","opened","message"} once Cursor was launched; the watch and the prompt
// thread carry on after the answer.
vtr::Result<nlohmann::ordered_json> start_cursor_ide_session(const webview::App& app, const fs::path& data_dir,
                                                             const std::string& venture_id, const std::string& prompt,
                                                             const std::optional<std::string>& folder_name,
                                                             const std::optional<std::string>& search_path);

// The last component of the folder, or "repo".
std::string window_name(const fs::path& folder);
bool wait_for_folder_window(const fs::path& folder, const PromptTiming& timing = prompt_timing());
// cursor://anysphere.cursor-deeplink/prompt?text=... of the first 1800 characters.
std::string prompt_deeplink(const std::string& text);
vtr::Status fire_prompt_deeplink(const std::string& text);

}  // namespace vtr::workstation::ide
