/*
 * Checks the tiers and the two search helpers on short texts, including blank queries and accented
 * letters.
 */
#include "plugins/matching.h"

#include <gtest/gtest.h>

namespace tarvell::plugins::matching {
namespace {

TEST(Matching, Tiers) {
  struct Case {
    const char* query;
    const char* candidate;
    bool fuzzy;
    std::uint8_t tier;
  };
  // A better tier wins even when fuzzy is on: "lat" is a substring of "calculator", so it gives 2,
  // not 3. Only the query is trimmed, so " calc" is no better than a substring match for "calc".
  // Case is folded but accents are not, so "é" doesn't match "e".
  for (const Case& c : {
           Case{"  Cal  ", "Calculator", false, 1},
           Case{"calculator", "Calculator", false, 0},
           Case{"lat", "Calculator", true, 2},
           Case{"clc", "Calculator", true, 3},
           Case{"clc", "Calculator", false, 255},
           Case{"z", "Calculator", true, 255},
           Case{"", "", true, 255},
           Case{"   ", "anything", true, 255},
           Case{"calc", " calc", false, 2},
           Case{"\u00c9", "\u00e9cole", false, 1},
           Case{"\u00e9c", "\u00e9xxc", true, 3},
           Case{"\u00e9", "e", true, 255},
       }) {
    EXPECT_EQ(match_tier(c.query, c.candidate, c.fuzzy), c.tier) << c.query << " / " << c.candidate;
  }
}

TEST(Matching, ContainsAndSubsequence) {
  EXPECT_FALSE(contains_ci("   ", "github"));
  EXPECT_TRUE(contains_ci("GIT", "github"));
  EXPECT_TRUE(contains_ci(" hub ", "GitHub"));
  EXPECT_FALSE(contains_ci("lab", "github"));
  EXPECT_TRUE(is_subsequence("", "anything"));
  EXPECT_FALSE(is_subsequence("aa", "a"));
  EXPECT_TRUE(is_subsequence("ac", "abc"));
  EXPECT_FALSE(is_subsequence("ca", "abc"));
}

}  // namespace
}  // namespace tarvell::plugins::matching
