/*
 * Checks which band a name gets for a query, and the range and exact value of the scores inside
 * the bands. The range tests sweep match strengths and name lengths over the four bands, while the
 * exact test repeats the arithmetic itself. A change to the band tables or formulas therefore
 * needs the numbers here changed with it.
 */
#include "search/scoring.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvell::search::scoring {
namespace {

TEST(NameBand, FollowsHowTheNameRelatesToTheQuery) {
  struct Case {
    const char* name;
    const char* query;
    std::uint8_t band;
  };
  // The literal holding \xff is split in two because d, e and f are hex digits and would otherwise
  // extend the escape.
  const Case cases[] = {
      {"safari", "safari", kBandExact},
      {"safari", "saf", kBandPrefix},
      {"visual studio code", "code", kBandWordPrefix},
      {"visual studio code", "stu", kBandWordPrefix},
      {"visual studio code", "studio code", kBandOther},  // longer than the word
      {"visual studio code", "vs", kBandOther},
      {"visual studio code", "isual", kBandOther},
      {"", "a", kBandOther},
      {"foo-bar", "bar", kBandWordPrefix},
      {"foo_bar", "bar", kBandWordPrefix},  // '_' separates words
      {"foo.bar", "bar", kBandWordPrefix},
      {"café olé", "olé", kBandWordPrefix},
      {"日本 語", "語", kBandWordPrefix},
      {"mp3 player", "3", kBandOther},       // digits are inside the word "mp3"
      {"mp3 player", "player", kBandWordPrefix},
      {"abc\xff" "def", "def", kBandWordPrefix},  // an invalid byte separates
      {"a b", "a b", kBandExact},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_band(c.name, c.query), c.band) << c.name << " / " << c.query;
  }
}

TEST(BandScores, StayInsideTheirBandsWhateverTheMatcherSays) {
  // Each pair is the band's offset and its offset plus width, such as 0.10 + 0.38 = 0.48 for band
  // 0.
  const float spans[4][2] = {{0.10f, 0.48f}, {0.50f, 0.68f}, {0.70f, 0.88f}, {0.90f, 1.00f}};
  for (std::uint8_t band = 0; band < 4; ++band) {
    for (std::uint32_t c : {1u, 16u, 90u, 400u, 65535u, 524280u}) {
      for (std::size_t n : {1u, 6u, 24u, 200u}) {
        const float s = app_score(c, n, band);
        EXPECT_GE(s, spans[band][0]);
        EXPECT_LT(s, spans[band][1]);
      }
    }
  }
  // The largest band-0 score stays below band 1.
  EXPECT_LT(app_score(524280u, 1, kBandOther), 0.50f);
  // Inside a band: a better match and a shorter name rank higher.
  EXPECT_GT(app_score(150, 6, kBandPrefix), app_score(90, 6, kBandPrefix));
  EXPECT_GT(app_score(90, 6, kBandPrefix), app_score(90, 30, kBandPrefix));
}

TEST(BandScores, AreComputedInFloatAsWritten) {
  const float c = 88.0f, n = 6.0f;
  // Keeps the order of float operations used in app_score, since EXPECT_EQ allows no rounding
  // difference.
  const float expected = (c / (c + 400.0f) * 0.8f + 1.0f / (n / 24.0f + 1.0f) * 0.2f) * 0.18f + 0.70f;
  EXPECT_EQ(app_score(88, 6, kBandPrefix), expected);
  const float raw = 0.25f;
  const float file = (raw * 0.5f + 1.0f / (n / 24.0f + 1.0f) * 0.5f) * 0.05f * 0.10f + 0.90f;
  EXPECT_EQ(file_score(raw, 6, kBandExact), file);
}

TEST(BandScores, FileRowsUseATwentiethOfTheBand) {
  // The upper ends are offset plus a twentieth of the width: 0.10 + 0.38 / 20 = 0.119 for band 0.
  const float spans[4][2] = {{0.100f, 0.119f}, {0.500f, 0.509f}, {0.700f, 0.709f}, {0.900f, 0.905f}};
  for (std::uint8_t band = 0; band < 4; ++band) {
    for (float raw : {0.0f, 0.5f, 1.0f}) {
      for (std::size_t n : {1u, 10u, 255u}) {
        const float s = file_score(raw, n, band);
        EXPECT_GE(s, spans[band][0]);
        EXPECT_LE(s, spans[band][1]);
      }
    }
  }
  // NaN equals nothing, itself included, hence isnan; file_score has no clamp that would replace
  // it.
  EXPECT_TRUE(std::isnan(file_score(std::nanf(""), 5, kBandExact)));
}

}  // namespace
}  // namespace tarvell::search::scoring
