// The IDE integration's pure rules: slugs and short ids, the deeplink's encoding and cut, the
// window name, content types and the new files of a pass.
#include <gtest/gtest.h>

#include "desktop/workstation/cursor.hpp"
#include "desktop/workstation/preview.hpp"
#include "desktop/workstation/ventures.hpp"
#include "desktop/workstation/watch.hpp"

namespace {

using namespace vtr::workstation::ide;

TEST(IdeRules, SlugsAndShortIds) {
  // Each run of characters other than ASCII letters and digits becomes one dash, and dashes at the
  // ends go. In "Café Deluxe 2" the é and the space form a single run, hence caf-deluxe-2. Input
  // with nothing usable gives an empty slug.
  const std::pair<std::string, std::string> slugs[] = {
      {"My Landing Page!", "my-landing-page"}, {"Café Deluxe 2", "caf-deluxe-2"}, {"***", ""},
      {"--a--b--", "a-b"},                     {"日本 shop", "shop"},            {"ÀB", "b"},
  };
  for (const auto& [in, out] : slugs) EXPECT_EQ(slugify(in), out) << in;
  // Separators are dropped before the last six characters are taken: 8f3KQ2_x91 becomes 8f3KQ2x91,
  // then KQ2x91. Case is kept, and a shorter id stays whole.
  const std::pair<std::string, std::string> ids[] = {
      {"8f3KQ2_x91", "KQ2x91"}, {"ab", "ab"}, {"", ""}, {"__--", ""}, {"a-b-c-d-e-f-g", "bcdefg"},
  };
  for (const auto& [in, out] : ids) EXPECT_EQ(short_id(in), out) << in;
}

TEST(IdeRules, TheDeeplinkKeepsTheFirst1800Characters) {
  const std::string head = "cursor://anysphere.cursor-deeplink/prompt?text=";
  EXPECT_EQ(prompt_deeplink("a b"), head + "a+b");
  // Form encoding: a space becomes a plus, and of the punctuation here only * - . _ stay as they
  // are, so even ~ is escaped.
  EXPECT_EQ(prompt_deeplink("*-._~!/\n"), head + "*-._%7E%21%2F%0A");
  std::string e2000;
  for (int i = 0; i < 2000; ++i) e2000 += "\u00e9";
  std::string want;
  // The cut counts characters of the prompt, not UTF-8 bytes or escaped output: 1800 é are 3600
  // bytes and 10800 characters once escaped.
  for (int i = 0; i < 1800; ++i) want += "%C3%A9";
  EXPECT_EQ(prompt_deeplink(e2000), head + want);
  // The é is character 1800 and is kept whole; the b after it is dropped.
  EXPECT_EQ(prompt_deeplink(std::string(1799, 'a') + "\u00e9b"), head + std::string(1799, 'a') + "%C3%A9");
}

TEST(IdeRules, WindowNamesAndContentTypes) {
  // A trailing slash does not hide the last folder. The root has no name, and \xff is not valid
  // UTF-8, so both fall back to repo.
  const std::pair<std::string, std::string> names[] = {
      {"/x/ab12cd34", "ab12cd34"}, {"/x/shop/", "shop"}, {"/", "repo"}, {"/x/\xff", "repo"},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(window_name(in), out) << in;
  const std::pair<std::string, std::string> types[] = {
      {"a.html", "text/html; charset=utf-8"}, {"a.htm", "text/html; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"}, {"a.jpeg", "image/jpeg"}, {"a.webp", "image/webp"},
      {"a.PNG", "application/octet-stream"}, {"Makefile", "application/octet-stream"},
      {"a.\xff", "application/octet-stream"},
  };
  for (const auto& [in, out] : types) EXPECT_EQ(content_type_for(in), out) << in;
}

TEST(IdeRules, NewFilesOfAPass) {
  auto at = [](long s, long ns) { return timespec{s, ns}; };
  const Snapshot prev = {{"a.txt", at(1, 0)}, {"b.txt", at(1, 0)}, {"gone.txt", at(1, 0)}};
  // Only b.txt, newer by one nanosecond, and c.txt, absent before, count. The task file is left
  // out at any depth, and a file that disappeared is not reported.
  const Snapshot next = {{"QUORLIN_TASK.md", at(9, 0)},
                         {"a.txt", at(1, 0)},
                         {"b.txt", at(1, 1)},
                         {"c.txt", at(1, 0)},
                         {"site/QUORLIN_TASK.md", at(9, 0)}};
  EXPECT_EQ(new_files(prev, next), (std::vector<std::string>{"b.txt", "c.txt"}));
}

}  // namespace
