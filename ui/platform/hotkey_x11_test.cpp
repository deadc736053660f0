// The summon hotkey against a real X server: grabs on the root window,
// presses through XTEST.
#include "base/log.h"
#include "ui/platform/hotkey_x11.h"
#include "ui/platform/x11_test_support.h"
#include "ui/tarvell.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <atomic>
#include <cstdlib>

namespace tarvell::ui {
namespace {

using namespace x11_test;

// NumLock's modifier (Mod2 here) in the server's current state.
bool numlock_on() {
  auto* r = xcb_query_pointer_reply(conn(), xcb_query_pointer(conn(), root()), nullptr);
  bool on = r && (r->mask & XCB_MOD_MASK_2);
  free(r);
  return on;
}

class RegistrarTest : public testing::Test {
 protected:
  std::unique_ptr<platform::X11HotkeyRegistrar> reg;
  std::atomic<int> presses{0};
  std::atomic<uint32_t> last_time{0};

  void SetUp() override {
    auto r = platform::X11HotkeyRegistrar::create();
    ASSERT_TRUE(r) << r.error();
    reg = std::move(*r);
    reg->set_handler([this](platform::HotkeyEvent ev) {
      if (!ev.pressed) return;
      last_time = ev.time;
      ++presses;
    });
  }
  void grab(std::string_view text) {
    auto hk = parse_hotkey(text);
    ASSERT_TRUE(hk) << hk.error();
    auto r = reg->register_hotkey(*hk);
    ASSERT_TRUE(r) << r.error();
  }
  bool wait_presses(int n) {
    return wait_until([&] { return presses.load() >= n; });
  }
  std::vector<xcb_keycode_t> ctrl_alt() { return {keycode_of(XKB_KEY_Control_L), keycode_of(XKB_KEY_Alt_L)}; }
};

TEST_F(RegistrarTest, EachPressAndReleaseGivesOneRequest) {
  grab("ctrl+alt+k");
  xcb_keycode_t k = keycode_of(XKB_KEY_k);
  tap(ctrl_alt(), k);
  ASSERT_TRUE(wait_presses(1));
  tap(ctrl_alt(), k);
  ASSERT_TRUE(wait_presses(2));
  // A third tap shows that nothing else was counted in between.
  tap(ctrl_alt(), k);
  ASSERT_TRUE(wait_presses(3));
  EXPECT_EQ(presses.load(), 3);
  EXPECT_NE(last_time.load(), 0u);
}

TEST_F(RegistrarTest, HoldingTheKeysGivesOneRequest) {
  grab("ctrl+alt+h");
  auto mods = ctrl_alt();
  xcb_keycode_t h = keycode_of(XKB_KEY_h);
  for (auto m : mods) press(m);
  press(h);
  // Held until the server's auto-repeat has sent presses of its own.
  bool repeated = wait_until([&] { return reg->presses_seen() >= 3; });
  release(h);
  for (auto m : mods) release(m);
  ASSERT_TRUE(repeated);
  ASSERT_TRUE(wait_presses(1));
  // The next real press is the second request: the repeats gave none.
  tap(mods, h);
  ASSERT_TRUE(wait_presses(2));
  EXPECT_EQ(presses.load(), 2);
}

TEST_F(RegistrarTest, FiresWithNumLockOn) {
  grab("ctrl+alt+n");
  xcb_keycode_t num = keycode_of(XKB_KEY_Num_Lock);
  bool was_on = numlock_on();
  if (!was_on) tap({}, num);
  ASSERT_TRUE(numlock_on());
  tap(ctrl_alt(), keycode_of(XKB_KEY_n));
  bool fired = wait_presses(1);
  if (!was_on) tap({}, num);
  EXPECT_TRUE(fired);
}

TEST_F(RegistrarTest, RegrabsAfterTheKeyboardMappingChanges) {
  grab("ctrl+alt+q");
  xcb_keycode_t before = keycode_of(XKB_KEY_q);
  // On a French layout the q key sits where a sits on a US one.
  ASSERT_TRUE(run_tool("setxkbmap", {"-display", display(), "fr"}));
  ASSERT_TRUE(wait_until([&] { return keycode_of(XKB_KEY_q) != before; }));
  xcb_keycode_t after = keycode_of(XKB_KEY_q);
  // The registrar hears of the new mapping on its own thread; keep pressing
  // the new key until the regrab has caught up.
  bool fired = wait_until([&] {
    tap(ctrl_alt(), after);
    return presses.load() >= 1;
  });
  ASSERT_TRUE(run_tool("setxkbmap", {"-display", display(), "us"}));
  EXPECT_TRUE(fired);
}

TEST(SummonHotkeyX11, RegistersAndSendsOneRequestPerPress) {
  log::Capture cap;
  auto rx = register_summon_hotkey("  CTRL + Alt + L ");
  ASSERT_TRUE(rx);
  auto ev = cap.find("summon hotkey registered; running resident");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].field("spec")->value, "CTRL + Alt + L");
  tap({keycode_of(XKB_KEY_Control_L), keycode_of(XKB_KEY_Alt_L)}, keycode_of(XKB_KEY_l));
  std::optional<SummonRequest> req;
  ASSERT_TRUE(wait_until([&] { return (req = rx->try_recv()).has_value(); }));
  EXPECT_NE(req->x_time, 0u);
}

TEST(SummonHotkeyX11, ACombinationGrabbedByAnotherClientIsTaken) {
  // The test's own connection holds ctrl+alt+j first.
  xcb_keycode_t j = keycode_of(XKB_KEY_j);
  for (int lock : {0, int(XCB_MOD_MASK_LOCK), int(XCB_MOD_MASK_2), int(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2)})
    xcb_grab_key(conn(), 1, root(), static_cast<uint16_t>(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | lock), j, XCB_GRAB_MODE_ASYNC,
                 XCB_GRAB_MODE_ASYNC);
  sync();
  log::Capture cap;
  EXPECT_FALSE(register_summon_hotkey("ctrl+alt+j"));
  auto ev = cap.find("could not register summon hotkey (already taken?); running non-resident");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].field("spec")->value, "ctrl+alt+j");
  xcb_ungrab_key(conn(), j, root(), XCB_MOD_MASK_ANY);
  sync();
}

TEST(SummonHotkeyX11, WithoutAnX11DesktopRunsNonResident) {
  struct Case {
    const char* name;
    const char* wayland;  // WAYLAND_DISPLAY, or null
    const char* display;  // DISPLAY, or null
    const char* error;
  };
  const Case cases[] = {
      {"wayland", "wayland-0", display().c_str(), "Wayland desktop: global hotkeys are not available to X11 applications"},
      {"no display", nullptr, nullptr, "no X display"},
  };
  std::string saved = display();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.wayland) setenv("WAYLAND_DISPLAY", c.wayland, 1); else unsetenv("WAYLAND_DISPLAY");
    if (c.display) setenv("DISPLAY", c.display, 1); else unsetenv("DISPLAY");
    log::Capture cap;
    EXPECT_FALSE(register_summon_hotkey("ctrl+alt+w"));
    unsetenv("WAYLAND_DISPLAY");
    setenv("DISPLAY", saved.c_str(), 1);
    auto ev = cap.find("hotkey manager unavailable; running non-resident");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].field("error")->value, c.error);
  }
}

}  // namespace
}  // namespace tarvell::ui
