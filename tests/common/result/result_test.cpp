/*
 * Checks that a Result holds either a value or an error text, and that reading the side it does
 * not hold throws.
 */
#include "common/result/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

vtr::Result<int> half(int n) {
  if (n % 2 != 0) return vtr::err("odd: " + std::to_string(n));
  return n / 2;
}

TEST(Result, CarriesValueOrError) {
  auto good = half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  EXPECT_THROW((void)good.error(), vtr::BadResultAccess);

  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd: 3");
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_THROW((void)bad.value(), vtr::BadResultAccess);
}

TEST(Result, MovesOnlyValues) {
  vtr::Result<std::unique_ptr<int>> r(std::make_unique<int>(7));
  // A unique_ptr cannot be copied, so value() on an rvalue has to move it out.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

TEST(Result, VoidStatus) {
  vtr::Status fine;
  EXPECT_TRUE(fine.ok());
  vtr::Status failed = vtr::err("no");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no");
}

}  // namespace
