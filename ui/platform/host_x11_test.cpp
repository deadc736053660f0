// The UI host on a real X server: the real summon hotkey, the real tray item
// (trayer), the wake observer on a private bus, the launcher window mapped
// and unmapped by presses, and a quit from the tray's menu.
#include "async/current_runtime.h"
#include "async/runtime.h"
#include "async/test_support.h"
#include "base/log.h"
#include "search/app_source.h"
#include "search/test_fakes.h"
#include "ui/host.h"
#include "ui/platform/x11_test_support.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <mutex>

namespace tarvell::ui {
namespace {

using namespace x11_test;
using namespace std::chrono_literals;

class CommandPlugins final : public domain::PluginHost {
 public:
  void activate(std::string_view, std::string_view, domain::ActivationArg) override {}
  void run_command(std::string_view plugin, std::string_view command) override {
    std::lock_guard l(mu);
    ran.push_back(std::string(plugin) + " " + std::string(command));
  }
  void open_target(std::string_view, std::string_view) override {}
  std::optional<std::uint64_t> refresh_ms(std::string_view) override { return std::nullopt; }
  std::vector<domain::MenuCommand> menu_commands() override { return {{"clock", "world", "World Clock"}}; }
  bool is_pinned(std::string_view, std::string_view) override { return false; }
  void toggle_pin(std::string_view, std::string_view) override {}
  void record_call(std::string_view, std::string_view) override {}
  std::mutex mu;
  std::vector<std::string> ran;
};

bool tray_running() {
  auto* r = xcb_get_selection_owner_reply(conn(), xcb_get_selection_owner(conn(), atom("_NET_SYSTEM_TRAY_S0")),
                                          nullptr);
  bool owned = r && r->owner != XCB_WINDOW_NONE;
  free(r);
  return owned;
}

bool mapped(xcb_window_t w) {
  auto* r = xcb_get_window_attributes_reply(conn(), xcb_get_window_attributes(conn(), w), nullptr);
  bool viewable = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
  free(r);
  return viewable;
}

xcb_window_t focus() {
  auto* r = xcb_get_input_focus_reply(conn(), xcb_get_input_focus(conn()), nullptr);
  xcb_window_t f = r ? r->focus : 0;
  free(r);
  return f;
}

// The tray's menu: the one top-level QMenu holding the quit entry.
QAction* tray_action(std::string_view id) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* menu = qobject_cast<QMenu*>(w);
    if (!menu) continue;
    for (QAction* a : menu->actions())
      if (a->data().toString().toStdString() == id) return a;
  }
  return nullptr;
}

