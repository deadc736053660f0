// The rest of the desktop under a real X server: the tray item, key names on
// another keyboard layout, and the wake observer on a private bus.
#include "base/log.h"
#include "gui/keys.h"
#include "gui/wake.h"
#include "ui/menubar.h"
#include "ui/platform/x11_test_support.h"
#include "ui/tarvell.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QKeyEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWindow>

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace tarvell::ui {
namespace {

using namespace x11_test;

// An XEmbed tray announces itself by owning this selection, whose suffix is the screen number,
// here screen 0. A failed request and a selection without an owner both count as no tray.
bool tray_running() {
  xcb_atom_t sel = atom("_NET_SYSTEM_TRAY_S0");
  auto* r = xcb_get_selection_owner_reply(conn(), xcb_get_selection_owner(conn(), sel), nullptr);
  bool owned = r && r->owner != XCB_WINDOW_NONE;
  // The xcb reply is allocated with malloc and belongs to the caller; free also accepts the null
  // of a failed request.
  free(r);
  return owned;
}

// Looks entries up by the id in their data, so the test does not depend on labels. Returns null
// when no entry carries the id.
QAction* action_with_id(QMenu& menu, std::string_view id) {
  for (QAction* a : menu.actions())
    if (a->data().toString().toStdString() == id) return a;
  return nullptr;
}

TEST(MenuBarX11, TheStatusItemNeedsATray) {
  std::vector<domain::MenuCommand> commands = {{"clock", "world", "World Clock"}};
  {
    ASSERT_FALSE(tray_running());
    log::Capture cap;
    EXPECT_FALSE(menubar::install(commands, true));
    EXPECT_TRUE(cap.contains("menu-bar: could not create status item"));
  }
  Helper trayer("trayer", {"--edge", "top", "--align", "right"});
  // The first wait reads the selection owner from the server and the second asks Qt. Both must see
  // the tray before install, because the icon is docked through Qt.
  ASSERT_TRUE(wait_until(tray_running));
  ASSERT_TRUE(wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
  auto bar = menubar::install(commands, true);
  ASSERT_TRUE(bar);
  EXPECT_TRUE(bar->tray->icon->isVisible());
  EXPECT_EQ(bar->tray->icon->toolTip().toStdString(), "tarvell");
  QMenu& menu = *bar->tray->menu;
  EXPECT_EQ(menu.actions().size(), 6);  // settings, separator, command, separator, updates, quit
  // Compares key codes rather than text, so "ctrl-," has to survive the trip through its display
  // name and back into a QKeySequence.
  EXPECT_EQ(action_with_id(menu, "tarvell:settings")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  EXPECT_EQ(action_with_id(menu, "tarvell:quit")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  // Each entry puts its action on the queue, in the order of the clicks.
  using K = menubar::MenuAction::Kind;
  for (const char* id : {"tarvell:cmd:clock\x1fworld", "tarvell:updates", "tarvell:settings", "tarvell:quit"})
    action_with_id(menu, id)->trigger();
  // trigger() runs the connected lambda before it returns, so the queue is already full here and
  // can be emptied without running an event loop.
  std::vector<menubar::MenuAction> got;
  while (auto a = bar->actions.try_recv()) got.push_back(*a);
  EXPECT_EQ(got, (std::vector<menubar::MenuAction>{
                     {K::Command, "clock", "world"}, {K::Updates, {}, {}}, {K::Settings, {}, {}}, {K::Quit, {}, {}}}));
}

// Records what the layer makes of each key press.
class KeyWindow final : public QWindow {
 public:
  std::vector<std::string> keys;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    // A press that yields no keystroke adds nothing to the list, so waiting for the list to grow
    // skips it.
    if (auto ks = gui::keystroke_from_qt(*e)) keys.push_back(ks->text());
  }
};

TEST(KeysX11, KeyNamesFollowTheActiveLayout) {
  KeyWindow w;
  w.setGeometry(10, 10, 100, 100);
  w.show();
  // The window must be on screen first: the X server answers a focus request for a window that is
  // not viewable with an error.
  ASSERT_TRUE(wait_until([&] { return w.isExposed(); }));
  xcb_set_input_focus(conn(), XCB_INPUT_FOCUS_PARENT, static_cast<xcb_window_t>(w.winId()), XCB_CURRENT_TIME);
  sync();
  ASSERT_TRUE(wait_until([&] { return w.isActive(); }));
  // Keys by place, read on the US layout.
  xcb_keycode_t left_of_backspace = keycode_of(XKB_KEY_equal), y_key = keycode_of(XKB_KEY_y),
                one = keycode_of(XKB_KEY_1), shift = keycode_of(XKB_KEY_Shift_L);
  // Notes the count before tapping, so an earlier key cannot be taken for the answer. On a timeout
  // it returns a placeholder, and the mismatch then shows that no key arrived.
  auto press_and_read = [&](std::vector<xcb_keycode_t> mods, xcb_keycode_t key) {
    size_t n = w.keys.size();
    tap(mods, key);
    return wait_until([&] { return w.keys.size() > n; }) ? w.keys.back() : std::string("(nothing)");
  };
  // A baseline on the US layout, which shows that focus and key delivery work before the layout
  // changes.
  EXPECT_EQ(press_and_read({}, left_of_backspace), "=");
  ASSERT_TRUE(run_tool("setxkbmap", {"-display", display(), "de"}));
  // Waits until the server's map puts the dead acute on the same physical key; without this the
  // taps could still be read on the old layout.
  ASSERT_TRUE(wait_until([&] { return keycode_of(XKB_KEY_dead_acute) == left_of_backspace; }));
  struct Case {
    const char* name;
    std::vector<xcb_keycode_t> mods;
    xcb_keycode_t key;
    const char* want;
  };
  // The keycodes were looked up before the switch, so they still mean the same places. The dead
  // key must give its own accent rather than wait for a letter to combine with, and shift+1 must
  // be named by its key, not by the character it types.
  const Case cases[] = {
      {"left of backspace", {}, left_of_backspace, "\u00b4"},
      {"z where US has y", {}, y_key, "z"},
      {"shift+1 is still the 1 key", {shift}, one, "shift-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(press_and_read(c.mods, c.key), c.want);
  }
  // Puts the layout back, since the display keeps it after this test's window is gone.
  ASSERT_TRUE(run_tool("setxkbmap", {"-display", display(), "us"}));
}

TEST(WakeObserverX11, PrepareForSleepFalseCallsTheHookOnce) {
  // The daemon prints its address on standard output (descriptor 1), where read_line picks it up.
  // Observer and sender both use that address, so no real system bus is involved.
  Helper bus("dbus-daemon", {"--session", "--nofork", "--print-address=1"}, true);
  std::string address = bus.read_line();
  ASSERT_FALSE(address.empty());
  int woke = 0;
  auto obs = observe_wake([&] { ++woke; }, address);
  ASSERT_TRUE(obs);
  QDBusConnection sender = QDBusConnection::connectToBus(QString::fromStdString(address), "wake-test-sender");
  ASSERT_TRUE(sender.isConnected());
  // Sends a broadcast with the path and interface of logind's manager. In PrepareForSleep the
  // argument is true before the machine sleeps and false after it resumes.
  auto signal = [&](const char* name, bool arg) {
    QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                QStringLiteral("org.freedesktop.login1.Manager"),
                                                QString::fromUtf8(name));
    m << arg;
    ASSERT_TRUE(sender.send(m));
  };
  signal("PrepareForSleep", true);      // going to sleep: no wake
  signal("PrepareForShutdown", false);  // another signal
  signal("PrepareForSleep", false);
  ASSERT_TRUE(wait_until([&] { return woke >= 1; }));
  // The bus keeps one sender's order: a second wake arriving as the second
  // call shows the first two signals called nothing.
  signal("PrepareForSleep", false);
  ASSERT_TRUE(wait_until([&] { return woke >= 2; }));
  EXPECT_EQ(woke, 2);
  // Qt keeps named connections in a global table until they are removed by name.
  QDBusConnection::disconnectFromBus("wake-test-sender");
}

TEST(WakeObserverX11, WithoutABusThereIsNoObserver) {
  log::Capture cap;
  // No socket exists at this path, so connecting fails and the observer comes back empty.
  EXPECT_FALSE(observe_wake([] {}, "unix:path=/nonexistent/tarvell-no-bus"));
  // Asks for exactly one matching log line, so both silence and repeated messages fail.
  EXPECT_EQ(cap.find("no system bus; no wake observer").size(), 1u);
}

}  // namespace
}  // namespace tarvell::ui
