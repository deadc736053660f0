#include "ui/key_files.h"

#include "base/toml_edit.h"

#include <toml++/toml.h>

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace tarvell::ui {

namespace {

// The default keymap. Written out beside keys.toml as a reference, so its
// layout is part of what the user reads.
constexpr std::string_view kDefaultKeys = R"toml(# tarvell default keymap — REFERENCE, DO NOT EDIT.
#
# This file is generated from the copy embedded in the tarvell binary and
# rewritten on every launch; edits made here are lost. It exists so you
# can see every default binding in one place (also: `keys defaults` in
# the launcher).
#
# To change a binding, put your override in keys.toml next to this file:
# the same "<keystroke sequence>" = "<action>" syntax, layered on top of
# these defaults. Map a sequence to "none" there to disable a default.
#
# The modifiers mean the keys they name: ctrl is Ctrl, alt is Alt, shift
# is Shift, and cmd is the Super (Windows) key.

[bindings]
# --- text cursor ---
"left" = "cursor_left"
"ctrl-b" = "cursor_left"
"right" = "cursor_right"
"ctrl-f" = "cursor_right"
"home" = "cursor_start"
"end" = "cursor_end"
"ctrl-e" = "cursor_end"
"ctrl-left" = "word_left"
"alt-b" = "word_left"
"ctrl-right" = "word_right"
"alt-f" = "word_right"

# --- text editing ---
"backspace" = "delete_back"
"ctrl-h" = "delete_back"
"delete" = "delete_forward"
"ctrl-d" = "delete_forward"
"ctrl-backspace" = "delete_word_back"
"ctrl-w" = "delete_word_back"
"alt-backspace" = "delete_word_back"
"ctrl-shift-delete" = "kill_to_end"
"ctrl-u" = "kill_to_start"
"ctrl-shift-backspace" = "clear_query"
"ctrl-v" = "paste"
"shift-insert" = "paste"
"ctrl-a" = "select_all"
"ctrl-c" = "copy"
"ctrl-insert" = "copy"
"ctrl-x" = "cut"
"shift-delete" = "cut"

# --- text selection ---
"shift-left" = "select_left"
"shift-right" = "select_right"
"ctrl-shift-left" = "select_word_left"
"ctrl-shift-right" = "select_word_right"
"shift-home" = "select_to_start"
"shift-end" = "select_to_end"

# --- result list ---
"alt-right" = "widget_next"
"alt-left" = "widget_prev"
"down" = "select_down"
"ctrl-n" = "select_down"
"up" = "select_up"
"ctrl-p" = "select_up"

# --- quick row activation (hold the modifier to see per-row chips) ---
"ctrl-1" = "activate_row_1"
"ctrl-2" = "activate_row_2"
"ctrl-3" = "activate_row_3"
"ctrl-4" = "activate_row_4"
"ctrl-5" = "activate_row_5"
"ctrl-6" = "activate_row_6"
"ctrl-7" = "activate_row_7"
"ctrl-8" = "activate_row_8"
"ctrl-9" = "activate_row_9"

# --- action menu: press the number of an item while the menu is open ---
# With the menu closed these keys type into the query as usual.
"1" = "menu_item_1"
"2" = "menu_item_2"
"3" = "menu_item_3"
"4" = "menu_item_4"
"5" = "menu_item_5"
"6" = "menu_item_6"
"7" = "menu_item_7"
"8" = "menu_item_8"
"9" = "menu_item_9"

# --- activation ---
"enter" = "activate"
"escape" = "cancel"
"ctrl-k" = "open_action_menu"
# "a | b" is a fallback chain: the first action that applies wins. Tab
# completes a partly-typed plugin trigger ("sett" -> "settings "); once
# there is nothing to complete it opens the action menu instead.
"tab" = "autocomplete | open_action_menu"
# A preview of the selected file row; the same key closes it. Space
# types into the query here, so it is not the key.
"ctrl-y" = "preview_file"

# --- developer ---
# The UI framework's element inspector: this build has none, so the
# binding only logs.  Off in keys.toml: "ctrl-alt-i" = "none".
"ctrl-alt-i" = "toggle_inspector"
)toml";

constexpr std::string_view kKeysTemplate = R"toml(# tarvell key bindings: your overrides of the default keymap.
#
# Every default binding is listed in keys-default.toml next to this file
# (rewritten on every launch; also: `keys defaults` in the launcher). The
# lines below are layered on top of those defaults. Every binding here is
# commented out, so the default keymap is used: remove the leading "# " of
# a line to use it. Changes apply within a second or two, no relaunch.
#
# Syntax, one binding per line under [bindings]:
#   "<keystroke sequence>" = "<action>"
#
# A keystroke is the modifiers, joined by "-", then the key: "ctrl-a",
# "ctrl-shift-k", "alt-left". Modifiers are ctrl (Ctrl), alt (Alt), shift
# (Shift), cmd (the Super key) and fn, written in the order ctrl, alt,
# shift, cmd, fn; another order names the same keystroke
# ("shift-ctrl-left" is "ctrl-shift-left"). Keys: "left", "right", "up",
# "down", "home", "end", "backspace", "delete", "insert", "enter",
# "escape", "tab", "space", "f1" .. "f24", a digit, a letter.
#
# A chord is keystrokes separated by one space, of any length:
# "ctrl-g ctrl-s". Escape abandons a chord in flight. Binding a chord turns
# its first keystroke into a prefix, so a direct binding on that keystroke
# no longer fires ("ctrl-k ctrl-t" shadows "ctrl-k").
#
# A sequence needs quotes when it holds a space; a bare key holds only
# letters, digits, "-" and "_" (ctrl-k may be bare, "ctrl-g ctrl-s" not).
#
# An action is one of:
#   - an action name: cursor_left, cursor_right, cursor_start, cursor_end,
#     word_left, word_right, delete_back, delete_forward, delete_word_back,
#     kill_to_end, kill_to_start, clear_query, paste, copy, cut, select_all,
#     select_left, select_right, select_word_left, select_word_right,
#     select_to_start, select_to_end, select_up, select_down, widget_next,
#     widget_prev, activate, autocomplete, open_action_menu, cancel,
#     preview_file, toggle_inspector, activate_row_1 .. activate_row_9,
#     menu_item_1 .. menu_item_9;
#   - "plugin:<name>:<command>": run a command a plugin exposes;
#   - "none": unbind the sequence (disable a default);
#   - a chain "a | b": the first of the listed actions that applies runs.

[bindings]
# --- text cursor ---
# "home" = "cursor_start"
# "end" = "cursor_end"
# "ctrl-left" = "word_left"
# "ctrl-right" = "word_right"

# --- text editing ---
# "ctrl-backspace" = "delete_word_back"
# "ctrl-shift-delete" = "kill_to_end"
# "ctrl-u" = "kill_to_start"
# "ctrl-v" = "paste"
# "ctrl-a" = "select_all"

# --- result list ---
# "ctrl-n" = "select_down"
# "ctrl-p" = "select_up"

# --- activation ---
# "enter" = "activate"
# "escape" = "cancel"
# "ctrl-k" = "open_action_menu"
# The default "tab" is a chain: complete a plugin trigger, else open the
# action menu.
# "tab" = "autocomplete | open_action_menu"

# --- chord examples ---
# "ctrl-g ctrl-q" = "cancel"
# "ctrl-g p" = "paste"

# --- plugin commands ---
# "ctrl-r" = "plugin:currency:refresh"
# "ctrl-g c" = "plugin:currency:refresh"
)toml";

