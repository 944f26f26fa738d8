#pragma once
// A client of the headless web-view driver (JSON lines on a Unix socket).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"

namespace webview::driver {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The answer to a page call: a value or the rejection text.
struct Answer {
  bool resolved = false;
  Json value;
  std::string value_json;  // the answer's exact text, keys in the order the command built them
  std::string error;
};

class Client {
 public:
  // Connects, retrying until `wait` passes, then pings so that the application's loop runs.
  // The wait covers a real web view starting on a loaded machine.
  static vtr::Result<Client> connect(const std::string& socket_path, std::chrono::milliseconds wait = 30s);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  ~Client();

  // One request; the driver's error text as the error. `timeout` bounds the wait for the answer.
  vtr::Result<Json> request(Json req, std::chrono::milliseconds timeout = 10s);
  // As request, for a request object given as text (such as one too deep to build as a value).
  vtr::Result<Json> request_text(std::string_view object_text, std::chrono::milliseconds timeout = 10s);

  vtr::Result<Answer> invoke(const std::string& window, const std::string& command, Json args = Json::object(),
                             std::optional<std::string> url = std::nullopt, std::chrono::milliseconds timeout = 10s);
  // As invoke, with the argument object given as exact text (repeated keys and all).
  vtr::Result<Answer> invoke_text(const std::string& window, const std::string& command, const std::string& args_text,
                                  std::optional<std::string> url = std::nullopt);
  vtr::Result<Json> windows();
  vtr::Result<Json> window(const std::string& label);
  // The window's record once `key` reads `want`, or as last read when `limit` passes. Focus on
  // a real display follows the X server's events, a moment after the program asked for it.
  vtr::Result<Json> window_when(const std::string& label, const std::string& key, const Json& want,
                                std::chrono::milliseconds limit = 20s);
  // The script's value in the window's top document (the real web view only). The program
  // bounds each ask by `limit` and answers an error when the document is replaced first.
  vtr::Result<Json> page_eval(const std::string& window, const std::string& script,
                              std::chrono::milliseconds limit = 5s);
  // Asks again, each ask bounded by `each`, until the value is `want` or `whole` passes: the
  // last value read (or the last error).
  vtr::Result<Json> page_eval_when(const std::string& window, const std::string& script, const Json& want,
                                   std::chrono::milliseconds whole = 30s, std::chrono::milliseconds each = 3s);
  vtr::Result<Json> events(std::uint64_t since = 0);
  vtr::Result<Json> notifications();
  vtr::Result<Json> openings();
  vtr::Result<bool> close(const std::string& label);  // true when the window closed
  vtr::Result<Json> run_event(const std::string& event, Json fields = Json::object());
  vtr::Result<Json> second_launch(const std::vector<std::string>& args, const std::string& cwd = "/");

  struct Fetched {
    int status = 0;
    std::string mime;
    std::string body;
  };
  vtr::Result<Fetched> asset(const std::string& path);

 private:
  explicit Client(int fd) : fd_(fd) {}
  vtr::Result<Json> send_line(const std::string& line, std::uint64_t id, std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t next_id_ = 1;
};

}  // namespace webview::driver
