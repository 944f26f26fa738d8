#include <gtest/gtest.h>

#include "desktop/account/native_auth.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/table.hpp"
#include "desktop/main.hpp"
#include "desktop/shell/run.hpp"
#include "desktop/supervisor/supervisor.hpp"

namespace {

using namespace vtr::commands;

// The program's own installers, as `run` adds them: a misspelt name or a second body for a
// command panics on the way, and a command that nobody bodies is left answering "not available".
TEST(Wiring, EveryCommandOfTheTableGetsExactlyOneBody) {
  vtr::shell::Parts parts = vtr::desktop::program();
  Dispatcher dispatcher(parts.services);
  ASSERT_NO_THROW(vtr::shell::add_program_bodies(dispatcher, parts));
  for (const auto& row : command_table()) EXPECT_TRUE(dispatcher.has_body(row.name)) << row.name;
}

// What `main` builds (the registries of `program`, a supervisor and its account) meets every
// row's needs, and the shutdown finds every registry the bodies were given.
TEST(Wiring, TheProgramsStateMeetsEveryRowsNeeds) {
  vtr::shell::Parts parts = vtr::desktop::program();
  vtr::supervisor::Options quick;
  quick.shell_path_query = std::optional<std::string>("/usr/bin:/bin");
  auto sup = std::make_shared<vtr::supervisor::Supervisor>(
      vtr::supervisor::Supervisor::create("/nonexistent/runtime", "/nonexistent/data", "/nonexistent", quick));
  auto auth = std::make_shared<vtr::account::SharedAuth>(vtr::account::NativeAuth(sup->gateway_url()));
  auto state = vtr::shell::program_state(parts, sup, auth);
  for (const auto& row : command_table()) EXPECT_TRUE(meets(state, row.needs)) << row.name;
  EXPECT_TRUE(state->stdio && state->pty && state->hub);
}

}  // namespace
