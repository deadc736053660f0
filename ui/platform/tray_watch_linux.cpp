/*
 * Keeps one record of tray presence current from two independent sources and passes changes to a
 * single handler. Each side first sets up its listening and then reads the present state; after
 * that Qt's event loop drives it, through a socket notifier for X events and a service watcher for
 * the bus. Both sides update the shared presence before they announce, so the handler sees the new
 * state. The X loop still uses the object after the handler returns, so the handler must not
 * destroy the watch.
 */
#include "ui/platform/tray_watch.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>

namespace tarvell::ui::platform {

namespace {

// Qt finds bus connections by name, so each private one needs a name not used before in this
// process.
std::atomic<int> next_connection{0};

// The 0 asks the server to create a missing atom, so the names can be compared with later events
// even if no tray has run yet. Without a reply the result is XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  free(r);
  return a;
}

}  // namespace

struct TrayWatch::Impl {
  Handler on_change;
  TrayPresence presence;

  // The XEmbed side.
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t selection = 0, manager = 0, colors_atom = 0;
  // 0 while there is no tray; otherwise the window whose end and colours are being watched.
  xcb_window_t owner = 0;
  std::unique_ptr<QSocketNotifier> notifier;

  // The StatusNotifierItem side.
  QString bus_name;  // set when the bus is a private one of ours
  std::unique_ptr<QDBusServiceWatcher> service;

  ~Impl() {
    // The notifier goes before the connection because disconnecting closes the descriptor it
    // listens on. The service watcher likewise goes before its bus. The shared session bus is left
    // connected, since bus_name is then empty.
    notifier.reset();
    if (conn) xcb_disconnect(conn);
    service.reset();
    if (!bus_name.isEmpty()) QDBusConnection::disconnectFromBus(bus_name);
  }

  void announce(TrayChange change) {
    if (on_change) on_change(change, presence);
  }

  // ---- XEmbed

