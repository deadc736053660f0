#pragma once
// The few facts about how the user's region writes numbers. Built once at
// start-up and then only read, shared by every plugin machine.
#include <cstddef>
#include <string>

namespace tarvell::plugins {

struct NumberStyle {
  std::string decimal_separator = ".";  // never empty
  std::string group_separator = ",";    // empty: never grouped
  std::size_t group_size = 3;           // 0: never grouped
  std::size_t secondary_group_size = 3;
  std::size_t min_grouping_digits = 3;

  bool operator==(const NumberStyle&) const = default;
};

}  // namespace tarvell::plugins
