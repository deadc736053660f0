/*
 * Turns configured names into actions and key chords into one comparable spelling.
 * Action::from_name tries the forms in turn: a chain split at '|', a plugin command, a numbered
 * row or menu item, then the fixed names. In the action namespace, normalize_sequence works
 * through normalize_stroke and normalize_mods to reach the modifier order that canonical writes
 * for a pressed key, so the two can be compared as strings. The remaining functions take a
 * sequence apart or turn it into text for display.
 */
#include "ui/action.h"

#include "base/text.h"
#include "gui/keys.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tarvell::ui {

namespace {

using Kind = Action::Kind;

// The size must equal the number of entries. A spare slot would hold an empty name, and
// from_name("") would then match it instead of failing.
constexpr std::array<std::pair<std::string_view, Kind>, 32> kFixedNames{{
    {"cursor_left", Kind::CursorLeft},
    {"cursor_right", Kind::CursorRight},
    {"cursor_start", Kind::CursorStart},
    {"cursor_end", Kind::CursorEnd},
    {"word_left", Kind::WordLeft},
    {"word_right", Kind::WordRight},
    {"delete_back", Kind::DeleteBack},
    {"delete_forward", Kind::DeleteForward},
    {"delete_word_back", Kind::DeleteWordBack},
    {"kill_to_end", Kind::KillToEnd},
    {"kill_to_start", Kind::KillToStart},
    {"clear_query", Kind::ClearQuery},
    {"paste", Kind::Paste},
    {"select_all", Kind::SelectAll},
    {"select_left", Kind::SelectLeft},
    {"select_right", Kind::SelectRight},
    {"select_word_left", Kind::SelectWordLeft},
    {"select_word_right", Kind::SelectWordRight},
    {"select_to_start", Kind::SelectToStart},
    {"select_to_end", Kind::SelectToEnd},
    {"cut", Kind::Cut},
    {"copy", Kind::Copy},
    {"select_up", Kind::SelectUp},
    {"select_down", Kind::SelectDown},
    {"widget_next", Kind::WidgetNext},
    {"widget_prev", Kind::WidgetPrev},
    {"activate", Kind::Activate},
    {"open_action_menu", Kind::OpenActionMenu},
    {"cancel", Kind::Cancel},
    {"autocomplete", Kind::Autocomplete},
    {"preview_file", Kind::PreviewFile},
    {"toggle_inspector", Kind::ToggleInspector},
}};

// ASCII digits with one optional leading '+', fitting 64 bits, at least 1.
std::optional<std::uint64_t> parse_ordinal(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161 the digit 5 still fits, giving the 64-bit maximum, while 6 is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // Numbering starts at one, so "activate_row_0" names nothing; leading zeros are fine, and "007"
  // is 7.
  if (value < 1) return std::nullopt;
  return value;
}

std::optional<Action> numbered(std::string_view name, std::string_view prefix, Kind kind) {
  // The caller has already matched the prefix, so substr starts inside the name.
  auto n = parse_ordinal(name.substr(prefix.size()));
  if (!n) return std::nullopt;
  return Action{kind, *n, {}, {}, {}};
}

}  // namespace

std::optional<Action> Action::from_name(std::string_view name) {
  // Comes first, so a '|' splits the name whatever else it holds, even within a plugin command.
  if (name.find('|') != std::string_view::npos) {
    // Trimming needs well-formed text; every source of names (TOML files,
    // manifests) is UTF-8 anyway.
    if (!text::is_valid_utf8(name)) return std::nullopt;
    std::vector<Action> parts;
    std::size_t begin = 0;
    while (true) {
      std::size_t bar = name.find('|', begin);
      std::string_view part = name.substr(begin, bar == std::string_view::npos ? std::string_view::npos : bar - begin);
      // The part holds no '|', so the recursion goes one level deep. One unknown or empty part
      // rejects the whole chain: "copy|" fails because of the empty name after the bar.
      auto action = from_name(text::trim(part));
      if (!action) return std::nullopt;
      parts.push_back(std::move(*action));
      if (bar == std::string_view::npos) break;
      begin = bar + 1;
    }
    return make_chain(std::move(parts));
  }
  constexpr std::string_view kPlugin = "plugin:";
  if (name.starts_with(kPlugin)) {
    std::string_view rest = name.substr(kPlugin.size());
    // Only the first colon separates, so a command may contain more: "plugin:notes:add:now" gives
    // plugin "notes" and command "add:now".
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view plugin = rest.substr(0, colon);
    std::string_view command = rest.substr(colon + 1);
    if (plugin.empty() || command.empty()) return std::nullopt;
    return plugin_command(std::string(plugin), std::string(command));
  }
  constexpr std::string_view kRow = "activate_row_";
  // The bare prefix without a number falls through to the fixed names, where it is not found
  // either.
  if (name.starts_with(kRow) && name.size() > kRow.size()) return numbered(name, kRow, Kind::ActivateRow);
  constexpr std::string_view kMenu = "menu_item_";
  if (name.starts_with(kMenu) && name.size() > kMenu.size()) return numbered(name, kMenu, Kind::MenuItem);
  for (const auto& [text, kind] : kFixedNames)
    if (text == name) return simple(kind);
  return std::nullopt;
}

