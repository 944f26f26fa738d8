#include <gtest/gtest.h>

#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/table.hpp"
#include "desktop/main.hpp"
#include "desktop/shell/run.hpp"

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

}  // namespace
