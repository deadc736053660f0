/*
 * Turns menu commands into a tray menu and keeps its icon docked while trays come and go.
 * menu_entries lays out the rows, and build_menu makes a QAction from each, storing the row's id
 * in the action. A click sends that id through parse_item_id, and the resulting MenuAction goes
 * onto the queue whose receiver install returns. The watch callback either recolours the icon or
 * calls Tray::place to rebuild it. The menu has to exist before anything is placed, since each new
 * icon is given a pointer to it.
 */
#include "ui/menubar.h"

#include "base/log.h"
#include "ui/action.h"
#include "ui/platform/tray_watch.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include <cmath>

namespace tarvell::ui::menubar {

namespace {

constexpr std::string_view kTarget = "tarvell_ui";
// Divides plugin from command inside an id. Parsing splits at the first one, so a command may
// contain this character but a plugin name may not.
constexpr char kUnitSep = '\x1f';

// Tests a square centred on the origin with half-side h and corner radius r. du and dv measure how
// far the point lies beyond the inner square of half-side h - r, so only corners are cut. With h =
// 8.5 and r = 3.6, the point (8.5, 8.5) gives 3.6² + 3.6² = 25.92, more than 3.6² = 12.96, and is
// outside.
bool in_rounded_square(double u, double v, double h, double r) {
  double au = std::abs(u), av = std::abs(v);
  if (au > h || av > h) return false;
  double du = std::max(au - (h - r), 0.0), dv = std::max(av - (h - r), 0.0);
  return du * du + dv * dv <= r * r;
}

bool in_shape(double px, double py) {
  double dx = px - 18;
  double dy = py - 13.6;
  // Turns the point by 45 degrees about (18, 13.6), so the square stands on a corner. The factor
  // is 1/√2, which keeps lengths in pixels.
  double u = (dx + dy) * 0.70710677, v = (dy - dx) * 0.70710677;
  // The square is a frame: inside the outer outline but not inside the smaller one.
  if (in_rounded_square(u, v, 8.5, 3.6) && !in_rounded_square(u, v, 4.4, 1.7)) return true;
  double dz = py - 30;
  double a = dx / 12.2, b = dz / 3.7, c = dx / 8.5, d = dz / 1.45;
  // An elliptical ring centred on (18, 30): within the outer ellipse and not within the inner one.
  return a * a + b * b <= 1 && c * c + d * d >= 1;
}

// Through the keymap's display names, so the menu reads "Ctrl+Q" as the
// rest of the launcher does; Qt's own text would say "Meta" for Super.
QKeySequence key_of(const std::string& key) {
  // An empty sequence leaves the entry without a shortcut.
  if (key.empty()) return {};
  return QKeySequence::fromString(QString::fromStdString(action::pretty_sequence(key)), QKeySequence::PortableText);
}

}  // namespace

std::vector<MenuEntry> menu_entries(const std::vector<domain::MenuCommand>& commands, bool updates) {
  std::vector<MenuEntry> out;
  out.push_back({false, "Settings\u2026", std::string(kSettingsId), "ctrl-,"});
  // The separator belongs to the command group; adding it without commands would put two
  // separators side by side.
  if (!commands.empty()) {
    out.push_back({true, {}, {}, {}});
    for (const auto& c : commands)
      out.push_back({false, c.label, std::string(kCommandPrefix) + c.plugin + kUnitSep + c.command, {}});
  }
  out.push_back({true, {}, {}, {}});
  if (updates) out.push_back({false, "Check for Updates\u2026", std::string(kUpdatesId), {}});
  out.push_back({false, "Quit tarvell", std::string(kQuitId), "ctrl-q"});
  return out;
}

// The fixed ids must match exactly, case included. For a command, "tarvell:cmd:a", 0x1f, "b",
// 0x1f, "c" gives plugin "a" and a command of "b", 0x1f, "c". Either part may be empty, but a
// missing separator yields nothing.
std::optional<MenuAction> parse_item_id(std::string_view id) {
  using K = MenuAction::Kind;
  if (id == kQuitId) return MenuAction{K::Quit, {}, {}};
  if (id == kUpdatesId) return MenuAction{K::Updates, {}, {}};
  if (id == kSettingsId) return MenuAction{K::Settings, {}, {}};
  if (!id.starts_with(kCommandPrefix)) return std::nullopt;
  std::string_view rest = id.substr(kCommandPrefix.size());
  auto sep = rest.find(kUnitSep);
  if (sep == std::string_view::npos) return std::nullopt;
  return MenuAction{K::Command, std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 1))};
}

QImage icon_mask() {
  // In this format the bytes lie in the order red, green, blue, alpha on every machine, so the
  // fixed offsets below hold. The new image is uninitialised, so the loops must write each pixel.
  QImage img(36, 36, QImage::Format_RGBA8888);
  for (int y = 0; y < 36; ++y) {
    uchar* row = img.scanLine(y);
    for (int x = 0; x < 36; ++x) {
      int inside = 0;
      // The sample points are the centres of a 4 x 4 grid within the pixel, which smooths the
      // edges.
      for (double sy : {0.125, 0.375, 0.625, 0.875})
        for (double sx : {0.125, 0.375, 0.625, 0.875}) inside += in_shape(x + sx, y + sy);
      row[x * 4 + 0] = row[x * 4 + 1] = row[x * 4 + 2] = 0;
      // Fourteen covered samples give 14 * 255 / 16 = 223, and all sixteen give 255.
      row[x * 4 + 3] = static_cast<uchar>(inside * 255 / 16);
    }
  }
  return img;
}

