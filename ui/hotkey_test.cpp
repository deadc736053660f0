/*
 * Checks parse_hotkey against a table of accepted and refused texts, and through it the key and
 * modifier lookups. Accepted rows compare both the mask and the keysym; refused rows only require
 * an error text that is not empty, so its wording can change freely.
 */
#include "ui/hotkey.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace tarvell::ui {
namespace {

// A new spelling, key name or refusal needs just one more row. The rows are independent of each
// other, so their order does not matter.
TEST(HotkeyParseTest, Table) {
  struct Case {
    const char* text;
    bool ok;
    // mods and keysym are read only when ok is true; refused rows fill them with 0.
    uint8_t mods;
    uint32_t keysym;
  };
  // Short names for the modifier bits keep each row on one line.
  const uint8_t cmd = kModCommand, shift = kModShift, ctrl = kModControl, opt = kModOption;
  const Case cases[] = {
      {"cmd+space", true, cmd, XKB_KEY_space},
      {"CMD+SPACE", true, cmd, XKB_KEY_space},
      {"  cmd + space  ", true, cmd, XKB_KEY_space},
      {"\u00a0cmd\u2003+\tspace\u00a0", true, cmd, XKB_KEY_space},  // Unicode white space
      {"g", true, 0, XKB_KEY_g},
      {"cmd+cmd+command+k", true, cmd, XKB_KEY_k},  // repeats change nothing
      {"super+k", true, cmd, XKB_KEY_k},
      {"meta+k", true, cmd, XKB_KEY_k},
      {"CmdOrCtrl+k", true, cmd, XKB_KEY_k},
      {"CommandOrControl+k", true, cmd, XKB_KEY_k},
      {"cmdorcontrol+k", true, cmd, XKB_KEY_k},
      {"commandorctrl+k", true, cmd, XKB_KEY_k},
      {"option+k", true, opt, XKB_KEY_k},
      {"alt+control+ctrl+shift+k", true, static_cast<uint8_t>(opt | ctrl | shift), XKB_KEY_k},
      {"ctrl+KeyK", true, ctrl, XKB_KEY_k},
      {"ctrl+K", true, ctrl, XKB_KEY_k},  // the key, not the shifted letter
      {"ctrl+Digit1", true, ctrl, XKB_KEY_1},
      {"ctrl+7", true, ctrl, XKB_KEY_7},
      {"ctrl+F1", true, ctrl, XKB_KEY_F1},
      {"ctrl+f24", true, ctrl, XKB_KEY_F24},
      {"ctrl+ArrowUp", true, ctrl, XKB_KEY_Up},
      {"ctrl+Escape", true, ctrl, XKB_KEY_Escape},
      {"ctrl+Numpad0", true, ctrl, XKB_KEY_KP_0},
      {"ctrl+NUM0", true, ctrl, XKB_KEY_KP_0},
      {"ctrl+NumpadAdd", true, ctrl, XKB_KEY_KP_Add},
      {"VolumeUp", true, 0, XKB_KEY_XF86AudioRaiseVolume},
      {"ctrl+MediaPlayPause", true, ctrl, XKB_KEY_XF86AudioPlay},
      {"ctrl+BrowserBack", true, ctrl, XKB_KEY_XF86Back},
      {"ctrl+/", true, ctrl, XKB_KEY_slash},
      {"ctrl+`", true, ctrl, XKB_KEY_grave},
      {"ctrl+Backquote", true, ctrl, XKB_KEY_grave},
      {"cmd+", false, 0, 0},        // empty last piece
      {"+k", false, 0, 0},          // empty first piece
      {"space+cmd", false, 0, 0},   // a modifier after the key
      {"cmd+shift", false, 0, 0},   // no main key
      {"cmd", false, 0, 0},         // a modifier alone is no key
      {"hyper+k", false, 0, 0},     // unknown modifier
      {"cmd+Fn", false, 0, 0},      // a `code` name without an X keysym
      {"cmd+F25", false, 0, 0},
      {"cmd+F0", false, 0, 0},
      {"cmd+!", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    // Adds the row's text to a failure message, as the assertions below are shared by all rows.
    SCOPED_TRACE(c.text);
    auto hk = parse_hotkey(c.text);
    // Must come before the reads below, since error() needs a failed result and -> a successful
    // one. A mismatch ends the whole test, so later rows do not run; the parser's error text is
    // printed if there is one.
    ASSERT_EQ(hk.has_value(), c.ok) << (hk ? "" : hk.error());
    if (!c.ok) {
      EXPECT_FALSE(hk.error().empty());
      continue;
    }
    // These two do not stop the test, so one run can report a wrong mask and a wrong keysym
    // together, and then go on to the next row.
    EXPECT_EQ(hk->modifiers, c.mods);
    EXPECT_EQ(hk->keysym, c.keysym);
  }
}

}  // namespace
}  // namespace tarvell::ui
