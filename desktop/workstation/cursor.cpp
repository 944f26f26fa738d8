/*
 * Starts a Cursor session in stages: the venture's folder is prepared, the prompt is written there
 * as a task file, and Cursor is launched on that folder, with the first failure ending the call.
 * Two detached threads then take over, one watching the folder and one waiting for its window in
 * order to raise it, fire the prompt deeplink and submit it. The window is recognised by the
 * folder's name. The caller's answer waits for neither thread, so their failures cannot reach it.
 */
#include "desktop/workstation/cursor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/files/files.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "common/process/process.hpp"
#include "common/sync/thread.hpp"
#include "common/text/text.hpp"
#include "common/url/url.hpp"
#include "desktop/product/product.hpp"
#include "desktop/workstation/ventures.hpp"
#include "desktop/workstation/watch.hpp"
#include "platform/macos/cursor.hpp"

namespace vtr::workstation::ide {
namespace {

constexpr std::size_t kDeeplinkChars = 1800;

vtr::Status write_task_file(const fs::path& file, const std::string& prompt) {
  // Truncating means a second session in the same folder replaces the earlier task and leaves no
  // tail of a longer one behind.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return vtr::err(text::os_error_text(errno));
  auto written = process::write_all(
      fd, "# Quorlin task\n\nWork in this folder only. Do not touch any other project.\n\n" + prompt + "\n\n");
  // The descriptor is closed whether or not the write worked, and errno is saved at once. A write
  // error is reported ahead of a close error, being the earlier cause.
  int close_err = ::close(fd) != 0 ? errno : 0;
  if (!written) return written;
  if (close_err) return vtr::err(text::os_error_text(close_err));
  return {};
}

// Whether one of the ways opened Cursor; the error is the rejection.
vtr::Status launch_cursor(const fs::path& folder, const std::optional<std::string>& search_path) {
  // A missing launcher or a non-zero exit code falls through to the application. A launcher that
  // could not be run at all ends here with its own error.
  if (auto launcher = macos::cursor_launcher(search_path)) {
    auto code = macos::run_cursor_launcher(*launcher, folder);
    if (!code) return vtr::err(code.error());
    if (*code == 0) return {};
  }
  auto app = macos::cursor_app_path();
  if (!app) return vtr::err("Cursor is not installed in Applications. Install the Cursor app, sign in, then try again.");
  auto opened = macos::open_cursor_app(*app, folder);
  if (!opened) return vtr::err(opened.error());
  if (!*opened) return vtr::err("Couldn\u2019t open the Cursor app.");
  return {};
}

// The page has its answer by now; a prompt left unsent is told in the log.
void prompt_thread(fs::path folder, PromptTiming timing) {
  // Without a window for this folder the thread stops here, before any instruction is fired or
  // submitted.
  if (!wait_for_folder_window(folder, timing)) return;
  const std::string name = window_name(folder);
  (void)macos::raise_cursor_window(name);
  auto logger = log::logger(product::kLogTarget);
  if (auto fired = fire_prompt_deeplink(kCursorInstruction); !fired) logger->error("Cursor prompt: {}", fired.error());
  if (auto sent = macos::submit_in_front_cursor_window(name); !sent)
    logger->error("Cursor prompt not sent: {}", sent.error());
}

}  // namespace

std::string window_name(const fs::path& folder) {
  fs::path last = folder.filename();
  // A path with a trailing slash has an empty last component: "/a/shop/" gives "shop" through its
  // parent, while "/" stays empty and becomes "repo" below.
  if (last.empty()) last = folder.parent_path().filename();
  const std::string& n = last.native();
  if (n.empty() || !text::is_valid_utf8(n)) return "repo";
  return n;
}

// Polls the window names and pauses after each miss, the last one included: 10 tries with a 500 ms
// pause give up after about 5 seconds. A failed listing counts as a miss. The folder name may
// stand anywhere in the text and ASCII case is ignored, so "Shop" is found in "index.html - shop".
bool wait_for_folder_window(const fs::path& folder, const PromptTiming& timing) {
  const std::string name = window_name(folder);
  if (name.empty()) return false;
  const std::string wanted = text::ascii_lower(name);
  for (int i = 0; i < timing.tries; ++i) {
    auto names = macos::cursor_window_names();
    if (names && text::ascii_lower(text::lossy_utf8(*names)).find(wanted) != std::string::npos) return true;
    std::this_thread::sleep_for(timing.pause);
  }
  return false;
}

std::string prompt_deeplink(const std::string& text) {
  // The text is made valid UTF-8 and cut before it is encoded, so the cut cannot split a percent
  // escape. The finished link can therefore be longer than the limit.
  const std::string head = text::utf8_head(text::lossy_utf8(text), kDeeplinkChars);
  return "cursor://anysphere.cursor-deeplink/prompt?" + url::form_serialize({{"text", head}});
}

vtr::Status fire_prompt_deeplink(const std::string& text) {
  auto code = macos::open_url(prompt_deeplink(text));
  if (!code) return vtr::err(code.error());
  if (*code != 0) return vtr::err("Opened Cursor, but could not drop the prompt into chat.");
  return {};
}

vtr::Result<nlohmann::ordered_json> start_cursor_ide_session(const webview::App& app, const fs::path& data_dir,
                                                             const std::string& venture_id, const std::string& prompt,
                                                             const std::optional<std::string>& folder_name,
                                                             const std::optional<std::string>& search_path) {
  auto folder = ensure_venture_workspace(data_dir, venture_id, folder_name);
  if (!folder) return vtr::err(folder.error());
  // The task file has to be in place before the launch, because the instruction sent later tells
  // Cursor to read it from this folder.
  if (auto task = write_task_file(*folder / kTaskFileName, prompt); !task) return vtr::err(task.error());
  if (auto launched = launch_cursor(*folder, search_path); !launched) return vtr::err(launched.error());

  // Both threads outlive this call, so they hold their own copies of the folder, and the watch its
  // own copy of the app.
  sync::spawn_thread("ide-watch", [app, f = *folder] { watch_repo(app, f); }).detach();
  sync::spawn_thread("ide-prompt", [f = *folder] { prompt_thread(f, prompt_timing()); }).detach();

  const std::string cwd = text::lossy_utf8(folder->native());
  nlohmann::ordered_json last;
  last["cwd"] = cwd;
  last["ok"] = true;
  last["venture_id"] = venture_id;
  (void)files::write_file_replacing(data_dir / "last_cursor_start.json", vtr::json::dump(last, vtr::json::compact()),
                                    0666);

  nlohmann::ordered_json answer;
  answer["cwd"] = cwd;
  answer["provider"] = "cursor";
  answer["opened"] = true;
  answer["message"] = "Cursor is opening a dedicated folder for this venture: " + cwd +
                      ". Press Send in that window if it is waiting. This is not your last project.";
  return answer;
}

}  // namespace vtr::workstation::ide
