#pragma once
// The launcher's named actions, the key-sequence grammar ("cmd-k",
// "ctrl-x ctrl-s") with its normal form, and the small helpers that turn
// sequences into hints.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::gui {
struct Keystroke;
}

namespace tarvell::ui {

struct Action {
  // In this order; kinds up to Copy are text edits the query field handles,
  // in the order of its action switch.
  enum class Kind : std::uint8_t {
    CursorLeft,
    CursorRight,
    CursorStart,
    CursorEnd,
    WordLeft,
    WordRight,
    DeleteBack,
    DeleteForward,
    DeleteWordBack,
    KillToEnd,
    KillToStart,
    ClearQuery,
    Paste,
    SelectAll,
    SelectLeft,
    SelectRight,
    SelectWordLeft,
    SelectWordRight,
    SelectToStart,
    SelectToEnd,
    Cut,
    Copy,
    SelectUp,
    SelectDown,
    WidgetNext,
    WidgetPrev,
    ActivateRow,  // number
    MenuItem,     // number
    Activate,
    OpenActionMenu,
    Cancel,
    Autocomplete,
    Chain,        // chain: two or more actions, the first that applies runs
    PreviewFile,
    ToggleInspector,
    Plugin,       // plugin, command
  };

  Kind kind = Kind::CursorLeft;
  std::uint64_t number = 0;   // ActivateRow, MenuItem: 1 or more
  std::vector<Action> chain;  // Chain
  std::string plugin;         // Plugin
  std::string command;        // Plugin

  static Action simple(Kind kind) { return Action{kind, 0, {}, {}, {}}; }
  static Action activate_row(std::uint64_t n) { return Action{Kind::ActivateRow, n, {}, {}, {}}; }
  static Action menu_item(std::uint64_t n) { return Action{Kind::MenuItem, n, {}, {}, {}}; }
  static Action make_chain(std::vector<Action> actions) { return Action{Kind::Chain, 0, std::move(actions), {}, {}}; }
  static Action plugin_command(std::string plugin, std::string command) {
    return Action{Kind::Plugin, 0, {}, std::move(plugin), std::move(command)};
  }

  // An action name exactly as written ("activate", "activate_row_3",
  // "plugin:name:command", "a | b"); none for anything unknown. Not trimmed.
  static std::optional<Action> from_name(std::string_view name);

  // Same kind and equal payloads (chains element by element).
  friend bool operator==(const Action&, const Action&) = default;
};

namespace action {

// Known modifiers once each in the order ctrl, alt, shift, cmd, fn, then the
// other words in the order written; every piece followed by '-'.
std::string normalize_mods(std::string_view mods);
// One stroke: its modifiers normalised, the key after them unchanged.
std::string normalize_stroke(std::string_view stroke);
// Strokes split at runs of white space, each normalised, joined by one space.
std::string normalize_sequence(std::string_view sequence);

// The stroke of a live key press: "ctrl-", "alt-", "shift-", "cmd-", "fn-"
// for the held modifiers, in that order, then the key name.
std::string canonical(const gui::Keystroke& keystroke);

struct ModifierSet {
  bool ctrl = false, alt = false, shift = false, cmd = false;
  friend bool operator==(const ModifierSet&, const ModifierSet&) = default;
};
// The modifiers named in the first stroke.
ModifierSet modifier_set_of(std::string_view sequence);
// The bare key of the last stroke ("cmd-1" -> "1").
std::string key_of(std::string_view sequence);
// Display form, with the names Linux keyboards carry: "ctrl-k" -> "Ctrl+K",
// "shift-cmd-left" -> "Shift+Super+Left", "ctrl-x ctrl-s" -> "Ctrl+X Ctrl+S".
// Unknown modifiers and other keys stay as written.
std::string pretty_sequence(std::string_view sequence);
// One key's display name: "k" -> "K", "escape" -> "Esc", "f5" -> "F5".
std::string key_display_name(std::string_view key);

}  // namespace action

}  // namespace tarvell::ui