namespace action {

namespace {

// Runs of white space; tolerant of ill-formed bytes, which never count as white space.
std::vector<std::string_view> split_blanks(std::string_view s) {
  // The library split is used only for valid UTF-8; other input takes the byte loop below, which
  // knows just the ASCII blanks.
  if (text::is_valid_utf8(s)) return text::split_white_space(s);
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
  // return. Bytes above 127 fall outside it whether char is signed or not.
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Strips one leading modifier of `prefixes` from `s`; false when none leads.
template <std::size_t N>
bool strip_one(std::string_view& s, const std::array<std::string_view, N>& prefixes) {
  // No modifier here is the start of another, so the order of the list does not affect the result.
  for (std::string_view p : prefixes) {
    if (s.starts_with(p)) {
      s.remove_prefix(p.size());
      return true;
    }
  }
  return false;
}

// Expects single spaces between strokes, as normalize_sequence leaves them; a leading space would
// give an empty stroke.
std::string_view first_stroke(std::string_view sequence) {
  std::size_t space = sequence.find(' ');
  return space == std::string_view::npos ? sequence : sequence.substr(0, space);
}

std::string_view last_stroke(std::string_view sequence) {
  std::size_t space = sequence.rfind(' ');
  return space == std::string_view::npos ? sequence : sequence.substr(space + 1);
}

}  // namespace

// Takes the modifiers without the key and ends each one with '-', so the key can be appended
// directly. "shift-ctrl-shift" becomes "ctrl-shift-".
std::string normalize_mods(std::string_view mods) {
  std::vector<std::string_view> pieces;
  std::size_t begin = 0;
  while (begin <= mods.size()) {
    std::size_t dash = mods.find('-', begin);
    std::size_t end = dash == std::string_view::npos ? mods.size() : dash;
    // Skips the empty pieces that doubled or outer dashes leave.
    if (end > begin) pieces.push_back(mods.substr(begin, end - begin));
    if (dash == std::string_view::npos) break;
    begin = dash + 1;
  }
  constexpr std::array<std::string_view, 5> kKnown{"ctrl", "alt", "shift", "cmd", "fn"};
  std::string out;
  // Looping over the known names first fixes the order, and the break writes a repeated modifier
  // once.
  for (std::string_view known : kKnown) {
    for (std::string_view piece : pieces) {
      if (piece == known) {
        out.append(known).push_back('-');
        break;
      }
    }
  }
  // Unknown words follow in the order given, repeats included, so a misspelt modifier stays
  // visible: "hyper-ctrl" gives "ctrl-hyper-".
  for (std::string_view piece : pieces) {
    bool is_known = false;
    for (std::string_view known : kKnown) is_known = is_known || piece == known;
    if (!is_known) out.append(piece).push_back('-');
  }
  return out;
}

// The last dash divides modifiers from key, so "alt-ctrl-p" becomes "ctrl-alt-p". A stroke without
// a dash is a key alone and comes back unchanged.
std::string normalize_stroke(std::string_view stroke) {
  std::size_t dash = stroke.rfind('-');
  if (dash == std::string_view::npos) return std::string(stroke);
  if (dash + 1 < stroke.size()) return normalize_mods(stroke.substr(0, dash)) + std::string(stroke.substr(dash + 1));
  // The key itself is '-'.
  if (dash == 0) return std::string(stroke);
  // For "ctrl--" the last dash is the key and the one before it ends the modifiers, so "ctrl" is
  // normalized and "-" put back.
  std::size_t earlier = stroke.rfind('-', dash - 1);
  if (earlier == std::string_view::npos) return std::string(stroke);  // "ctrl-": a word and '-'
  return normalize_mods(stroke.substr(0, earlier)) + "-";
}

// Runs of white space shrink to one space, and blank input gives an empty string: "  ctrl-k
// shift-ctrl-p" becomes "ctrl-k ctrl-shift-p".
std::string normalize_sequence(std::string_view sequence) {
  std::string out;
  for (std::string_view stroke : split_blanks(sequence)) {
    if (!out.empty()) out.push_back(' ');
    out += normalize_stroke(stroke);
  }
  return out;
}

// The order must stay that of kKnown in normalize_mods, or bindings with several modifiers would
// no longer equal the pressed keystroke.
std::string canonical(const gui::Keystroke& keystroke) {
  std::string out;
  if (keystroke.mods.control) out += "ctrl-";
  if (keystroke.mods.alt) out += "alt-";
  if (keystroke.mods.shift) out += "shift-";
  if (keystroke.mods.platform) out += "cmd-";
  if (keystroke.mods.function) out += "fn-";
  out += keystroke.key;
  return out;
}

// Looks only at the first stroke, so "ctrl-k shift-p" reports ctrl alone. The search ignores
// position, so the modifiers may be in any order; fn is not reported.
ModifierSet modifier_set_of(std::string_view sequence) {
  std::string_view first = first_stroke(sequence);
  auto has = [&](std::string_view m) { return first.find(m) != std::string_view::npos; };
  return ModifierSet{has("ctrl-"), has("alt-"), has("shift-"), has("cmd-")};
}

// The counterpart for the last stroke: "ctrl-k shift-p" gives "p". Repeated stripping handles any
// modifier order, and "ctrl--" leaves "-".
std::string key_of(std::string_view sequence) {
  std::string_view last = last_stroke(sequence);
  constexpr std::array<std::string_view, 5> kPrefixes{"ctrl-", "alt-", "shift-", "cmd-", "fn-"};
  while (strip_one(last, kPrefixes)) {
  }
  return std::string(last);
}

std::string key_display_name(std::string_view key) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kNames{{
      {"left", "Left"},       {"right", "Right"},       {"up", "Up"},           {"down", "Down"},
      {"home", "Home"},       {"end", "End"},           {"pageup", "PgUp"},     {"pagedown", "PgDn"},
      {"backspace", "Backspace"}, {"delete", "Delete"}, {"insert", "Insert"},   {"enter", "Enter"},
      {"escape", "Esc"},      {"tab", "Tab"},           {"space", "Space"},     {"menu", "Menu"},
      {"capslock", "CapsLock"}}};
  for (const auto& [name, shown] : kNames)
    if (key == name) return std::string(shown);
  // Only ASCII letters are raised here; this also settles a lone "f" before the function-key test,
  // which needs a digit.
  if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z') return std::string(1, static_cast<char>(key[0] - 'a' + 'A'));
  // Function keys: "f5" -> "F5".
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' &&
      std::all_of(key.begin() + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "F" + std::string(key.substr(1));
  // Digits, punctuation and unknown names are shown as they are.
  return std::string(key);
}

std::string pretty_sequence(std::string_view sequence) {
  // The names the keys carry on a Linux keyboard and in its desktops.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kNames{{
      {"ctrl-", "Ctrl+"}, {"alt-", "Alt+"}, {"shift-", "Shift+"}, {"cmd-", "Super+"}, {"fn-", "Fn+"}}};
  std::string out;
  std::size_t begin = 0;
  while (true) {
    std::size_t space = sequence.find(' ', begin);
    std::string_view stroke =
        sequence.substr(begin, space == std::string_view::npos ? std::string_view::npos : space - begin);
    if (begin > 0) out.push_back(' ');
    // Each pass takes one modifier off the front, so the order of the input is kept:
    // "shift-ctrl-p" shows as "Shift+Ctrl+P".
    bool replaced = true;
    // "ctrl--" is Ctrl with the minus key: the last '-' is the key itself.
    while (replaced && stroke.size() > 1) {
      replaced = false;
      for (const auto& [prefix, name] : kNames) {
        // The size test demands something after the prefix, so a stroke that is only "ctrl-" is
        // shown whole.
        if (stroke.starts_with(prefix) && stroke.size() > prefix.size()) {
          out += name;
          stroke.remove_prefix(prefix.size());
          replaced = true;
          break;
        }
      }
    }
    // What is left is the key, so "ctrl-k ctrl-shift-f5" ends as "Ctrl+K Ctrl+Shift+F5".
    out += key_display_name(stroke);
    if (space == std::string_view::npos) break;
    begin = space + 1;
  }
  return out;
}

}  // namespace action

}  // namespace tarvell::ui
