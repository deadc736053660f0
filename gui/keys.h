#pragma once
// Keystrokes: the key that was pressed (never the typed character, so
// Shift+1 is "shift-1"), with five modifier flags, and the text form
// "ctrl-alt-shift-cmd-fn-key".
#include <optional>
#include <string>
#include <string_view>

class QKeyEvent;

namespace tarvell::gui {

struct Modifiers {
  bool control = false, alt = false, shift = false, platform = false, function = false;
  bool any() const { return control || alt || shift || platform || function; }
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct Keystroke {
  Modifiers mods;
  std::string key;                      // "a", "1", "enter", "f5", "[", ...
  std::optional<std::string> key_char;  // what the key types, if anything
  // The text form without key_char, e.g. "ctrl-shift-k".
  std::string text() const;
  // Same key and modifiers (key_char is not compared).
  bool same_keys(const Keystroke& o) const { return mods == o.mods && key == o.key; }
};

struct KeyDownEvent {
  Keystroke keystroke;
  bool is_held = false;  // an auto-repeat
};

struct KeyUpEvent {
  Keystroke keystroke;
};

struct ModifiersChangedEvent {
  Modifiers mods;
};

// Reads "cmd-k", "ctrl-alt-shift-cmd-fn-f5", "shift-1", "cmd--"; none for
// empty or unknown keys and modifiers, and for a repeated modifier.
std::optional<Keystroke> parse_keystroke(std::string_view text);

// True for the names this layer gives keys.
bool is_key_name(std::string_view key);

// Qt to the layer. A press of a modifier key alone (Shift, Control, Alt,
// Super, AltGr, Caps Lock...) is no key: nullopt, and the host reports a
// modifiers change instead.
Modifiers modifiers_from_qt(int qt_modifiers);
std::optional<Keystroke> keystroke_from_qt(const QKeyEvent& ev);
bool is_modifier_key(int qt_key);
// The unshifted key of a shifted US-layout character ('!' -> "1"), or none.
std::optional<char> unshift_us(char c);

}  // namespace tarvell::gui
