/*
 * Turns a double into text in a region's style. The absolute value is first rounded to plain
 * digits, and trimming, sign, grouping and separators are then worked out on those digits, so they
 * agree with the number as shown.
 */
#include "plugins/number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace tarvell::plugins {

std::string NumberStyle::format(std::size_t min_decimals, std::size_t max_decimals, bool grouping, double n) const {
  if (std::isnan(n)) return "NaN";
  if (std::isinf(n)) return n < 0 ? "-inf" : "inf";
  // Bounds the output at 309 digits, a point and 15 decimals, 325 characters in all, which fits
  // `buf`.
  const std::size_t p = std::min<std::size_t>(max_decimals, 15);
  // to_chars is exact from the binary value and ties to even; printf would
  // follow the C locale, which the GUI sets from the environment.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(n), std::chars_format::fixed, static_cast<int>(p));
  if (ec != std::errc()) return "NaN";  // cannot happen: 1e308 has 309 digits
  std::string_view digits(buf, static_cast<std::size_t>(end - buf));
  auto point = digits.find('.');
  std::string_view integer = digits.substr(0, point);
  std::string_view decimals = point == std::string_view::npos ? std::string_view{} : digits.substr(point + 1);

  std::size_t keep = decimals.size();
  while (keep > 0 && decimals[keep - 1] == '0') --keep;
  // The minimum is capped too, so 1.5 with a minimum of 4 and a maximum of 2 gives "1.50".
  keep = std::max(keep, std::min(min_decimals, p));
  decimals = decimals.substr(0, keep);

  auto nonzero = [](std::string_view s) { return s.find_first_not_of('0') != std::string_view::npos; };
  std::string out;
  // A value rounded to zero loses its sign: -0.001 with two decimals is "0.00".
  if (n < 0 && (nonzero(integer) || nonzero(decimals))) out.push_back('-');

  if (grouping && !group_separator.empty() && group_size != 0 && integer.size() > min_grouping_digits) {
    // With sizes 3 and 2, 1234567 is split into 567, 34 and 12, then joined in reverse as
    // "12,34,567".
    std::vector<std::string_view> groups;  // right to left
    std::string_view rest = integer;
    groups.push_back(rest.substr(rest.size() - std::min(group_size, rest.size())));
    rest.remove_suffix(groups.back().size());
    if (secondary_group_size == 0) {
      if (!rest.empty()) groups.push_back(rest);
    } else {
      while (rest.size() > secondary_group_size) {
        groups.push_back(rest.substr(rest.size() - secondary_group_size));
        rest.remove_suffix(secondary_group_size);
      }
      if (!rest.empty()) groups.push_back(rest);
    }
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
      if (it != groups.rbegin()) out += group_separator;
      out += *it;
    }
  } else {
    out += integer;
  }
  if (!decimals.empty()) {
    out += decimal_separator;
    out += decimals;
  }
  return out;
}

}  // namespace tarvell::plugins
