/*
 * Grades a query by comparing lower-cased copies, from the strictest test to the loosest, and
 * returns at the first hit, so the best tier wins. Equality, prefix and substring work on bytes;
 * the fuzzy step decodes characters.
 */
#include "plugins/matching.h"

#include "base/text.h"

#include <string>

namespace tarvell::plugins::matching {

namespace {

// Decodes one scalar value at `i` of well-formed UTF-8 and advances `i`;
// an ill-formed byte counts as one character of its own.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as one byte, which keeps the reads below in
  // bounds.
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    next_char(s, i);
    ++n;
  }
  return n;
}

}  // namespace

bool is_subsequence(std::string_view a, std::string_view b) {
  std::size_t ia = 0;
  std::size_t ib = 0;
  while (ia < a.size()) {
    char32_t want = next_char(a, ia);
    bool found = false;
    // `ib` never moves back, so one character of `b` can't serve twice: "aa" is not in "a".
    while (ib < b.size()) {
      if (next_char(b, ib) == want) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

std::uint8_t match_tier(std::string_view query, std::string_view candidate, bool fuzzy) {
  std::string q = text::to_lower(text::trim(query));
  if (q.empty()) return kNoMatch;
  std::string c = text::to_lower(candidate);
  if (c == q) return 0;
  if (c.starts_with(q)) return 1;
  if (c.find(q) != std::string::npos) return 2;
  // Counts characters, since a single "é" already has two bytes.
  if (fuzzy && char_count(q) >= 2 && is_subsequence(q, c)) return 3;
  return kNoMatch;
}

bool contains_ci(std::string_view needle, std::string_view haystack) {
  std::string n = text::to_lower(text::trim(needle));
  // find would report an empty needle in every text.
  if (n.empty()) return false;
  return text::to_lower(haystack).find(n) != std::string::npos;
}

}  // namespace tarvell::plugins::matching
