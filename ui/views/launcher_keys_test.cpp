// The launcher's keys on real key events: strokes and chords through the
// keymap, the menu's keys, Escape's layers, Tab completion, the shortcut
// capture with a real plugin, row hints on the manual clock and the widget
// focus; and the widget counting that the focus shares with the renderer.
#include "ui/views/launcher_actions_fixture.h"

#include "base/log.h"
#include "ui/views/result_item.h"

#include <limits>

namespace tarvell::ui::views {
namespace {

using namespace testing;
namespace w = domain::widget;

// Drives an open launcher with key events and checks the view's state after each one. Small Lua
// plugins or fixed file rows supply the results, the fixture's helpers press keys and let queries
// settle, and the assertions read the selection, menu, text and window. Steps within a test build
// on each other, so their order matters. Two plain tests need no launcher: one checks the shortcut
// text, the other draws a row and compares its element ids with the counted widgets.
constexpr const char* kCompleter = R"lua(
tarvell.query = function(text)
  return { { id = "s", widget = { __kind = "label", text = "settings" },
             actions = { { label = "Settings", query = "settings " } } } }
end
)lua";

// The callback stores the text it receives under "shortcut", which is how the test can see what
// the plugin was sent.
constexpr const char* kCapture = R"lua(
tarvell.query = function(text)
  return { { id = "c", widget = { __kind = "label", text = "shortcut" },
             actions = { { label = "Record", capture_shortcut = function(s) tarvell.store.set_raw("shortcut", s) end } } } }
end
)lua";

// Three buttons side by side give the focus numbers 1 to 3; their callbacks do nothing.
constexpr const char* kThreeButtons = R"lua(
local function button(n) return { __kind = "button", label = "b" .. n, on_click = function() end } end
tarvell.query = function(text)
  return { { id = "w", widget = { __kind = "row", children = { button(1), button(2), button(3) } } } }
end
)lua";

// Layers the extra bindings over the defaults, so a test states only what differs and every
// default key not shadowed still works.
Keymap with(KeymapFile::Bindings extra) {
  Keymap k = Keymap::default_keymap();
  k.layer(extra);
  return k;
}

class LauncherKeysTest : public ActionsTest {
 protected:
  // Files that exist, so opening them succeeds.
  std::vector<fs::path> files(int n) {
    std::vector<fs::path> out;
    std::vector<domain::RankedResult> rows;
    for (int i = 0; i < n; ++i) {
      out.push_back(base_ / ("f" + std::to_string(i) + ".txt"));
      std::ofstream(out.back()) << "x";
      // Scores fall by 0.1 from 0.9 (0.9, 0.8, 0.7), so the rows are ranked in the order of the
      // returned paths and row 0 is the first path.
      rows.push_back(file_row(out.back(), 0.9f - 0.1f * i));
    }
    fixed->set(rows);
    return out;
  }
};

TEST_F(LauncherKeysTest, DefaultKeysMoveTypeAndRunMenuItems) {
  auto paths = files(2);
  open();
  ASSERT_EQ(v().rows.size(), 2u);

  press(Qt::Key_Down);
  EXPECT_EQ(v().selected, 1u) << "down moves the selection";
  EXPECT_EQ(text(), "") << "and is consumed";

  type('x');
  EXPECT_EQ(text(), "x") << "x is not bound and types";
  settle();
  type('1');
  EXPECT_EQ(text(), "x1") << "with the menu closed a digit types";
  settle();

  // The number 3 is past the two rows, so nothing is activated, yet the stroke is bound and
  // consumed: no 3 reaches the text.
  press(Qt::Key_3, Qt::ControlModifier, "3");
  h.app.run_until_idle();
  EXPECT_FALSE(v().handing_off) << "ctrl-3 with two rows does nothing";
  EXPECT_TRUE(window->visible());
  EXPECT_EQ(text(), "x1");

  press(Qt::Key_K, Qt::ControlModifier, "k");
  ASSERT_TRUE(v().menu.has_value()) << "ctrl-k opens the menu";
  // The same key typed a digit above. Now the menu is open, so it resolves to menu item 1, which
  // is index 0.
  type('1');
  EXPECT_FALSE(v().menu.has_value());
  // With the menu open the digit runs its item instead of typing. The item's
  // open may already have come back and dismissed the window, which clears
  // the query.
  EXPECT_TRUE(text() == "x1" || text().empty()) << text();
  ASSERT_TRUE(wait([&] { return !window->visible(); })) << "item 1 opened the file and dismissed";
  ASSERT_TRUE(wait([&] { return open_calls().size() == 1; })) << "the open program ran";
  // The recorded call is the path followed by one space.
  EXPECT_EQ(open_calls()[0], paths[0].string() + " ");
}

