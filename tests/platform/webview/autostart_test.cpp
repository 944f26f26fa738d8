/*
 * Checks the desktop entry that starts a program at login: first the text, above all the quoting
 * of the program path, then the file's life on disk. The disk tests give Autostart a folder inside
 * a temporary one, so the user's real autostart folder stays untouched.
 */
#include "platform/webview/autostart.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <sstream>

namespace {

// Returns what follows "Exec=" in the generated entry, or an empty string if there is no such
// line.
std::string exec_line(const std::string& program) {
  auto entry = webview::Autostart::desktop_entry("Quorlin", program);
  EXPECT_TRUE(entry) << entry.error();
  // EXPECT_TRUE lets the function go on, so this return is what prevents dereferencing a failed
  // result.
  if (!entry) return {};
  std::istringstream in(*entry);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Exec=", 0) == 0) return line.substr(5);
  return {};
}

TEST(AutostartEntry, ExecStartsTheProgramWithoutArguments) {
  struct Case {
    const char* program;
    const char* exec;
  };
  // Two layers of escaping meet here. Inside quotes $ becomes \$, and the entry's string rules
  // double the backslash, so the file holds \\$. A percent sign starts a field code and is written
  // twice, which needs no quotes.
  for (const Case& c : {Case{"/opt/quorlin/veltrane-desktop", "/opt/quorlin/veltrane-desktop"},
                        Case{"/opt/My Apps/desk", "\"/opt/My Apps/desk\""},
                        Case{"/opt/a$b/desk", "\"/opt/a\\\\$b/desk\""},
                        Case{"/opt/100%/desk", "/opt/100%%/desk"},
                        Case{"/opt/q\"x/desk", "\"/opt/q\\\\\"x/desk\""}}) {
    EXPECT_EQ(exec_line(c.program), c.exec) << c.program;
  }
  // A line break would end the Exec line early, so such a path is refused, not escaped.
  EXPECT_FALSE(webview::Autostart::desktop_entry("Quorlin", "/opt/a\nb"));
}

TEST(Autostart, EnableDisableRoundTrip) {
  vtr::test::TempDir tmp("autostart");
  std::string folder = tmp.str() + "/config/autostart";  // created on demand
  webview::Autostart a("Quorlin", "/opt/quorlin/desk", folder);
  EXPECT_EQ(a.file_path(), folder + "/Quorlin.desktop");
  auto on = a.is_enabled();
  ASSERT_TRUE(on);
  EXPECT_FALSE(*on);
  ASSERT_TRUE(a.disable());  // nothing to remove is fine

  ASSERT_TRUE(a.enable());
  ASSERT_TRUE(a.enable());  // rewriting keeps one entry
  EXPECT_TRUE(*a.is_enabled());
  EXPECT_EQ(vtr::test::read_file(a.file_path()),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quorlin\nExec=/opt/quorlin/desk\n"
            "Terminal=false\nStartupNotify=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);

  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(*a.is_enabled());
}

TEST(Autostart, UnwritableFolderIsAnError) {
  vtr::test::TempDir tmp("autostart");
  // A regular file stands where a parent folder is needed. Unlike removed write permission, this
  // also stops a run as root.
  std::string blocker = tmp.write("file", "x").string();
  webview::Autostart a("Quorlin", "/opt/desk", blocker + "/autostart");
  auto s = a.enable();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("cannot create"), std::string::npos) << s.error();
}

}  // namespace
