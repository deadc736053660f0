#pragma once
// What a theme.lua script sees of its surroundings.
#include <cstdint>
#include <string>

namespace tarvell::domain {

struct ThemeCtx {
  std::string appearance{};    // as the caller gives it, e.g. dark or light
  std::string os = "macos";  // always
  std::uint8_t hour = 0;     // local time when built, 0..23
  std::uint8_t minute = 0;   // 0..59

  bool operator==(const ThemeCtx&) const = default;
};

}  // namespace tarvell::domain