TEST_F(LauncherKeysTest, ChordsWaitAbandonAndShadowSingleStrokes) {
  files(3);
  // Each added chord starts with a stroke that has a default meaning of its own, ctrl-x for cut
  // and ctrl-k for the menu, so the test also shows that the chord wins.
  open(true, with({{"ctrl-x ctrl-s", "select_down"}, {"ctrl-k ctrl-t", "select_up"}}));
  query("ab");
  struct Step {
    const char* what;
    int key;
    Qt::KeyboardModifiers mods;
    std::vector<std::string> prefix;
    std::size_t selected;
  };
  // Each step starts from the state the last one left. The selection goes 0, 1, 1, 1, 1, 2, 2, 1:
  // it changes only when a chord completes or when down abandons one.
  const std::vector<Step> steps = {
      {"ctrl-x waits for the rest of the chord", Qt::Key_X, Qt::ControlModifier, {"ctrl-x"}, 0},
      {"ctrl-s completes it", Qt::Key_S, Qt::ControlModifier, {}, 1},
      {"ctrl-x again", Qt::Key_X, Qt::ControlModifier, {"ctrl-x"}, 1},
      {"escape abandons only the chord", Qt::Key_Escape, {}, {}, 1},
      {"ctrl-x again", Qt::Key_X, Qt::ControlModifier, {"ctrl-x"}, 1},
      {"down abandons it and moves the selection", Qt::Key_Down, {}, {}, 2},
      {"ctrl-k starts a chord instead of opening the menu", Qt::Key_K, Qt::ControlModifier, {"ctrl-k"}, 2},
      {"ctrl-t completes that one", Qt::Key_T, Qt::ControlModifier, {}, 1},
  };
  // Menu, text and window are checked after every step, because a stroke leaking out of a chord
  // would cut, clear or close something.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    press(s.key, s.mods);
    EXPECT_EQ(v().chord_prefix, s.prefix);
    EXPECT_EQ(v().selected, s.selected);
    EXPECT_FALSE(v().menu.has_value());
    EXPECT_EQ(text(), "ab") << "nothing typed, nothing cleared";
    EXPECT_TRUE(window->visible());
  }
}

TEST_F(LauncherKeysTest, AnOpenMenuSwallowsTypingAndEscapeClosesOnlyIt) {
  files(1);
  open();
  query("ab");
  press(Qt::Key_Tab);  // nothing to complete: the chain opens the menu
  ASSERT_TRUE(v().menu.has_value());
  EXPECT_EQ(v().menu->items.size(), 3u);
  // The letter is unbound and swallowed by the menu; backspace is bound to a text action, which
  // the menu ignores. Both ways must leave the query alone.
  type('a');
  press(Qt::Key_Backspace);
  EXPECT_EQ(text(), "ab");
  // Three presses on three items: the selection goes 0, 1, 2 and then stays at 2.
  press(Qt::Key_Down);
  press(Qt::Key_Down);
  press(Qt::Key_Down);
  EXPECT_EQ(v().menu->selected, 2u) << "the selection stops at the last item";
  EXPECT_EQ(v().selected, 0u) << "the rows keep theirs";
  type('4');
  EXPECT_TRUE(v().menu.has_value()) << "menu_item_4 on a three-item menu does nothing";
  press(Qt::Key_Escape);
  EXPECT_FALSE(v().menu.has_value());
  EXPECT_EQ(text(), "ab");
  EXPECT_TRUE(window->visible());
  // The first Tab opens the menu through the chain. The second meets the same chain with the menu
  // open, which closes it.
  press(Qt::Key_Tab);
  press(Qt::Key_Tab);
  EXPECT_FALSE(v().menu.has_value()) << "tab closes the menu it opened";
}

