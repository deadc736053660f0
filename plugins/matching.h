#pragma once
// Grading how well a typed query names a candidate text.
#include <cstdint>
#include <string_view>

namespace tarvell::plugins::matching {

inline constexpr std::uint8_t kNoMatch = 255;

// 0 equal, 1 prefix, 2 substring, 3 subsequence (fuzzy only, query of at
// least 2 characters), 255 no match. The query is trimmed; both sides are
// lower-cased (full Unicode mapping).
std::uint8_t match_tier(std::string_view query, std::string_view candidate, bool fuzzy);

// Whether the trimmed, lower-cased needle occurs in the lower-cased
// haystack; an empty needle gives false.
bool contains_ci(std::string_view needle, std::string_view haystack);

// Whether the characters of `a` occur in `b` in order; an empty `a` gives true.
bool is_subsequence(std::string_view a, std::string_view b);

}  // namespace tarvell::plugins::matching
