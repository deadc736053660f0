#pragma once
// Name bands: how a lower-cased name relates to the lower-cased query (equal,
// starts with it, one of its words starts with it, or none of these), and the
// scores inside each band. Bands never overlap, so a better band always wins.
// Shared by the application and file sources.
#include "search/fuzzy.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvell::search::scoring {

inline constexpr std::uint8_t kBandOther = 0;
inline constexpr std::uint8_t kBandWordPrefix = 1;
inline constexpr std::uint8_t kBandPrefix = 2;
inline constexpr std::uint8_t kBandExact = 3;

// Indexed by band 0 to 3.
inline constexpr std::array<float, 4> kBandWidth = {0.38f, 0.18f, 0.18f, 0.10f};
inline constexpr std::array<float, 4> kBandOffset = {0.10f, 0.50f, 0.70f, 0.90f};

// The matcher score at which an application's fuzzy term is half its range:
// sums of 16-bit atom scores on the matcher's scale (an exact six-letter
// name scores about 150, a three-letter word start about 90).
inline constexpr float kMatchScale = 400.0f;

// Both texts lower-cased by the caller; compared as bytes. A word is a maximal
// run of alphabetic or numeric characters.
std::uint8_t name_band(std::string_view name, std::string_view query);

// The masks of the query and of a haystack (see fuzzy.h).
using fuzzy::haystack_mask;
using fuzzy::query_mask;

// An application row: c is the summed matcher score, n the number of
// characters of the lower-cased display name. 32-bit float arithmetic.
float app_score(std::uint32_t c, std::size_t n, std::uint8_t band);
// A file row: raw is the store's score clamped to [0, 1] (NaN passes through),
// n the number of characters of the lower-cased file name. A twentieth of
// the band's width.
float file_score(float raw, std::size_t n, std::uint8_t band);

}  // namespace tarvell::search::scoring
