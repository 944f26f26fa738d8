#pragma once
// The program's page commands: names, argument specs, window gates and where they run.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vtr::commands {

enum class ArgType {
  string,
  boolean,
  any,         // any JSON value
  string_map,  // object whose values are all strings
  object,      // JSON object, read further by the body
  u16,         // integer from 0 to 65535
};

struct ArgSpec {
  std::string key;  // the page key (camelCase)
  ArgType type = ArgType::string;
  bool optional = false;
};

enum class Gate {
  none,
  account,          // the account-window gate, after the arguments are read
  account_in_body,  // the body runs the account-window gate itself, after its own checks
  update,           // the update-window gate
};

// What a body works with from the application state. The dispatcher refuses a call whose needs
// the state does not meet before the body runs, so a body reads them without checking.
enum Need : unsigned {
  kNeedsNothing = 0,
  kNeedsState = 1,       // the state itself (the active venture)
  kNeedsSupervisor = 2,  // the runtime supervisor
  kNeedsAccount = 4,     // the account
};
using Needs = unsigned;

struct CommandSpec {
  std::string name;
  std::vector<ArgSpec> args;  // in reading order
  Gate gate = Gate::none;
  bool async = false;
  Needs needs = kNeedsNothing;
};

// Every command the dispatcher knows, grouped by the module that gives its body.
const std::vector<CommandSpec>& command_table();
// Exact, case-sensitive lookup; null for unknown names.
const CommandSpec* find_command(std::string_view name);

}  // namespace vtr::commands
