/*
 * Checks how command arguments in JSON are read against a command's row in the table. Each
 * parameter row looks up its CommandSpec with find_command, passes it to read_args, and expects
 * either acceptance or one exact error text. Separate tests cover which values survive reading and
 * how strictly names are matched.
 */
#include <gtest/gtest.h>

#include "desktop/commands/args.hpp"
#include "desktop/commands/table.hpp"
#include "tests/support/support.hpp"

namespace {

using nlohmann::json;
using namespace vtr::commands;

struct Case {
  const char* command;
  json args;
  const char* error;  // null: accepted
};

class ReadArgs : public ::testing::TestWithParam<Case> {};

// The lookup is asserted before the spec is dereferenced, so a misspelt command in a row fails
// cleanly instead of crashing. Error texts are compared whole, so rewording a message in read_args
// breaks these rows.
TEST_P(ReadArgs, AcceptsOrRejectsWithTheFrameworkText) {
  const Case& c = GetParam();
  const CommandSpec* spec = find_command(c.command);
  ASSERT_NE(spec, nullptr);
  auto got = read_args(*spec, c.args);
  if (c.error) {
    ASSERT_FALSE(got) << c.args.dump();
    EXPECT_EQ(got.error(), c.error);
  } else {
    EXPECT_TRUE(got) << got.error();
  }
}

// The pty_resize rows pin the range at both ends: 0 and 65535 pass, while -1 and 70000 are refused
// as an invalid value. 80.5 is refused as an invalid type instead, because a fraction is not an
// integer at all. For `headers`, the message also names the key inside the map whose value is
// wrong. A row with several missing keys expects only the first one in reading order, so the order
// of inputs in a spec is part of the behaviour.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadArgs,
    ::testing::Values(
        Case{"notify", {{"title", "t"}, {"body", "b"}}, nullptr},
        Case{"notify", {{"title", "t"}},
             "invalid args `body` for command `notify`: command notify missing required key body"},
        // The first failing input ends the call: `title` is read before `body`.
        Case{"notify", json::object(),
             "invalid args `title` for command `notify`: command notify missing required key title"},
        Case{"notify", {{"title", nullptr}, {"body", "b"}},
             "invalid args `title` for command `notify`: invalid type: null, expected a string"},
        Case{"notify", {{"title", 5}, {"body", "b"}},
             "invalid args `title` for command `notify`: invalid type: integer `5`, expected a string"},
        Case{"pty_resize", {{"id", "s"}, {"cols", 80}, {"rows", 24}}, nullptr},
        Case{"pty_resize", {{"id", "s"}, {"cols", 0}, {"rows", 65535}}, nullptr},
        Case{"pty_resize", {{"id", "s"}, {"cols", 70000}, {"rows", 24}},
             "invalid args `cols` for command `pty_resize`: invalid value: integer `70000`, expected an integer "
             "from 0 to 65535"},
        Case{"pty_resize", {{"id", "s"}, {"cols", -1}, {"rows", 24}},
             "invalid args `cols` for command `pty_resize`: invalid value: integer `-1`, expected an integer from "
             "0 to 65535"},
        Case{"pty_resize", {{"id", "s"}, {"cols", 80.5}, {"rows", 24}},
             "invalid args `cols` for command `pty_resize`: invalid type: floating point `80.5`, expected an "
             "integer from 0 to 65535"},
        // Optional keys: missing and null are both absent; a wrong type is still refused.
        Case{"desktop_auth_start", json::object(), nullptr},
        Case{"desktop_auth_start", {{"expectedSubject", nullptr}, {"openBrowser", nullptr}}, nullptr},
        Case{"desktop_auth_start", {{"openBrowser", "yes"}},
             "invalid args `openBrowser` for command `desktop_auth_start`: invalid type: string \"yes\", expected "
             "a boolean"},
        Case{"spawn_agent_session", {{"provider", "codex"}},
             "invalid args `autoApprove` for command `spawn_agent_session`: command spawn_agent_session missing "
             "required key autoApprove"},
        Case{"desktop_api_request", {{"method", "GET"}, {"path", "/api/x"}, {"body", json::array({1})}}, nullptr},
        Case{"desktop_api_request", {{"method", "GET"}, {"path", "/api/x"}, {"headers", {{"if-match", 1}}}},
             "invalid args `headers` for command `desktop_api_request`: invalid type: integer `1`, expected a "
             "string at key \"if-match\""},
        Case{"desktop_http_request", {{"method", "POST"}, {"path", "/api/x"}, {"body", "raw"}},
             "invalid args `body` for command `desktop_http_request`: invalid type: string \"raw\", expected a "
             "map"},
        // Arguments that are not an object count as an empty one.
        Case{"set_active_venture", json::array(),
             "invalid args `ventureId` for command `set_active_venture`: command set_active_venture missing "
             "required key ventureId"}),
    [](const auto& info) { return vtr::test::case_name({info.param.command, info.param.args.dump()}); });

// Of three keys passed in, one is kept: the null `ventureId` counts as absent and `x` is dropped
// without an error. The result is therefore exactly {"provider":"cursor"}, and asking for
// `ventureId` gives an empty optional.
TEST(ReadArgs, KeepsOnlyPresentValues) {
  auto got = read_args(*find_command("open_coding_ide"), {{"provider", "cursor"}, {"ventureId", nullptr}, {"x", 1}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->all(), json({{"provider", "cursor"}}));
  EXPECT_FALSE(got->optional_string("ventureId"));
}

// A trailing space or other letter case makes a different name. `event.listen` is granted by the
// access list but is no row of this table, so the lookup returns null for it.
TEST(CommandTable, NamesAreExactAndCaseSensitive) {
  EXPECT_NE(find_command("is_desktop"), nullptr);
  EXPECT_EQ(find_command("IS_DESKTOP"), nullptr);
  EXPECT_EQ(find_command("is_desktop "), nullptr);
  EXPECT_EQ(find_command("event.listen"), nullptr);
}

}  // namespace
