#pragma once
// Reading a page call's arguments against a command's argument list. The rejection texts are the
// framework's: "invalid args `{key}` for command `{name}`: {reason}".
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"
#include "desktop/commands/table.hpp"

namespace vtr::commands {

// The arguments that passed, by page key; an absent optional argument (missing or null) is
// not in the map.
class Args {
 public:
  bool has(const std::string& key) const { return values_.contains(key); }
  const nlohmann::json* get(const std::string& key) const;
  std::string string(const std::string& key) const;  // "" when absent
  std::optional<std::string> optional_string(const std::string& key) const;
  std::optional<bool> optional_bool(const std::string& key) const;
  // The readers of required arguments: the reader has checked their type, so a value is there.
  bool boolean(const std::string& key) const;     // false when absent
  std::uint16_t port(const std::string& key) const;  // a `u16` argument; 0 when absent
  const nlohmann::json& all() const { return values_; }

 private:
  friend vtr::Result<Args> read_args(const CommandSpec&, const nlohmann::json&);
  nlohmann::json values_ = nlohmann::json::object();
};

// Reads the inputs in the order the command declares them; the first failing one is the rejection.
vtr::Result<Args> read_args(const CommandSpec& spec, const nlohmann::json& args);

// The reader's description of why a value does not fit a type; nothing when it fits.
std::optional<std::string> type_problem(ArgType type, const nlohmann::json& value);

}  // namespace vtr::commands