TEST(UiHostX11, ResidentWithTheRealHotkeyTrayAndWake) {
  auto* rt = &async::testing_support::program_runtime();
  async::RuntimeScope scope(rt->executor());
  Helper trayer("trayer", {"--edge", "top", "--align", "right"});
  ASSERT_TRUE(wait_until(tray_running));
  ASSERT_TRUE(wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
  Helper bus("dbus-daemon", {"--session", "--nofork", "--print-address=1"}, true);
  std::string address = bus.read_line();
  ASSERT_FALSE(address.empty());

  // The server switches its core keyboard to the XTEST device at that
  // device's first key, and tells every client the keymap changed; the
  // registrar then grabs again. Switch now, before there is a registrar.
  tap({}, keycode_of(XKB_KEY_Shift_L));

  log::Capture cap;
  bool ended = false;
  std::vector<std::string> hooks;
  auto app = std::make_shared<gui::App>(gui::App::Options{.quit = [&] { ended = true; }});
  gui::QtExecutorDriver driver(app->executor());
  auto plugins = std::make_shared<CommandPlugins>();
  {
    AppDeps deps;
    auto cache = std::make_shared<search::AppCache>(std::make_shared<search::testing::FakeRepository>());
    deps.orchestrator = std::make_shared<search::SearchOrchestrator>(
        std::vector<std::shared_ptr<domain::ResultSource>>{std::make_shared<search::ApplicationResultSource>(cache)},
        rt->executor());
    deps.plugin_host = plugins;
    auto theme = Theme::dark();
    theme.window_background = WindowBackground::Opaque;
    deps.theme = std::make_shared<const Theme>(theme);
    deps.keymap = Keymap::default_keymap();
    deps.hotkey = " ctrl+alt+m ";
    deps.autostart = true;
    deps.on_quit = [&] { hooks.push_back("on_quit"); };
    deps.on_wake = [&] { hooks.push_back("on_wake"); };
    deps.save_origin = [](double, double) {};
    auto host = start_host(app, std::move(deps), HostEdges{.wake_bus = address});
    ASSERT_TRUE(host->resident);
    ASSERT_TRUE(cap.contains("summon hotkey registered; running resident"));
    gui::Window& window = *host->window->window;
    QWindow* qw = window.host()->native_window();
    auto xid = static_cast<xcb_window_t>(qw->winId());
    ASSERT_TRUE(wait_until([&] { return host->pumps.size() == 3; })) << "reload, summon and menu pumps";
    EXPECT_FALSE(mapped(xid)) << "started at login: hidden";

    auto ctrl_alt = std::vector<xcb_keycode_t>{keycode_of(XKB_KEY_Control_L), keycode_of(XKB_KEY_Alt_L)};
    tap(ctrl_alt, keycode_of(XKB_KEY_m));
    ASSERT_TRUE(wait_until([&] { return mapped(xid) && focus() == xid && window.is_active(); }))
        << "the first summon shows and focuses it";
    tap(ctrl_alt, keycode_of(XKB_KEY_m));
    ASSERT_TRUE(wait_until([&] { return !mapped(xid); })) << "a summon while active dismisses";

    // A press that comes before Qt has read that the server focused the shown
    // window still dismisses it. Only our executor runs in between, so Qt's
    // events (the focus arriving among them) wait.
    ASSERT_TRUE(wait_until([&] { return !window.is_active(); }));
    tap(ctrl_alt, keycode_of(XKB_KEY_m));
    ASSERT_TRUE(app->executor().run_until([&] { return window.visible() && focus() == xid; }, 60s));
    ASSERT_FALSE(window.is_active()) << "Qt has not heard of the focus yet";
    tap(ctrl_alt, keycode_of(XKB_KEY_m));
    EXPECT_TRUE(app->executor().run_until([&] { return !window.visible(); }, 60s))
        << "a summon while focused but not yet heard of dismisses";
    ASSERT_TRUE(wait_until([&] { return !mapped(xid); }));

    // Wake.
    QDBusConnection sender = QDBusConnection::connectToBus(QString::fromStdString(address), "host-wake-sender");
    ASSERT_TRUE(sender.isConnected());
    QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                QStringLiteral("org.freedesktop.login1.Manager"),
                                                QStringLiteral("PrepareForSleep"));
    m << false;
    ASSERT_TRUE(sender.send(m));
    ASSERT_TRUE(wait_until([&] { return !hooks.empty(); }));
    EXPECT_TRUE(cap.contains("system woke from sleep; refreshing indexes"));
    QDBusConnection::disconnectFromBus("host-wake-sender");

    // The tray's menu: a plugin command, then quit.
    QAction* command = tray_action("tarvell:cmd:clock\x1fworld");
    ASSERT_NE(command, nullptr);
    command->trigger();
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard l(plugins->mu);
      return !plugins->ran.empty();
    }));
    EXPECT_FALSE(mapped(xid)) << "a command shows nothing";
    QAction* quit = tray_action("tarvell:quit");
    ASSERT_NE(quit, nullptr);
    quit->trigger();
    ASSERT_TRUE(wait_until([&] { return ended; }));
    EXPECT_EQ(hooks, (std::vector<std::string>{"on_wake", "on_quit"}));
    EXPECT_EQ(plugins->ran, (std::vector<std::string>{"clock world"}));
  }
  app->run_until_idle();
}

// `run` itself, to its end: the window opens shown, and a quit of Qt's loop
// that is not ours still runs the quit hooks before `run` returns.
TEST(UiHostX11, RunOpensTheWindowAndReturnsAfterTheQuitHooks) {
  auto* rt = &async::testing_support::program_runtime();
  async::RuntimeScope scope(rt->executor());
  log::Capture cap;
  std::vector<std::string> hooks;
  AppDeps deps;
  auto cache = std::make_shared<search::AppCache>(std::make_shared<search::testing::FakeRepository>());
  deps.orchestrator = std::make_shared<search::SearchOrchestrator>(
      std::vector<std::shared_ptr<domain::ResultSource>>{std::make_shared<search::ApplicationResultSource>(cache)},
      rt->executor());
  deps.plugin_host = std::make_shared<CommandPlugins>();
  deps.theme = std::make_shared<const Theme>(Theme::dark());
  deps.keymap = Keymap::default_keymap();
  deps.hotkey = "ctrl+alt+r";
  deps.on_quit = [&] { hooks.push_back("on_quit"); };
  deps.save_origin = [](double, double) {};

  bool saw_window = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // Never hang the program: give up at the deadline.
    if (std::chrono::steady_clock::now() > deadline) QCoreApplication::quit();
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      if (w->isVisible() && w->isExposed() && mapped(static_cast<xcb_window_t>(w->winId()))) {
        saw_window = true;
        // As a signal handler on the main loop would.
        QCoreApplication::quit();
      }
    }
  });
  poll.start(10);
  run(std::move(deps));
  poll.stop();
  EXPECT_TRUE(saw_window);
  EXPECT_EQ(hooks, (std::vector<std::string>{"on_quit"}));
  EXPECT_TRUE(cap.contains("summon hotkey registered; running resident"));
  for (QWindow* w : QGuiApplication::topLevelWindows()) EXPECT_FALSE(w->isVisible()) << "the window is gone";
}

}  // namespace
}  // namespace tarvell::ui