TEST_F(LauncherKeysTest, EscapeLayersEndWithTheQuitOfALauncherThatIsNotResident) {
  write_plugin("w", kThreeButtons);
  bool quit = false;
  // The handler reports itself finished at once, so it only records the quit and does not hold it
  // up.
  h.app.on_quit([&] {
    quit = true;
    return gui::Completion::ready();
  });
  // Not resident: dismissing this launcher ends the application, which makes the last layer
  // observable.
  open(false);
  query("abc");
  ASSERT_FALSE(rows_of("w").empty());
  select(index_of_plugin("w"));
  // From the field, widget_next focuses button 1. This sets up the first layer that Escape
  // removes.
  press(Qt::Key_Right, Qt::AltModifier);
  ASSERT_EQ(v().widget_focus, std::optional<unsigned>(1));
  // Selecting all leaves the widget focus in place, so a selection now lies beneath it as the
  // second layer.
  press(Qt::Key_A, Qt::ControlModifier);  // select all

  press(Qt::Key_Escape);
  EXPECT_FALSE(v().widget_focus) << "first the widget focus";
  EXPECT_EQ(text(), "abc");
  press(Qt::Key_Escape);
  EXPECT_EQ(text(), "abc") << "then the selection";
  EXPECT_FALSE(v().input.read().state.selection_anchor);
  press(Qt::Key_Escape);
  EXPECT_EQ(text(), "") << "then the text";
  EXPECT_FALSE(quit);
  settle();
  press(Qt::Key_Escape);
  // The quit is checked only after the application's pending work has run.
  h.app.run_until_idle();
  EXPECT_TRUE(quit) << "last the window goes, and with it the application";
}

TEST_F(LauncherKeysTest, TabCompletesAndThenOpensTheMenu) {
  write_plugin("sett", kCompleter);
  open();
  query("sett");
  ASSERT_FALSE(rows_of("sett").empty());
  // The row completes to "settings ", which differs from "sett", so Tab dispatches it and the
  // chain stops before the menu.
  press(Qt::Key_Tab);
  EXPECT_EQ(text(), "settings ");
  EXPECT_EQ(v().nav_depth, 1);
  EXPECT_FALSE(v().menu.has_value());
  // The new text has to be queried first, so that the second Tab finds the plugin's row again, now
  // offering the text already in the field.
  settle();
  ASSERT_FALSE(rows_of("sett").empty());
  press(Qt::Key_Tab);
  EXPECT_TRUE(v().menu.has_value()) << "a completion to the same text is nothing left to complete";
  EXPECT_EQ(text(), "settings ");
}

TEST_F(LauncherKeysTest, ShortcutCaptureCancelsOrSendsTheShortcutText) {
  write_plugin("cap", kCapture);
  open();
  query("x");
  select(index_of_plugin("cap"));
  // The row's primary action asks for a shortcut, so activating it leaves a capture pending
  // instead of closing the window.
  press(Qt::Key_Return);
  ASSERT_TRUE(v().pending_capture.has_value());
  // The capture takes this Escape for itself. If it went on to the cancel layers, the query would
  // be cleared.
  press(Qt::Key_Escape);
  EXPECT_FALSE(v().pending_capture.has_value()) << "escape cancels";
  EXPECT_EQ(text(), "x");
  EXPECT_TRUE(window->visible());

  press(Qt::Key_Return);
  ASSERT_TRUE(v().pending_capture.has_value());
  // Read just before the shortcut is pressed, so the difference of one below belongs to that press
  // alone.
  auto gen = v().generation;
  // Meta is the platform modifier, written "cmd", and shift comes before it in the text. The event
  // carries an upper-case K, but the key name stays lower-case.
  press(Qt::Key_K, Qt::MetaModifier | Qt::ShiftModifier, "K");
  EXPECT_FALSE(v().pending_capture.has_value());
  EXPECT_EQ(v().generation, gen + 1) << "and re-queries";
  EXPECT_EQ(text(), "x") << "the shortcut types nothing";
  // The plugin's write may land after the key press returns, so the store is polled.
  EXPECT_TRUE(plugins::testing::eventually([&] { return store("cap", "shortcut") == "shift+cmd+k"; }))
      << store("cap", "shortcut");
}

