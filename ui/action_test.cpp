/*
 * Tables of inputs and expected results pin how action names are parsed and how key sequences are
 * normalised, taken apart and shown. Parsed names are compared as whole Action values, so the
 * defaulted equality over kind, number, chain and plugin text decides those tests, and one part of
 * them checks that equality itself. Key sequences are compared as plain strings, and a stroke
 * built from a live press has to come out in the form that normalisation produces. The tests share
 * no state and need neither a window nor a running application.
 */
#include "ui/action.h"

#include "gui/keys.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvell::ui {
namespace {

using Kind = Action::Kind;

// Comparing with Action::simple also proves that a fixed name leaves the payload at its defaults:
// number 0, an empty chain and empty plugin strings.
TEST(ActionFromName, FixedNamesMapToTheirKindsInOrder) {
  const std::vector<std::pair<std::string, Kind>> cases = {
      {"cursor_left", Kind::CursorLeft},       {"cursor_right", Kind::CursorRight},
      {"cursor_start", Kind::CursorStart},     {"cursor_end", Kind::CursorEnd},
      {"word_left", Kind::WordLeft},           {"word_right", Kind::WordRight},
      {"delete_back", Kind::DeleteBack},       {"delete_forward", Kind::DeleteForward},
      {"delete_word_back", Kind::DeleteWordBack}, {"kill_to_end", Kind::KillToEnd},
      {"kill_to_start", Kind::KillToStart},    {"clear_query", Kind::ClearQuery},
      {"paste", Kind::Paste},                  {"select_all", Kind::SelectAll},
      {"select_left", Kind::SelectLeft},       {"select_right", Kind::SelectRight},
      {"select_word_left", Kind::SelectWordLeft}, {"select_word_right", Kind::SelectWordRight},
      {"select_to_start", Kind::SelectToStart}, {"select_to_end", Kind::SelectToEnd},
      {"cut", Kind::Cut},                      {"copy", Kind::Copy},
      {"select_up", Kind::SelectUp},           {"select_down", Kind::SelectDown},
      {"widget_next", Kind::WidgetNext},       {"widget_prev", Kind::WidgetPrev},
      {"activate", Kind::Activate},            {"open_action_menu", Kind::OpenActionMenu},
      {"cancel", Kind::Cancel},                {"autocomplete", Kind::Autocomplete},
      {"preview_file", Kind::PreviewFile},     {"toggle_inspector", Kind::ToggleInspector},
  };
  // Of the 36 kinds, ActivateRow, MenuItem, Chain and Plugin need a payload, which leaves 32 with
  // a fixed name. A new kind without a payload needs a row above and a higher count here.
  ASSERT_EQ(cases.size(), 32u);
  for (const auto& [name, kind] : cases) {
    auto a = Action::from_name(name);
    // Stops the test before the next line dereferences an empty optional.
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(*a, Action::simple(kind)) << name;
  }
  // The text-editing kinds come first, in the query field's order.
  EXPECT_EQ(static_cast<int>(Kind::Copy), 21);
  // Values count from 0: the editing kinds take 0 to 21, the next ten kinds 22 to 31, so Chain is
  // 32. A kind inserted earlier in the enum shifts this number.
  EXPECT_EQ(static_cast<int>(Kind::Chain), 32);
  EXPECT_EQ(static_cast<int>(Kind::Plugin), 35);
}

// The number must follow the last underscore directly: decimal digits, at most one leading plus,
// and a value of at least 1. Spaces, a minus sign or trailing letters make the whole name unknown.
TEST(ActionFromName, NumberedActions) {
  struct Case {
    std::string name;
    std::optional<Action> want;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value and is accepted. The row ending in
  // 616 is one more and must be refused, not wrapped round to 0.
  const std::vector<Case> cases = {
      {"activate_row_12", Action::activate_row(12)},
      {"activate_row_+3", Action::activate_row(3)},
      {"activate_row_1", Action::activate_row(1)},
      {"activate_row_18446744073709551615", Action::activate_row(18446744073709551615ull)},
      {"menu_item_9", Action::menu_item(9)},
      {"menu_item_42", Action::menu_item(42)},
      {"activate_row_0", std::nullopt},
      {"menu_item_0", std::nullopt},
      {"activate_row_-3", std::nullopt},
      {"activate_row_", std::nullopt},
      {"activate_row_3 ", std::nullopt},
      {"activate_row_ 3", std::nullopt},
      {"activate_row_+", std::nullopt},
      {"activate_row_++3", std::nullopt},
      {"activate_row_18446744073709551616", std::nullopt},
      {"activate_row_3x", std::nullopt},
      {"menu_item_", std::nullopt},
      {" activate", std::nullopt},
      {"Activate", std::nullopt},
      {"activate ", std::nullopt},
      {"", std::nullopt},
      {"none", std::nullopt},
  };
  // Two optionals are equal when both are empty or both hold equal actions, so this one check
  // serves the accepted and the refused rows.
  for (const auto& c : cases) EXPECT_EQ(Action::from_name(c.name), c.want) << "'" << c.name << "'";
}

// The plugin name ends at the first colon after the prefix and the rest is the command, so
// "plugin:x:a:b" gives "x" and "a:b". Neither part may be empty.
TEST(ActionFromName, PluginActions) {
  EXPECT_EQ(Action::from_name("plugin:currency:refresh"), Action::plugin_command("currency", "refresh"));
  EXPECT_EQ(Action::from_name("plugin:x:a:b"), Action::plugin_command("x", "a:b"));
  EXPECT_EQ(Action::from_name("plugin:x"), std::nullopt);
  EXPECT_EQ(Action::from_name("plugin::c"), std::nullopt);
  EXPECT_EQ(Action::from_name("plugin:x:"), std::nullopt);
  EXPECT_EQ(Action::from_name("plugin:"), std::nullopt);
  // Payloads take part in equality.
  EXPECT_NE(Action::plugin_command("x", "a"), Action::plugin_command("x", "b"));
  EXPECT_NE(Action::activate_row(1), Action::activate_row(2));
  // The same number under another kind is still another action.
  EXPECT_NE(Action::activate_row(1), Action::menu_item(1));
}

// A bar splits the text first; then each part is trimmed and parsed by itself, and one bad part
// refuses the whole chain. Trimming belongs to chains alone: " activate" without a bar is refused
// in the table above.
TEST(ActionFromName, Chains) {
  EXPECT_EQ(Action::from_name("autocomplete | open_action_menu"),
            Action::make_chain({Action::simple(Kind::Autocomplete), Action::simple(Kind::OpenActionMenu)}));
  EXPECT_EQ(Action::from_name("  cancel|activate  "),
            Action::make_chain({Action::simple(Kind::Cancel), Action::simple(Kind::Activate)}));
  // The bar ends the plugin command, which is "a" here and not "a|copy".
  EXPECT_EQ(Action::from_name("plugin:x:a|copy"),
            Action::make_chain({Action::plugin_command("x", "a"), Action::simple(Kind::Copy)}));
  EXPECT_EQ(Action::from_name("plugin:x:a|b"), std::nullopt);  // b is no action
  // Three parts give one flat chain of three, not pairs nested in each other.
  EXPECT_EQ(Action::from_name("cut | copy | paste")->chain.size(), 3u);
  // Unicode white space around a part is trimmed too.
  EXPECT_EQ(Action::from_name("cut\u3000|\u00a0copy"),
            Action::make_chain({Action::simple(Kind::Cut), Action::simple(Kind::Copy)}));
  EXPECT_EQ(Action::from_name("autocomplete |"), std::nullopt);
  EXPECT_EQ(Action::from_name("a || b"), std::nullopt);
  // Real action names on both sides show that the empty middle part alone refuses the chain; in
  // the row before, "a" and "b" are unknown as well.
  EXPECT_EQ(Action::from_name("cut || copy"), std::nullopt);
  EXPECT_EQ(Action::from_name("|"), std::nullopt);
  EXPECT_EQ(Action::from_name("cut | Copy"), std::nullopt);
  // The order of a chain matters.
  EXPECT_NE(Action::from_name("cut | copy"), Action::from_name("copy | cut"));
}

// Known modifiers are sorted and lose their repeats, while unknown words follow them and keep
// theirs: "hyper-hyper-a" stays as it is. Matching is case-sensitive, so "Ctrl" counts as unknown.
// A dash at the end can be the key itself, as in "shift-ctrl--", and empty pieces between dashes
// vanish, as in "ctrl--a".
TEST(ActionNormalize, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shift-cmd-a", "shift-cmd-a"},
      {"cmd-shift-a", "shift-cmd-a"},
      {"ctrl-ctrl-a", "ctrl-a"},
      {"hyper-ctrl-a", "ctrl-hyper-a"},
      {"hyper-hyper-a", "hyper-hyper-a"},
      {"fn-cmd-shift-alt-ctrl-x", "ctrl-alt-shift-cmd-fn-x"},
      {"ctrl--", "ctrl--"},
      {"shift-ctrl--", "ctrl-shift--"},
      {"cmd-shift--", "shift-cmd--"},
      {"--", "-"},
      {"-", "-"},
      {"ctrl-", "ctrl-"},
      {"-x", "x"},
      {"ctrl--a", "ctrl-a"},
      {"Ctrl-a", "Ctrl-a"},
      {"enter", "enter"},
      {"  cmd-k   cmd-t  ", "cmd-k cmd-t"},
      {"cmd-k\tcmd-t", "cmd-k cmd-t"},
      {"cmd-k\u2003shift-ctrl-t", "cmd-k ctrl-shift-t"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(action::normalize_sequence(in), want) << "'" << in << "'";
  EXPECT_EQ(action::normalize_mods(""), "");
  EXPECT_EQ(action::normalize_mods("--"), "");
  // alt and cmd move to the front in the fixed order, then x and y keep the order written. The
  // closing dash lets a key be appended directly.
  EXPECT_EQ(action::normalize_mods("x-cmd-y-alt"), "alt-cmd-x-y-");
  // Normalising twice changes nothing.
  for (const auto& [in, want] : cases) EXPECT_EQ(action::normalize_sequence(want), want) << want;
}

TEST(ActionCanonical, ModifiersInFixedOrderThenKey) {
  gui::Keystroke k;
  k.key = "1";
  k.mods.shift = true;
  EXPECT_EQ(action::canonical(k), "shift-1");
  k.key = "left";
  k.mods = gui::Modifiers{true, true, true, true, true};
  EXPECT_EQ(action::canonical(k), "ctrl-alt-shift-cmd-fn-left");
  // Clears the five modifiers set above, so that only the one set next is held.
  k.mods = gui::Modifiers{};
  // The platform modifier is spelled "cmd-" in a stroke.
  k.mods.platform = true;
  k.key = "k";
  k.key_char = "k";
  EXPECT_EQ(action::canonical(k), "cmd-k");
  // A canonical stroke is already normalised.
  k.mods = gui::Modifiers{true, false, true, true, false};
  EXPECT_EQ(action::normalize_sequence(action::canonical(k)), action::canonical(k));
}

TEST(ActionHints, ModifierSetKeyAndPrettyForm) {
  EXPECT_EQ(action::modifier_set_of("cmd-1"), (action::ModifierSet{false, false, false, true}));
  EXPECT_EQ(action::modifier_set_of("ctrl-alt-shift-cmd-x"), (action::ModifierSet{true, true, true, true}));
  // Only the first stroke counts.
  EXPECT_EQ(action::modifier_set_of("ctrl-x cmd-s"), (action::ModifierSet{true, false, false, false}));
  EXPECT_EQ(action::modifier_set_of("enter"), action::ModifierSet{});

  EXPECT_EQ(action::key_of("cmd-1"), "1");
  EXPECT_EQ(action::key_of("ctrl-x ctrl-s"), "s");
  // The modifiers need not be in normal order to be stripped.
  EXPECT_EQ(action::key_of("fn-shift-ctrl-f5"), "f5");
  // An unknown modifier is not stripped, so it stays part of the key.
  EXPECT_EQ(action::key_of("hyper-a"), "hyper-a");
  EXPECT_EQ(action::key_of("cmd--"), "-");
  EXPECT_EQ(action::key_of("tab"), "tab");

}

// What the user reads: Linux key names, never a macOS glyph.
TEST(ActionText, PrettySequenceUsesLinuxKeyNames) {
  struct Case {
    const char* sequence;
    const char* shown;
  };
  // A stroke is shown as written when it has an unknown modifier, even beside a known one:
  // "hyper-cmd-a" does not become "hyper-Super+A". "ctrl-" has no key and is left alone too, while
  // in "ctrl--" the second dash is the key. The \xc3\xa9 bytes are one UTF-8 letter, which keeps
  // its case.
  const Case cases[] = {
      {"ctrl-k", "Ctrl+K"},
      {"cmd-space", "Super+Space"},
      {"shift-cmd-left", "Shift+Super+Left"},
      {"alt-shift-left", "Alt+Shift+Left"},
      {"ctrl-x ctrl-s", "Ctrl+X Ctrl+S"},
      {"ctrl-1", "Ctrl+1"},
      {"ctrl--", "Ctrl+-"},
      {"ctrl-,", "Ctrl+,"},
      {"-", "-"},
      {"ctrl-", "ctrl-"},
      {"fn-f1", "Fn+F1"},
      {"ctrl-f12", "Ctrl+F12"},
      {"escape", "Esc"},
      {"ctrl-backspace", "Ctrl+Backspace"},
      {"shift-insert", "Shift+Insert"},
      {"enter", "Enter"},
      {"hyper-cmd-a", "hyper-cmd-a"},  // an unknown modifier stays as written
      {"ctrl-\xc3\xa9", "Ctrl+\xc3\xa9"},  // a key of another layout
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence);
    EXPECT_EQ(action::pretty_sequence(c.sequence), c.shown);
  }
}

}  // namespace
}  // namespace tarvell::ui
