// Hands the page tests exactly what the desktop serves and runs: the embedded asset table
// written out as files, and the scripts as the hand-over builds them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "desktop/handover/scripts.hpp"
#include "desktop/pages/pages.hpp"

namespace {

// Usage goes to stderr, so stdout carries nothing but script text or the asset list. Exit code 2
// marks a bad command line; 1 marks a failure in the work itself.
int usage() {
  std::cerr << "usage: page_tool assets <dir>\n"
               "       page_tool script configure|payload <console> <gateway> <bridge> <token> <mode>\n"
               "       page_tool script guard\n"
               "       page_tool script splash-error <message>\n";
  return 2;
}

int dump_assets(const std::filesystem::path& dir) {
  const auto& table = vtr::pages::assets();
  for (const auto& path : table.paths()) {
    auto asset = table.get(path);
    // There are two layers to check: the lookup may fail, or succeed with no asset. Either one
    // stops the run, and files written before it stay on disk.
    if (!asset || !*asset) {
      std::cerr << "cannot read " << path << "\n";
      return 1;
    }
    // The leading slash has to go, because joining an absolute path would discard `dir`: "/a/b.js"
    // must land in `dir`/a/b.js.
    const auto file = dir / path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write((*asset)->body.data(), static_cast<std::streamsize>((*asset)->body.size()));
    std::cout << path << "\t" << (*asset)->mime << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "assets") return dump_assets(a[1]);
  if (a.size() < 2 || a[0] != "script") return usage();
  std::optional<std::string> text;
  if ((a[1] == "configure" || a[1] == "payload") && a.size() == 7) {
    // The payload takes the mode first, though it comes last on the command line: a[6] is the
    // mode, then a[3] to a[5] are gateway, bridge and token.
    vtr::handover::WindowPayload p{a[6], a[3], a[4], a[5]};
    text = a[1] == "configure" ? vtr::handover::configuration_script(a[2], p)
                               : vtr::handover::payload_init_script(a[2], p);
  } else if (a[1] == "guard" && a.size() == 2) {
    text = vtr::handover::page_guard_script();
  } else if (a[1] == "splash-error" && a.size() == 3) {
    text = vtr::handover::splash_error_script(a[2]);
  } else {
    return usage();
  }
  if (!text) {
    std::cerr << "no script for this console address\n";
    return 1;
  }
  std::cout << *text;
  return 0;
}