// The keys of Linux text fields, on real key events: each step's text, what
// the clipboard then holds, and whether the action menu is open.
TEST_F(LauncherKeysTest, LinuxTextKeysEditTheFieldAndCtrlKOpensTheMenu) {
  files(1);
  open();
  query("ab");
  h.clipboard->write_text("cd");
  struct Step {
    const char* what;
    int key;
    Qt::KeyboardModifiers mods;
    std::string text;
    std::string clipboard;
    bool selected_all;
  };
  // The steps form one editing session. Ctrl-left puts the cursor at 0, so the second paste goes
  // in front and leaves the cursor at 4 in "abcdabcd"; deleting a word back then removes the
  // pasted half and "abcd" remains.
  const std::vector<Step> steps = {
      {"ctrl-v pastes", Qt::Key_V, Qt::ControlModifier, "abcd", "cd", false},
      {"ctrl-a selects all", Qt::Key_A, Qt::ControlModifier, "abcd", "cd", true},
      {"ctrl-c copies the selection", Qt::Key_C, Qt::ControlModifier, "abcd", "abcd", true},
      {"ctrl-left moves a word", Qt::Key_Left, Qt::ControlModifier, "abcd", "abcd", false},
      {"shift-insert pastes too", Qt::Key_Insert, Qt::ShiftModifier, "abcdabcd", "abcd", false},
      {"ctrl-backspace deletes a word back", Qt::Key_Backspace, Qt::ControlModifier, "abcd", "abcd", false},
      {"ctrl-a, then", Qt::Key_A, Qt::ControlModifier, "abcd", "abcd", true},
      {"ctrl-x cuts", Qt::Key_X, Qt::ControlModifier, "", "abcd", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    press(s.key, s.mods);
    EXPECT_EQ(text(), s.text);
    EXPECT_EQ(h.clipboard->read_text().value_or(""), s.clipboard);
    const auto& state = v().input.read().state;
    // The anchor may lie on either side of the cursor, so the smaller must be 0 and the larger the
    // text's length. Testing has_selection first keeps the anchor from being read when there is
    // none.
    EXPECT_EQ(state.has_selection() && std::min(*state.selection_anchor, state.cursor) == 0 &&
                  std::max(*state.selection_anchor, state.cursor) == text().size(),
              s.selected_all);
    EXPECT_FALSE(v().menu.has_value());
  }
  settle();
  press(Qt::Key_K, Qt::ControlModifier, "k");
  EXPECT_TRUE(v().menu.has_value()) << "ctrl-k opens the action menu";
  EXPECT_EQ(text(), "") << "and types nothing";
}

TEST(LauncherShortcutText, PartOrderWithTheKeyLast) {
  struct Case {
    gui::Modifiers mods;
    std::string key, want;
  };
  // The cases cover a partial set, every modifier at once and none. The second sets function as
  // well, which must not appear in the text; the third must have no stray plus sign.
  const std::vector<Case> cases = {
      {{.shift = true, .platform = true}, "k", "shift+cmd+k"},
      {{.control = true, .alt = true, .shift = true, .platform = true, .function = true}, "f5",
       "ctrl+alt+shift+cmd+f5"},
      {{}, "space", "space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(launcher::shortcut_text(gui::Keystroke{c.mods, c.key, std::nullopt}), c.want);
  }
}

TEST_F(LauncherKeysTest, RowHintsFollowTheActivationModifiers) {
  // Rows that keep the window on activation and do nothing else.
  std::vector<domain::RankedResult> quiet;
  for (const char* id : {"one", "two"}) {
    domain::PluginRow p;
    p.plugin = "p";
    p.id = id;
    p.ranked = true;
    p.keep_open = true;
    quiet.push_back({p, 0.5f});
  }
  fixed->set(quiet);
  // A hold of 0 takes the path without a timer, so the hints can be checked straight after the key
  // event.
  theme.row_hint_hold_ms = 0;
  open();
  hold(Qt::ControlModifier);
  EXPECT_TRUE(v().row_hints_shown) << "a hold time of 0 shows them at once";
  // Ctrl is still down, but the held set no longer equals the shortcut's modifiers, which ends the
  // hold and clears both flags.
  hold(Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_FALSE(v().row_hints_shown) << "another modifier as well hides them";
  EXPECT_FALSE(v().row_hints_held);
  hold({});

  theme.row_hint_hold_ms = 300;
  // The view was handed its own copy of the theme, so changing the fixture's theme reaches it only
  // through a reload.
  with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    lv.apply_reload(HotReload{HotReload::Theme{std::make_shared<const Theme>(theme)}}, *window, cx);
  });
  hold(Qt::ControlModifier);
  EXPECT_TRUE(v().row_hints_held);
  EXPECT_FALSE(v().row_hints_shown);
  // The two steps sit on either side of the limit: 299 ms is one short, and 1 ms more makes the
  // full 300.
  h.clock->advance(299ms);
  h.app.run_until_idle();
  EXPECT_FALSE(v().row_hints_shown);
  h.clock->advance(1ms);
  h.app.run_until_idle();
  EXPECT_TRUE(v().row_hints_shown) << "after the hold time";
  press(Qt::Key_Down, Qt::ControlModifier);
  EXPECT_FALSE(v().row_hints_shown) << "a key that is no row shortcut dismisses them";
  // Dismissing also ended the hold, so the modifier must be released and pressed again to start a
  // new one.
  hold({});
  hold(Qt::ControlModifier);
  // The clock has not moved since the new hold began, so only the held flag can show that the row
  // shortcut left the hints alone.
  press(Qt::Key_2, Qt::ControlModifier, "2");
  EXPECT_EQ(v().selected, 1u) << "the row shortcut ran";
  EXPECT_TRUE(v().row_hints_held) << "and kept the hints";
}

// A theme may ask for any hold a theme file holds: one too long for the
// clock keeps the hints hidden for good, and the hold is still a hold.
TEST_F(LauncherKeysTest, RowHintHoldsTooLongForTheClockNeverShowTheHints) {
  domain::PluginRow p;
  p.plugin = "p";
  p.id = "one";
  p.ranked = true;
  p.keep_open = true;
  fixed->set({{p, 0.5f}});
  open();
  // From 2^53 ms, about 285,000 years, up to the largest unsigned value. If the conversion wrapped
  // round, the largest would become -1 and the hints would appear early.
  for (std::uint64_t ms : {std::uint64_t{1} << 53, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                           std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(ms);
    theme.row_hint_hold_ms = ms;
    with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
      lv.apply_reload(HotReload{HotReload::Theme{std::make_shared<const Theme>(theme)}}, *window, cx);
    });
    hold(Qt::ControlModifier);
    EXPECT_TRUE(v().row_hints_held);
    // A wrapped or shortened hold would run out within this year and show the hints.
    h.clock->advance(std::chrono::hours(24 * 365));
    h.app.run_until_idle();
    EXPECT_FALSE(v().row_hints_shown) << "a year on";
    // Without the release the next round would find a hold already in progress and never read its
    // new hold time.
    hold({});
    EXPECT_FALSE(v().row_hints_held);
  }
}

