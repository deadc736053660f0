/*
 * Places a name in one of four bands by how it relates to the query, then scores a row inside that
 * band from its match strength and name length. The band indexes kBandWidth and kBandOffset
 * directly, so the score functions need a value from 0 to 3. For equal match strength, a shorter
 * name scores higher.
 */
#include "search/scoring.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tarvell::search::scoring {

namespace {

bool is_word_char(UChar32 c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::uint8_t name_band(std::string_view name, std::string_view query) {
  if (name == query) return kBandExact;
  // An empty query is a prefix of any name, so it gives this band unless the name is empty too.
  if (name.starts_with(query)) return kBandPrefix;
  if (name.empty()) return kBandOther;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto len = static_cast<int32_t>(name.size());
  int32_t word_start = -1;
  int32_t at = 0;
  while (true) {
    const int32_t here = at;
    // Stays -1 at the end of the text, so one extra pass closes a word that runs up to it. U8_NEXT
    // also gives a negative value for ill-formed bytes, which ends a word.
    UChar32 c = -1;
    if (at < len) U8_NEXT(bytes, at, len, c);
    const bool word = here < len && c >= 0 && is_word_char(c);
    if (word && word_start < 0) word_start = here;
    if (!word && word_start >= 0) {
      // The query must fit inside the word.
      const std::string_view w = name.substr(word_start, here - word_start);
      if (w.starts_with(query)) return kBandWordPrefix;
      word_start = -1;
    }
    if (here >= len) break;
  }
  return kBandOther;
}

float app_score(std::uint32_t c, std::size_t n, std::uint8_t band) {
  const float cf = static_cast<float>(c);
  const float nf = static_cast<float>(n);
  // With c = 400 and n = 24 this is 0.4 + 0.1 = 0.5, which the prefix band turns into 0.5 * 0.18 +
  // 0.70 = 0.79.
  const float fraction = cf / (cf + kMatchScale) * 0.8f + 1.0f / (nf / 24.0f + 1.0f) * 0.2f;
  return fraction * kBandWidth[band] + kBandOffset[band];
}

float file_score(float raw, std::size_t n, std::uint8_t band) {
  const float nf = static_cast<float>(n);
  const float fraction = raw * 0.5f + 1.0f / (nf / 24.0f + 1.0f) * 0.5f;
  return fraction * 0.05f * kBandWidth[band] + kBandOffset[band];
}

}  // namespace tarvell::search::scoring
