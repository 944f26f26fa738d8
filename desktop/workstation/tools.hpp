#pragma once
// The four local tools: which are on this machine, which the user connected, connecting one,
// and the setup check with its marker.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"
#include "desktop/workstation/docker.hpp"

namespace vtr::workstation::tools {

namespace fs = std::filesystem;
using docker::SearchPath;

struct LocalTool {
  std::string name;
  std::string label;
  std::string kind;
  bool installed = false;
  bool connected = false;
  std::optional<fs::path> app_path;
  std::optional<fs::path> cli_path;
};

// {"name","label","kind","installed","connected","app_path","cli_path"}, in this order.
nlohmann::ordered_json to_json(const LocalTool& t);
nlohmann::ordered_json to_json(const std::vector<LocalTool>& list);

// How long Cursor is given to come up before its Automation probes.
inline constexpr std::chrono::milliseconds kCursorSettle{400};

std::optional<fs::path> app_bundle(const std::string& name);
std::optional<fs::path> first_cli(const std::vector<std::string>& names, const SearchPath& search);
std::optional<fs::path> usable_bin(const fs::path& p);

// zuviri, cursor, claude, codex: always these four, in this order.
std::vector<LocalTool> list_local_tools(const SearchPath& search);
// Opens the tool and records it as connected; the error is one sentence for the user.
vtr::Result<LocalTool> connect_local_tool(const std::string& name, const SearchPath& search);

fs::path connected_path();
// The connected keys in the order they were connected; a damaged file reads as none.
std::vector<std::string> load_connected();

bool setup_needed();
vtr::Status mark_setup_seen();

}  // namespace vtr::workstation::tools
