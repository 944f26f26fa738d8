#pragma once
// The start of veltrane-runtime: command line, environment, crash hooks, the bridge and its server.
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vtr::bridge {

struct Options {
  std::string role = "bridge";
  long long port = 3500;
  std::string host = "127.0.0.1";
  std::optional<std::string> data_dir;
  bool check_browser_runtime = false;
};

// Parsing ended the program: `out` for standard output, `err` for standard error.
struct ParseExit {
  int status;
  std::string out, err;
};

std::string usage_text();
// `data_dir_default` is the value of VELTRANE_DATA_DIR at start.
std::variant<Options, ParseExit> parse_args(const std::vector<std::string>& args,
                                            std::optional<std::string> data_dir_default);

// The driver check: 0 with one JSON line on standard output, 1 with a message.
int check_browser_runtime();

class BridgeApp;
// Adds the routes of other modules to the built application before it serves; an error it
// throws refuses the start like the start checks do.
using AppExtension = std::function<void(BridgeApp&)>;

int main_entry(int argc, char** argv, const AppExtension& extend = {});

}  // namespace vtr::bridge
