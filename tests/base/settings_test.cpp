/*
 * SplitList splits on semicolons, dropping empty items; empty input gives none.
 */
#include "base/settings.h"

#include <gtest/gtest.h>

TEST(SplitList, DropsEmptyItems) {
  EXPECT_EQ(base::SplitList("a;b;;c;"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(base::SplitList("").empty());
}
