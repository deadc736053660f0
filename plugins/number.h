#pragma once
// The few facts about how the user's region writes numbers. Built once at
// start-up and then only read, shared by every plugin machine.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvell::plugins {

struct NumberStyle {
  std::string decimal_separator = ".";  // never empty
  std::string group_separator = ",";    // empty: never grouped
  std::size_t group_size = 3;           // 0: never grouped
  std::size_t secondary_group_size = 3;
  std::size_t min_grouping_digits = 3;

  bool operator==(const NumberStyle&) const = default;

  // The process's locale: the first non-empty of LC_ALL, LC_NUMERIC and LANG.
  // Never fails; the default style where no region is set or known.
  static NumberStyle system();
  // The style of a locale name such as "de_DE" ("de_DE.UTF-8@euro" is cut to
  // "de_DE"); the default style for "C", "POSIX", "" and names the locale
  // data does not know.
  static NumberStyle for_locale(std::string_view name);

  // `n` with between min_decimals and max_decimals decimals (at most 15),
  // correctly rounded (ties to even), never with an exponent. Independent of
  // the C library's locale. Never fails.
  std::string format(std::size_t min_decimals, std::size_t max_decimals, bool grouping, double n) const;
};

}  // namespace tarvell::plugins