TEST_F(LauncherKeysTest, WidgetFocusStepsThroughTheButtonsAndBackToTheField) {
  write_plugin("w", kThreeButtons);
  open();
  query("x");
  select(index_of_plugin("w"));
  press(Qt::Key_Left, Qt::AltModifier);
  EXPECT_EQ(v().widget_focus, std::optional<unsigned>(3)) << "widget_prev from the field focuses the last";
  press(Qt::Key_Right, Qt::AltModifier);
  EXPECT_FALSE(v().widget_focus) << "widget_next from the last returns to the field";
  // The focus is back in the field, so two steps forward give 1 and then 2; the two steps back
  // below give 1 and then the field.
  press(Qt::Key_Right, Qt::AltModifier);
  press(Qt::Key_Right, Qt::AltModifier);
  EXPECT_EQ(v().widget_focus, std::optional<unsigned>(2));
  press(Qt::Key_Left, Qt::AltModifier);
  press(Qt::Key_Left, Qt::AltModifier);
  EXPECT_FALSE(v().widget_focus) << "widget_prev from the first returns to the field";
}

TEST_F(LauncherKeysTest, InspectorKeyLogsThatThereIsNone) {
  open();
  // Must exist before the key press, or the message would not be captured.
  log::Capture logs;
  press(Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(logs.find("this build has no inspector").size(), 1u);
}

// The focus numbering must be the renderer's: each interactive element's id
// carries its number.
TEST(LauncherWidgetCounting, MatchesTheRenderersNumbering) {
  auto button = [](std::string name) { return domain::PluginWidget(w::Button{name, name + "-cb", false}); };
  domain::PluginRow row;
  row.plugin = "p";
  row.id = "r";
  // The expected numbers are a 1, t 2, b 3 and c 4: buttons and toggles share one sequence across
  // the nested row, while the label and the table take no number.
  row.widget = w::Column{{button("a"),
                          w::Row{{w::Label{.text = "l"}, w::Toggle{"t", "t-cb", true}, button("b")}, false},
                          w::Table{{"h"}, {{"cell"}}},
                          button("c")}};
  ASSERT_EQ(launcher::interactive_count(row.widget), 4u);
  EXPECT_EQ(launcher::interactive_count(w::Label{.text = "x"}), 0u);
  EXPECT_FALSE(launcher::nth_interactive(row.widget, 0));
  // One past the last number, the upper counterpart of the 0 above.
  EXPECT_FALSE(launcher::nth_interactive(row.widget, 5));

  gui::testing::Harness h;
  Theme theme = Theme::dark();
  PathCache paths;
  MarkdownCache md;
  MotionFrame motion;
  ImageCache images(h.app.images());
  ViewContext view_cx;
  IconMap icons;
  Lent lent{paths, md, motion, images, view_cx};
  result_item::Inputs in;
  in.row = std::make_shared<const domain::RankedResult>(domain::RankedResult{row, 0.5f});
  in.theme = std::make_shared<const Theme>(theme);
  auto win = h.headless({600, 400}, [&](gui::Window&) {
    return gui::div().id("root").child(result_item::render(in, icons, lent));
  });
  // Drawn once before any element's bounds are asked for.
  win->draw_image();
  const std::string key = result_item::row_key(row);
  std::vector<std::string> counted;
  for (std::size_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    auto e = launcher::nth_interactive(row.widget, n);
    ASSERT_TRUE(e);
    counted.push_back(std::visit([](const auto& x) { return x.label; }, *e));
    // The prefix depends on the kind but the number does not start again for each kind, so the
    // toggle's id ends in 2, not 1.
    std::string id = std::string(std::holds_alternative<w::Toggle>(*e) ? "pw-toggle-" : "pw-btn-") + key + "-" +
                     std::to_string(n);
    EXPECT_TRUE(win->bounds_of({gui::ElementId("root"), gui::ElementId(id)}).has_value()) << id;
  }
  // The ids alone could agree while the counting picked another widget of the same kind; the
  // labels in order rule that out.
  EXPECT_EQ(counted, (std::vector<std::string>{"a", "t", "b", "c"}));
}

}  // namespace
}  // namespace tarvell::ui::views
