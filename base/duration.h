#pragma once
// Milliseconds read from a file (a plugin manifest, a theme) as a clock
// duration. The files allow any unsigned 64-bit count, which no clock of ours
// holds: a nanosecond steady clock overflows past about 292 years, and a
// count above 2^63 is not even a signed millisecond count. So every such
// count is converted here, saturating; nothing else multiplies or casts one.
#include <chrono>
#include <cstdint>

namespace tarvell::base {

// The longest interval a timer or deadline is armed with: 2^40 ms, about 35
// years. Far beyond any process's life, so in effect "never"; and any
// instant of a nanosecond clock's first two centuries plus it still fits.
inline constexpr std::chrono::milliseconds kLongestInterval{std::int64_t{1} << 40};

// `ms` milliseconds, or kLongestInterval when it is longer.
constexpr std::chrono::milliseconds duration_from_ms(std::uint64_t ms) {
  constexpr auto kCap = static_cast<std::uint64_t>(kLongestInterval.count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms < kCap ? ms : kCap));
}

// True for an interval that saturated: a wait for it would never end within
// the process, so a caller whose field means "every so often" arms nothing.
constexpr bool is_never(std::chrono::milliseconds d) { return d >= kLongestInterval; }

}  // namespace tarvell::base
