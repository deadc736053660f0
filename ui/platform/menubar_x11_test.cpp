// The menu-bar item under a real X server with a real XEmbed tray (trayer):
// the menu's clicks, a tray that starts after the item, a tray that
// restarts, the glyph's colour on the panel, and the StatusNotifierWatcher
// name on a private bus.
#include "base/log.h"
#include "ui/menubar.h"
#include "ui/platform/tray_watch.h"
#include "ui/platform/x11_test_support.h"

#include <QAction>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMenu>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <optional>

namespace tarvell::ui {
namespace {

using namespace x11_test;
using namespace std::chrono_literals;

bool tray_running() {
  xcb_atom_t sel = atom("_NET_SYSTEM_TRAY_S0");
  auto* r = xcb_get_selection_owner_reply(conn(), xcb_get_selection_owner(conn(), sel), nullptr);
  bool owned = r && r->owner != XCB_WINDOW_NONE;
  free(r);
  return owned;
}

xcb_window_t tray_manager() {
  auto* r = xcb_get_selection_owner_reply(conn(), xcb_get_selection_owner(conn(), atom("_NET_SYSTEM_TRAY_S0")), nullptr);
  xcb_window_t w = r ? r->owner : 0;
  free(r);
  return w;
}

// trayer's arguments for a tray on a dark panel across the top of the screen.
const std::vector<std::string> kDarkTray = {"--edge", "top", "--align", "right", "--widthtype", "request",
                                            "--height", "32", "--transparent", "true", "--alpha", "0",
                                            "--tint", "0x202020"};

std::string instance_of(xcb_window_t w) {
  auto* r = xcb_get_property_reply(
      conn(), xcb_get_property(conn(), 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
  std::string out;
  if (r && xcb_get_property_value_length(r) > 0) {
    out.assign(static_cast<const char*>(xcb_get_property_value(r)));
  }
  free(r);
  return out;
}

std::vector<xcb_window_t> children(xcb_window_t w) {
  std::vector<xcb_window_t> out;
  if (auto* r = xcb_query_tree_reply(conn(), xcb_query_tree(conn(), w), nullptr)) {
    auto* c = xcb_query_tree_children(r);
    out.assign(c, c + xcb_query_tree_children_length(r));
    free(r);
  }
  return out;
}

struct Docked {
  xcb_window_t panel = 0;  // the tray's top-level window
  xcb_window_t item = 0;   // our icon's window inside it
};

// Our item inside a tray's panel: a window of this program below a
// top-level window of another one.
std::optional<Docked> docked_item() {
  const std::string ours = QCoreApplication::applicationName().toStdString();
  for (xcb_window_t top : children(root())) {
    if (instance_of(top) == ours) continue;
    std::vector<xcb_window_t> todo = children(top);
    while (!todo.empty()) {
      xcb_window_t w = todo.back();
      todo.pop_back();
      if (instance_of(w) == ours) return Docked{top, w};
      auto more = children(w);
      todo.insert(todo.end(), more.begin(), more.end());
    }
  }
  return std::nullopt;
}

QRect on_screen(xcb_window_t w) {
  auto* g = xcb_get_geometry_reply(conn(), xcb_get_geometry(conn(), w), nullptr);
  auto* t = xcb_translate_coordinates_reply(conn(), xcb_translate_coordinates(conn(), w, root(), 0, 0), nullptr);
  QRect r = g && t ? QRect(t->dst_x, t->dst_y, g->width, g->height) : QRect();
  free(g);
  free(t);
  return r;
}

// Runs the event loop for `d`.
void pump_for(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  wait_until([&] { return std::chrono::steady_clock::now() >= end; });
}

// What the item shows on the panel: pixels near `colour` inside the item,
// and whether the panel around it is dark. Saves the panel, four times larger.
struct Look {
  int near_colour = 0;
  int panel_grey = 0;
};
Look look_at(const Docked& d, QColor colour, const std::string& png) {
  QImage screen = grab_screen();
  QRect panel = on_screen(d.panel), item = on_screen(d.item);
  QImage shot = screen.copy(panel);
  shot.scaled(shot.size() * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation)
      .save(QString::fromStdString(std::string(TARVELL_TEST_OUTPUT_DIR) + "/" + png));
  Look out;
  for (int y = item.top(); y <= item.bottom(); ++y)
    for (int x = item.left(); x <= item.right(); ++x) {
      QColor p = screen.pixelColor(x, y);
      if (std::abs(p.red() - colour.red()) + std::abs(p.green() - colour.green()) + std::abs(p.blue() - colour.blue()) < 40)
        ++out.near_colour;
    }
  out.panel_grey = qGray(screen.pixel(panel.left() + 1, panel.top() + 1));
  return out;
}

QAction* action_with_id(QMenu& menu, std::string_view id) {
  for (QAction* a : menu.actions())
    if (a->data().toString().toStdString() == id) return a;
  return nullptr;
}

TEST(MenuBarX11, EachEntryPutsItsActionOnTheQueue) {
  std::vector<domain::MenuCommand> commands = {{"clock", "world", "World Clock"}};
  Helper trayer("trayer", kDarkTray);
  ASSERT_TRUE(wait_until(tray_running));
  auto bar = menubar::install(commands, true);
  ASSERT_TRUE(bar);
  ASSERT_TRUE(bar->tray->icon);
  EXPECT_TRUE(bar->tray->icon->isVisible());
  EXPECT_EQ(bar->tray->icon->toolTip().toStdString(), "tarvell");
  QMenu& menu = *bar->tray->menu;
  EXPECT_EQ(menu.actions().size(), 6);  // settings, separator, command, separator, updates, quit
  EXPECT_EQ(action_with_id(menu, "tarvell:settings")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  EXPECT_EQ(action_with_id(menu, "tarvell:quit")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  // Each entry puts its action on the queue, in the order of the clicks.
  using K = menubar::MenuAction::Kind;
  for (const char* id : {"tarvell:cmd:clock\x1fworld", "tarvell:updates", "tarvell:settings", "tarvell:quit"})
    action_with_id(menu, id)->trigger();
  std::vector<menubar::MenuAction> got;
  while (auto a = bar->actions.try_recv()) got.push_back(*a);
  EXPECT_EQ(got, (std::vector<menubar::MenuAction>{
                     {K::Command, "clock", "world"}, {K::Updates, {}, {}}, {K::Settings, {}, {}}, {K::Quit, {}, {}}}));
}

TEST(MenuBarX11, TheItemWaitsForALateTrayAndComesBackWhenItRestarts) {
  ASSERT_FALSE(tray_running());
  log::Capture cap;
  auto bar = menubar::install({}, false);
  ASSERT_TRUE(bar);
  EXPECT_FALSE(bar->tray->icon);
  EXPECT_TRUE(cap.contains("menu-bar: no tray yet; the item appears when one starts"));
  // The panel starts a while after the launcher, as at login.
  pump_for(3s);
  EXPECT_FALSE(docked_item());

  std::optional<Helper> trayer;
  trayer.emplace("trayer", kDarkTray);
  for (const char* round : {"late tray", "restarted tray"}) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(wait_until(tray_running));
    ASSERT_TRUE(wait_until([] { return docked_item().has_value(); }, 2s));
    EXPECT_TRUE(cap.contains("menu-bar: item placed in the tray"));
    // The glyph is light on the dark panel (once the item has drawn itself).
    Look look;
    wait_until([&] {
      auto d = docked_item();
      if (d) look = look_at(*d, menubar::kLightGlyph, std::string("menubar_tray_") + (round[0] == 'l' ? "late" : "restarted") + ".png");
      return look.near_colour >= 20;
    }, 10s);
    EXPECT_GE(look.near_colour, 20);
    EXPECT_LT(look.panel_grey, 80);

    trayer.reset();
    ASSERT_TRUE(wait_until([] { return !tray_running(); }));
    ASSERT_TRUE(wait_until([&] { return !bar->tray->icon; }));
    trayer.emplace("trayer", kDarkTray);
  }
}

TEST(MenuBarX11, TheGlyphTakesTheColourTheTrayOffers) {
  Helper trayer("trayer", kDarkTray);
  ASSERT_TRUE(wait_until(tray_running));
  auto bar = menubar::install({}, false);
  ASSERT_TRUE(bar);
  ASSERT_TRUE(wait_until([] { return docked_item().has_value(); }));
  // Orange for the normal foreground, then error, warning and success.
  const uint32_t colours[12] = {0xffff, 0x8000, 0x0000, 0xffff, 0, 0, 0xffff, 0xffff, 0, 0, 0xffff, 0};
  xcb_change_property(conn(), XCB_PROP_MODE_REPLACE, tray_manager(), atom("_NET_SYSTEM_TRAY_COLORS"),
                      XCB_ATOM_CARDINAL, 32, 12, colours);
  sync();
  Look look;
  EXPECT_TRUE(wait_until([&] {
    look = look_at(*docked_item(), QColor(0xff, 0x80, 0x00), "menubar_tray_offered_colour.png");
    return look.near_colour >= 20;
  }, 10s)) << look.near_colour;
}

TEST(TrayWatchTest, TheStatusNotifierWatcherNameOnTheSessionBus) {
  Helper bus("dbus-daemon", {"--session", "--nofork", "--print-address=1"}, true);
  std::string address = bus.read_line();
  ASSERT_FALSE(address.empty());
  std::vector<std::pair<platform::TrayChange, bool>> seen;
  auto watch = platform::TrayWatch::create(
      [&](platform::TrayChange c, const platform::TrayPresence& p) { seen.emplace_back(c, p.status_notifier); },
      {.display = std::nullopt, .session_bus = address});
  ASSERT_TRUE(watch);
  EXPECT_FALSE(watch->presence().status_notifier);
  using C = platform::TrayChange;
  const QString name = QString::fromUtf8(platform::kStatusNotifierWatcher);
  // A host that starts, ends, and starts again (a panel restart).
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      QDBusConnection host = QDBusConnection::connectToBus(QString::fromStdString(address), "tray-test-host");
      ASSERT_TRUE(host.isConnected());
      ASSERT_TRUE(host.registerService(name));
    }
    ASSERT_TRUE(wait_until([&] { return !seen.empty(); }));
    EXPECT_EQ(seen.back(), std::make_pair(C::Appeared, true));
    EXPECT_TRUE(watch->presence().status_notifier);
    seen.clear();
    // The host's connection closes, as when its process ends.
    QDBusConnection::disconnectFromBus("tray-test-host");
    ASSERT_TRUE(wait_until([&] { return !seen.empty(); }));
    EXPECT_EQ(seen.back(), std::make_pair(C::Gone, false));
    EXPECT_FALSE(watch->presence().status_notifier);
    seen.clear();
  }
}

TEST(TrayWatchTest, WithNeitherADisplayNorABusThereIsNoWatch) {
  std::string error;
  auto watch = platform::TrayWatch::create([](platform::TrayChange, const platform::TrayPresence&) {},
                                           {.display = ":9999", .session_bus = "unix:path=/nonexistent/tarvell-no-bus"},
                                           &error);
  EXPECT_FALSE(watch);
  EXPECT_TRUE(error.starts_with("no X display; no session bus")) << error;
}

}  // namespace
}  // namespace tarvell::ui