QColor glyph_tint(const std::vector<uint32_t>& tray_colors) {
  if (tray_colors.size() < 3) return kLightGlyph;
  // Clamps first, then keeps the high byte: 0x8080 becomes 0x80. Unclamped, 0x1ffff would become
  // 0x1ff, beyond what a QColor channel can hold.
  auto channel = [](uint32_t v) { return static_cast<int>(std::min<uint32_t>(v, 0xffff) >> 8); };
  return QColor(channel(tray_colors[0]), channel(tray_colors[1]), channel(tray_colors[2]));
}

QImage glyph(QColor tint) {
  QImage icon = icon_mask();
  for (int y = 0; y < icon.height(); ++y) {
    uchar* row = icon.scanLine(y);
    for (int x = 0; x < icon.width(); ++x) {
      // The format is not premultiplied, so the full tint goes into every pixel, whatever its
      // alpha.
      row[x * 4 + 0] = static_cast<uchar>(tint.red());
      row[x * 4 + 1] = static_cast<uchar>(tint.green());
      row[x * 4 + 2] = static_cast<uchar>(tint.blue());
    }
  }
  return icon;
}

// Defined here because the header only forward-declares the three member types, and unique_ptr
// needs them complete to delete them.
Tray::~Tray() {
  // Nothing may dock an item while the rest goes; the icon refers to the menu.
  watch.reset();
  icon.reset();
  menu.reset();
}

void Tray::place(const platform::TrayPresence& presence) {
  // A new icon for each tray: Qt picks between a StatusNotifierItem and
  // XEmbed when the icon is made, and a dead tray's dock is of no use.
  icon.reset();
  if (!presence.any()) return;
  icon = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(glyph(glyph_tint(presence.colors)))));
  icon->setToolTip(QStringLiteral("tarvell"));
  icon->setContextMenu(menu.get());
  // A plain pointer suffices: the connection ends with the icon, which the destructor drops before
  // the menu.
  QMenu* m = menu.get();
  // A left click opens the menu; the item's other events lead nowhere.
  QObject::connect(icon.get(), &QSystemTrayIcon::activated, [m](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) m->popup(QCursor::pos());
  });
  icon->show();
}

std::unique_ptr<QMenu> build_menu(const std::vector<domain::MenuCommand>& commands, bool updates,
                                  async::Sender<MenuAction> sender) {
  auto menu = std::make_unique<QMenu>();
  for (const auto& e : menu_entries(commands, updates)) {
    if (e.separator) {
      menu->addSeparator();
      continue;
    }
    QAction* a = menu->addAction(QString::fromStdString(e.label));
    a->setData(QString::fromStdString(e.id));
    a->setShortcut(key_of(e.key));
    a->setEnabled(true);
    // Each action captures its own copy of the sender.
    QObject::connect(a, &QAction::triggered, [a, sender] {
      // Dropped quietly once the menu pump has ended.
      if (auto act = parse_item_id(a->data().toString().toStdString())) sender.try_send(std::move(*act));
    });
  }
  return menu;
}

std::optional<MenuBar> install(const std::vector<domain::MenuCommand>& commands, bool updates) {
  auto [tx, rx] = async::unbounded_channel<MenuAction>();
  auto tray = std::make_unique<Tray>();
  tray->menu = build_menu(commands, updates, std::move(tx));
  // The Tray stays at this heap address when its unique_ptr moves into the MenuBar, so the
  // callback's pointer remains valid.
  Tray* t = tray.get();
  std::string unwatched;
  tray->watch = platform::TrayWatch::create(
      [t](platform::TrayChange change, const platform::TrayPresence& presence) {
        using C = platform::TrayChange;
        // New colours only repaint the docked icon; place() would needlessly dock it afresh.
        if (change == C::Colors) {
          if (t->icon) t->icon->setIcon(QIcon(QPixmap::fromImage(glyph(glyph_tint(presence.colors)))));
          return;
        }
        t->place(presence);
        if (t->icon) {
          log::info(kTarget, "menu-bar: item placed in the tray",
                    {{"tray", presence.xembed ? "xembed" : "status notifier"}});
        } else {
          log::info(kTarget, "menu-bar: the tray ended; the item waits for another");
        }
      },
      {}, &unwatched);
  platform::TrayPresence now;
  if (tray->watch) {
    now = tray->watch->presence();
  } else {
    // Nothing to watch: only a tray that runs now can take the item.
    now.xembed = QSystemTrayIcon::isSystemTrayAvailable();
    if (!now.xembed) {
      log::warn(kTarget, "menu-bar: could not create status item",
                {{"error", "no system tray (StatusNotifierItem host or XEmbed tray) is running, and none can be "
                           "watched for: " + unwatched}});
      return std::nullopt;
    }
  }
  tray->place(now);
  if (!tray->icon) log::info(kTarget, "menu-bar: no tray yet; the item appears when one starts");
  return MenuBar{std::move(tray), std::move(rx)};
}

}  // namespace tarvell::ui::menubar