  bool open_x(const char* display, std::string* why) {
    int screen = 0;
    conn = xcb_connect(display, &screen);
    // xcb_connect returns an object even when it fails. It is released here, and conn is cleared
    // so that the destructor does not release it twice.
    if (xcb_connection_has_error(conn)) {
      *why = "no X display";
      xcb_disconnect(conn);
      conn = nullptr;
      return false;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // The display text chooses the screen: ":0.1" gives screen 1, so one step leads to the second
    // root and the selection is _NET_SYSTEM_TRAY_S1.
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    root = it.data->root;
    selection = intern(conn, "_NET_SYSTEM_TRAY_S" + std::to_string(screen));
    manager = intern(conn, "MANAGER");
    colors_atom = intern(conn, "_NET_SYSTEM_TRAY_COLORS");
    // A new manager announces itself with a MANAGER message to the root
    // window; listening before asking for the owner leaves no gap between.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn, root, XCB_CW_EVENT_MASK, &mask);
    adopt_owner();
    presence.xembed = owner != 0;
    notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(conn), QSocketNotifier::Read);
    // The notifier is also the context of the queued first read, so resetting it in the destructor
    // cancels a read that has not run yet.
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { read_x(); });
    // Events the replies above pulled in wait in the connection's queue,
    // where the notifier does not see them.
    QTimer::singleShot(0, notifier.get(), [this] { read_x(); });
    return true;
  }

  // The selection's owner now, watched for its end and its colours; false
  // when it is the one we had.
  bool adopt_owner() {
    xcb_window_t now = 0;
    if (auto* r = xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, selection), nullptr)) {
      now = r->owner;
      free(r);
    }
    // Events need selecting only on a window not yet watched. If that window is already gone while
    // an older owner is on record, the record falls to 0 and owner_changed reports Gone.
    if (now != 0 && now != owner) {
      const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
      // An owner that is already gone answers with an error: no tray.
      if (auto* err = xcb_request_check(conn, xcb_change_window_attributes_checked(conn, now, XCB_CW_EVENT_MASK, &mask))) {
        free(err);
        now = 0;
      }
    }
    if (now == owner) return false;
    owner = now;
    read_colors();
    return true;
  }

  void read_colors() {
    presence.colors.clear();
    if (owner == 0) return;
    // Asks for at most 12 values of 32 bits. The length comes back in bytes, so a full reply of 48
    // gives 48 / 4 = 12. A missing property has format 0 and leaves the list empty.
    auto* r = xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, owner, colors_atom, XCB_ATOM_CARDINAL, 0, 12), nullptr);
    if (r && r->format == 32) {
      auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
      presence.colors.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    free(r);
  }

  void owner_changed() {
    // A MANAGER message can be about the owner found at the start; it is then not announced again.
    if (!adopt_owner()) return;
    presence.xembed = owner != 0;
    announce(owner != 0 ? TrayChange::Appeared : TrayChange::Gone);
  }

  void read_x() {
    // Polling does not block, and the loop runs until the queue is empty, so it also takes events
    // that replies inside adopt_owner or read_colors pulled in.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
      // The top bit marks events sent by another client, as MANAGER messages are; without the mask
      // they would match no case.
      switch (ev->response_type & 0x7f) {
        case XCB_CLIENT_MESSAGE: {
          auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
          // The second data word of a MANAGER message names the selection taken, which filters out
          // managers of other selections and trays of other screens.
          if (m->type == manager && m->format == 32 && m->data.data32[1] == selection) owner_changed();
          break;
        }
        case XCB_DESTROY_NOTIFY:
          if (reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window == owner && owner != 0) {
            // Another manager may already hold the selection.
            owner = 0;
            // With no new owner adopt_owner returns before it reads colours, so the old ones must
            // be cleared here. A replacement is announced as Appeared alone, without a Gone first.
            presence.colors.clear();
            adopt_owner();
            presence.xembed = owner != 0;
            announce(owner != 0 ? TrayChange::Appeared : TrayChange::Gone);
          }
          break;
        case XCB_PROPERTY_NOTIFY: {
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
          // A replaced manager's window may still send property changes; they are ignored. A
          // deleted property also arrives here and leaves the colours empty.
          if (p->window == owner && p->atom == colors_atom) {
            read_colors();
            announce(TrayChange::Colors);
          }
          break;
        }
        default: break;
      }
      free(ev);
    }
    // The X server went away: nothing more to read, and the launcher ends.
    if (xcb_connection_has_error(conn)) notifier->setEnabled(false);
  }

  // ---- StatusNotifierItem

  bool open_bus(const std::optional<std::string>& address, std::string* why) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (address) {
      bus_name = QStringLiteral("tarvell-tray-%1").arg(next_connection++);
      bus = QDBusConnection::connectToBus(QString::fromStdString(*address), bus_name);
    }
    if (!bus.isConnected() || bus.interface() == nullptr) {
      *why = "no session bus: " + bus.lastError().message().toStdString();
      return false;
    }
    const QString name = QString::fromUtf8(kStatusNotifierWatcher);
    service = std::make_unique<QDBusServiceWatcher>(name, bus, QDBusServiceWatcher::WatchForOwnerChange);
    // A handover from one host to another has a non-empty new owner, so it gives one Appeared and
    // no Gone.
    QObject::connect(service.get(), &QDBusServiceWatcher::serviceOwnerChanged,
                     [this](const QString&, const QString&, const QString& now) {
                       presence.status_notifier = !now.isEmpty();
                       announce(now.isEmpty() ? TrayChange::Gone : TrayChange::Appeared);
                     });
    presence.status_notifier = bus.interface()->isServiceRegistered(name).value();
    return true;
  }
};

TrayWatch::TrayWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
TrayWatch::~TrayWatch() = default;

const TrayPresence& TrayWatch::presence() const { return impl_->presence; }

std::unique_ptr<TrayWatch> TrayWatch::create(Handler on_change, Options options, std::string* error) {
  auto impl = std::make_unique<Impl>();
  // Stays as the X reason when X is not tried at all. One working side is enough, and the other
  // side's reason is then dropped.
  std::string x_why = "not on X", bus_why;
  bool x = false;
  if (options.display || QGuiApplication::platformName() == QLatin1String("xcb")) {
    x = impl->open_x(options.display ? options.display->c_str() : nullptr, &x_why);
  }
  bool bus = impl->open_bus(options.session_bus, &bus_why);
  if (!x && !bus) {
    if (error) *error = x_why + "; " + bus_why;
    return nullptr;
  }
  // Set last, so that what was found at the start is not announced.
  impl->on_change = std::move(on_change);
  return std::unique_ptr<TrayWatch>(new TrayWatch(std::move(impl)));
}

}  // namespace tarvell::ui::platform