// How a value that is not the wanted kind is named in the error text.
std::string found_text(const toml::node& node) {
  if (const auto* s = node.as_string()) return "string " + toml_edit::Document::render_value(toml_edit::Value(s->get()));
  if (const auto* i = node.as_integer()) return fmt::format("integer `{}`", i->get());
  if (const auto* f = node.as_floating_point())
    return "floating point `" + toml_edit::Document::render_value(toml_edit::Value(f->get())) + "`";
  if (const auto* b = node.as_boolean()) return fmt::format("boolean `{}`", b->get());
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  return "datetime";
}

std::string invalid_type(const toml::node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_text(node), expected);
}

}  // namespace

std::expected<KeymapFile, std::string> KeymapFile::from_toml(std::string_view text) {
  auto parsed = toml_edit::read_table(text);
  if (!parsed) return std::unexpected(parsed.error());
  toml::table root = std::move(*parsed);
  KeymapFile file;
  const toml::node* bindings = root.get("bindings");
  if (bindings == nullptr) return file;
  const toml::table* table = bindings->as_table();
  if (table == nullptr) return std::unexpected(invalid_type(*bindings, "a map"));

  // toml++ keeps keys sorted; the source positions give the file's order.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [key, value] : *table) entries.emplace_back(&key, &value);
  auto position = [](const toml::key* k) {
    const auto& b = k->source().begin;
    return std::tuple(b.line, b.column);
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const auto& a, const auto& b) { return position(a.first) < position(b.first); });
  for (const auto& [key, value] : entries) {
    const auto* s = value->as_string();
    if (s == nullptr) return std::unexpected(invalid_type(*value, "a string"));
    file.bindings.emplace_back(std::string(key->str()), s->get());
  }
  return file;
}

namespace key_files {

std::string_view default_keys_text() { return kDefaultKeys; }

std::string_view keys_template_text() { return kKeysTemplate; }

}  // namespace key_files

}  // namespace tarvell::ui
