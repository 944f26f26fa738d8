// The active venture's lock: a poisoned lock fails the change instead of reporting success.
#include <gtest/gtest.h>

#include "common/sync/guarded.hpp"
#include "desktop/shell/commands.hpp"

namespace {

using vtr::shell::ActiveVenture;
using vtr::shell::set_active_venture;

TEST(ActiveVenture, SetClearAndPoisoned) {
  ActiveVenture venture;
  // The blanks around the id are kept as given.
  ASSERT_TRUE(set_active_venture(venture, " v 1 "));
  EXPECT_EQ(*venture.lock(), std::optional<std::string>(" v 1 "));
  // An empty id clears the venture to no value instead of storing an empty string.
  ASSERT_TRUE(set_active_venture(venture, ""));
  EXPECT_EQ(*venture.lock(), std::nullopt);

  ASSERT_TRUE(set_active_venture(venture, "kept"));
  // The guard is destroyed while the exception unwinds, and that is what poisons the lock.
  try {
    auto g = venture.lock();
    throw std::runtime_error("a task failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(venture.is_poisoned());
  // Setting and clearing must both be refused.
  for (const char* id : {"other", ""}) {
    auto s = set_active_venture(venture, id);
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error(), "poisoned lock: another task failed inside");
  }
  // Reading past the poison shows that the refused changes left the old value.
  EXPECT_EQ(*venture.lock_ignoring_poison(), std::optional<std::string>("kept"));
}

}  // namespace
