/*
 * Runs one table of numbers through both the C++ formatter and the Lua function, so the two can't
 * drift apart unnoticed. Further tests cover the error texts for wrong Lua arguments, the styles
 * derived from locale names, and the order in which environment variables pick the locale.
 */
#include "plugins/number.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "plugins/api_test_support.h"

namespace tarvell::plugins {
namespace {

using testing::ApiMachine;
using testing::manifest;
using testing::ScopedEnv;

// The last field is the longest run of digits left ungrouped: with 4, "1234" stays whole while
// "12345" becomes "12.345".
const NumberStyle kGermanish{",", ".", 3, 3, 4};
// Three digits in the last group and two in each further one, as in "12,34,567".
const NumberStyle kIndian{".", ",", 3, 2, 3};
const NumberStyle kFrench{",", "\u202f", 3, 3, 3};
const NumberStyle kUngrouped{".", "", 3, 3, 3};

// One row checked twice: on NumberStyle::format with the decimals the Lua
// options resolve to, and on tarvell.__format_number in a real machine.
struct Row {
  NumberStyle style;
  std::string lua_n;     // Lua expression for n
  std::string lua_opts;  // Lua expression for opts ("" for none)
  // Empty where the row is about how Lua arguments are converted; the direct C++ check is then
  // skipped, and min and max are unused.
  std::optional<double> n;
  std::size_t min = 0, max = 6;
  bool grouping = true;
  // An empty text marks the 1e300 row, whose result is checked by length and ends instead.
  std::string expected;
};

std::vector<Row> rows() {
  const NumberStyle d;
  // Ties go to the even digit, so 0.5, 1.5 and 2.5 give 0, 2 and 2. That holds only for values
  // exact in binary: 1.255 is stored slightly below its decimal form and gives "1.25" without
  // being a tie. A NaN for `decimals` is ignored, so max_decimals = 1 decides in that row.
  return {
      {d, "1234.5", "", 1234.5, 0, 6, true, "1,234.5"},
      {d, "-1234.5", "", -1234.5, 0, 6, true, "-1,234.5"},
      {d, "1234.5", "{decimals = 2}", 1234.5, 2, 2, true, "1,234.50"},
      {d, "12", "{decimals = 3}", 12, 3, 3, true, "12.000"},
      {d, "100", "", 100, 0, 6, true, "100"},
      {d, "999.9999999", "", 999.9999999, 0, 6, true, "1,000"},
      {d, "1e20", "", 1e20, 0, 6, true, "100,000,000,000,000,000,000"},
      {d, "-0.0000001", "", -0.0000001, 0, 6, true, "0"},
      {d, "-0.001", "{decimals = 2}", -0.001, 2, 2, true, "0.00"},
      {d, "-0.0", "", -0.0, 0, 6, true, "0"},
      {d, "0.5", "{decimals = 0}", 0.5, 0, 0, true, "0"},
      {d, "1.5", "{decimals = 0}", 1.5, 0, 0, true, "2"},
      {d, "2.5", "{decimals = 0}", 2.5, 0, 0, true, "2"},
      {d, "0.125", "{decimals = 2}", 0.125, 2, 2, true, "0.12"},
      {d, "1/3", "{decimals = 20}", 1.0 / 3, 20, 20, true, "0.333333333333333"},
      {d, "1/3", "{decimals = 1e300}", 1.0 / 3, 15, 15, true, "0.333333333333333"},
      {d, "1.5", "{min_decimals = 4, max_decimals = 2}", 1.5, 4, 2, true, "1.50"},
      {d, "1234567.25", "{grouping = false}", 1234567.25, 0, 6, false, "1234567.25"},
      {d, "1234567.25", "{grouping = 0}", 1234567.25, 0, 6, true, "1,234,567.25"},
      {d, "1", "{decimals = -1}", std::nullopt, 0, 0, true, "1"},
      {d, "1.25", "{decimals = 0/0, max_decimals = 1}", std::nullopt, 0, 0, true, "1.2"},
      {d, "1.255", "{decimals = '2.9'}", std::nullopt, 0, 0, true, "1.25"},
      {d, "'12.5'", "", std::nullopt, 0, 0, true, "12.5"},
      {d, "1e300", "{decimals = 2}", 1e300, 2, 2, true, std::string()},  // length checked below
      {kGermanish, "1234.5", "", 1234.5, 0, 6, true, "1234,5"},
      {kGermanish, "12345.5", "", 12345.5, 0, 6, true, "12.345,5"},
      {kIndian, "1234567.891", "", 1234567.891, 0, 6, true, "12,34,567.891"},
      {kIndian, "987654321", "{max_decimals = 2}", 987654321, 0, 2, true, "98,76,54,321"},
      {kFrench, "1234.5", "", 1234.5, 0, 6, true, "1\u202f234,5"},
      {kUngrouped, "1234567", "", 1234567, 0, 6, true, "1234567"},
  };
}

TEST(NumberFormat, TablesOnTheStyleAndInLua) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.lua_n + " " + r.lua_opts + " in style " + r.style.decimal_separator + r.style.group_separator);
    // The style belongs to the machine's environment, so each row needs a machine of its own.
    ApiMachine m(manifest(), HostEnv().with_numbers(r.style));
    // An empty lua_opts leaves the second argument out altogether instead of passing nil.
    std::string call = "return tarvell.__format_number(" + r.lua_n + (r.lua_opts.empty() ? "" : ", " + r.lua_opts) + ")";
    std::string lua = m.eval(call);
    if (r.expected.empty()) {
      // 1e300 grouped: 301 digits in 101 groups, two decimals.
      EXPECT_EQ(lua.size(), 301u + 100u + 3u);
      // 301 digits are one leading digit plus 100 groups of three, so the first separator comes
      // right after the 1.
      EXPECT_EQ(lua.substr(0, 4), "1,00");
      EXPECT_EQ(lua.substr(lua.size() - 3), ".00");
    } else {
      EXPECT_EQ(lua, r.expected);
    }
    if (r.n) {
      // Compared with the Lua result rather than with `expected`, so the 1e300 row is covered as
      // well.
      EXPECT_EQ(r.style.format(r.min, r.max, r.grouping, *r.n), lua);
    }
  }
  NumberStyle d;
  EXPECT_EQ(d.format(0, 6, true, std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(d.format(0, 6, true, -std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(d.format(0, 6, true, std::numeric_limits<double>::infinity()), "inf");
  NumberStyle flat{".", ",", 3, 0, 3};  // no secondary size: one leading group
  // Only the last three digits are split off; the remaining "1234" stays in one piece.
  EXPECT_EQ(flat.format(0, 0, true, 1234567), "1234,567");
}

TEST(NumberFormat, LuaArgumentErrors) {
  ApiMachine m(manifest());
  struct Case {
    std::string call;
    std::string message;
  };
  const std::string num = " to f64 (expected number or string coercible to number)";
  // Errors in the arguments themselves name their position, while errors in an option's value
  // carry only the conversion text.
  const std::vector<Case> cases = {
      {"tarvell.__format_number()", "bad argument #1: error converting Lua nil" + num},
      {"tarvell.__format_number({})", "bad argument #1: error converting Lua table" + num},
      {"tarvell.__format_number(true)", "bad argument #1: error converting Lua boolean" + num},
      {"tarvell.__format_number('twelve')", "bad argument #1: error converting Lua string" + num},
      {"tarvell.__format_number(1, 'x')", "bad argument #2: error converting Lua string to table"},
      {"tarvell.__format_number(1, {decimals = {}})", "error converting Lua table" + num},
      {"tarvell.__format_number(1, {min_decimals = true})", "error converting Lua boolean" + num},
      {"tarvell.__format_number(1, {max_decimals = 'x'})", "error converting Lua string" + num},
      // The first failing read wins.
      {"tarvell.__format_number(1, {decimals = true, max_decimals = {}})", "error converting Lua boolean" + num},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(m.error_of("return " + c.call), c.message);
  }
  // An explicit nil for the options means the same as leaving them out.
  EXPECT_EQ(m.eval("return tarvell.__format_number(5, nil)"), "5");
}

TEST(NumberStyle, FromLocaleData) {
  struct Case {
    std::string locale;
    NumberStyle style;
  };
  // Names without usable data fall back to the default style, and the codeset and modifier after
  // "de_DE" make no difference. Spanish and Polish leave four-digit numbers ungrouped, hence the
  // 4.
  const std::vector<Case> cases = {
      {"en_US", NumberStyle{}},
      {"C", NumberStyle{}},
      {"POSIX", NumberStyle{}},
      {"", NumberStyle{}},
      {"xx_QQ", NumberStyle{}},
      {"de_DE", NumberStyle{",", ".", 3, 3, 3}},
      {"de_DE.UTF-8@euro", NumberStyle{",", ".", 3, 3, 3}},
      {"es_ES", NumberStyle{",", ".", 3, 3, 4}},
      {"pl_PL", NumberStyle{",", "\u00a0", 3, 3, 4}},
      {"hi_IN", NumberStyle{".", ",", 3, 2, 3}},
      {"fr_FR", NumberStyle{",", "\u202f", 3, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    NumberStyle s = NumberStyle::for_locale(c.locale);
    // Comparing field by field shows in a failure which part of the style is wrong.
    EXPECT_EQ(s.decimal_separator, c.style.decimal_separator);
    EXPECT_EQ(s.group_separator, c.style.group_separator);
    EXPECT_EQ(s.group_size, c.style.group_size);
    EXPECT_EQ(s.secondary_group_size, c.style.secondary_group_size);
    EXPECT_EQ(s.min_grouping_digits, c.style.min_grouping_digits);
  }
}

// Each case has its own block, so its ScopedEnv objects are destroyed before the next case begins.
TEST(NumberStyle, SystemFollowsLcAllThenLcNumericThenLang) {
  {
    ScopedEnv all("LC_ALL", "de_DE.UTF-8");
    ScopedEnv numeric("LC_NUMERIC", "hi_IN.UTF-8");
    ScopedEnv lang("LANG", "en_US.UTF-8");
    EXPECT_EQ(NumberStyle::system(), NumberStyle::for_locale("de_DE"));
  }
  {
    ScopedEnv all("LC_ALL", "");
    // An empty LC_ALL doesn't count as a choice, so the search moves on to LC_NUMERIC.
    ScopedEnv numeric("LC_NUMERIC", "hi_IN.UTF-8");
    ScopedEnv lang("LANG", "de_DE.UTF-8");
    EXPECT_EQ(NumberStyle::system(), NumberStyle::for_locale("hi_IN"));
  }
  {
    ScopedEnv all("LC_ALL", nullptr);
    ScopedEnv numeric("LC_NUMERIC", nullptr);
    ScopedEnv lang("LANG", "es_ES.UTF-8");
    EXPECT_EQ(NumberStyle::system(), NumberStyle::for_locale("es_ES"));
  }
  {
    // "C" is a non-empty value and ends the search: the default style applies, and the German LANG
    // is not consulted.
    ScopedEnv all("LC_ALL", "C");
    ScopedEnv lang("LANG", "de_DE.UTF-8");
    EXPECT_EQ(NumberStyle::system(), NumberStyle{});
  }
}

}  // namespace
}  // namespace tarvell::plugins
