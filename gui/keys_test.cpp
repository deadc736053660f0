/*
 * Runs two tables of cases, one through parse_keystroke and back out through text(), the other
 * from synthetic Qt key events through keystroke_from_qt. An empty optional in a row means that no
 * keystroke may come out, and both loops settle that question before they look inside the result.
 */
#include "gui/keys.h"

#include <QKeyEvent>
#include <gtest/gtest.h>

namespace tarvell::gui {
namespace {

// Modifiers come back in one fixed order whatever order they were typed in, so "shift-ctrl-k"
// returns as "ctrl-shift-k". A dash can be the key itself: "cmd--" parses, while "cmd-" ends
// without a key and does not.
TEST(KeysTest, ParsesKeystrokeTexts) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"cmd-k", "cmd-k"},
      {"shift-ctrl-k", "ctrl-shift-k"},
      {"ctrl-alt-shift-cmd-fn-f5", "ctrl-alt-shift-cmd-fn-f5"},
      {"shift-1", "shift-1"},
      {"cmd--", "cmd--"},
      {"-", "-"},
      {"space", "space"},
      {"f24", "f24"},
      {"f25", std::nullopt},
      {"f0", std::nullopt},
      {"ctrl-ctrl-a", std::nullopt},
      {"hyper-a", std::nullopt},
      {"cmd-", std::nullopt},
      {"", std::nullopt},
      {"K", std::nullopt},
      {"enterr", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ks = parse_keystroke(c.in);
    // Presence must agree first, because *c.out below is only valid when the row holds a text.
    ASSERT_EQ(ks.has_value(), c.out.has_value()) << c.in;
    if (ks) {
      EXPECT_EQ(ks->text(), *c.out) << c.in;
    }
  }
}

// Control characters such as "\x0b" and "\r" must leave key_char empty, while a space is kept.
TEST(KeysTest, QtKeysNameTheKeyNotTheCharacter) {
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    const char* text;
    std::optional<std::string> stroke;
    std::optional<std::string> key_char;
  } cases[] = {
      {Qt::Key_Exclam, Qt::ShiftModifier, "!", "shift-1", "!"},
      {Qt::Key_Question, Qt::ShiftModifier, "?", "shift-/", "?"},
      {Qt::Key_A, Qt::ShiftModifier, "A", "shift-a", "A"},
      {Qt::Key_K, Qt::MetaModifier, "k", "cmd-k", "k"},
      {Qt::Key_K, Qt::ControlModifier, "\x0b", "ctrl-k", std::nullopt},
      {Qt::Key_Return, Qt::NoModifier, "\r", "enter", std::nullopt},
      {Qt::Key_Backtab, Qt::ShiftModifier, "", "shift-tab", std::nullopt},
      {Qt::Key_F5, Qt::AltModifier, "", "alt-f5", std::nullopt},
      {Qt::Key_Space, Qt::NoModifier, " ", "space", " "},
      {Qt::Key_Shift, Qt::ShiftModifier, "", std::nullopt, std::nullopt},
      {Qt::Key_Control, Qt::ControlModifier, "", std::nullopt, std::nullopt},
      {Qt::Key_Meta, Qt::MetaModifier, "", std::nullopt, std::nullopt},
      {Qt::Key_AltGr, Qt::NoModifier, "", std::nullopt, std::nullopt},
      {Qt::Key_CapsLock, Qt::NoModifier, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    QKeyEvent ev(QEvent::KeyPress, c.key, c.mods, QString::fromUtf8(c.text));
    auto ks = keystroke_from_qt(ev);
    ASSERT_EQ(ks.has_value(), c.stroke.has_value()) << c.key;
    // Rows for lone modifier keys end here, with nothing left to compare.
    if (!ks) continue;
    EXPECT_EQ(ks->text(), *c.stroke);
    EXPECT_EQ(ks->key_char, c.key_char) << *c.stroke;
  }
}

}  // namespace
}  // namespace tarvell::gui
