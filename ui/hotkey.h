#pragma once
// The summon hotkey's text form: modifier words and one main key joined by
// "+", compared without regard to case ("cmd+space", "CTRL + Shift + KeyK").
// The main key becomes an X keysym, so a name the X server has no keysym for
// is refused here, before anything is grabbed.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarvell::ui {

enum HotkeyModifier : uint8_t {
  kModShift = 1,
  kModControl = 2,
  kModOption = 4,
  kModCommand = 8,
};

struct Hotkey {
  uint8_t modifiers = 0;  // HotkeyModifier bits
  uint32_t keysym = 0;    // X keysym of the main key (level 0: "k", not "K")
  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// The error text is the registrar's own; it is logged as the `error` field.
std::expected<Hotkey, std::string> parse_hotkey(std::string_view text);

// The keysym of one main-key name (a single character, a W3C `code` name or
// one of the shorter names), upper/lower case alike; 0 when unknown.
uint32_t hotkey_keysym(std::string_view name);

}  // namespace tarvell::ui
