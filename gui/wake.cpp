/*
 * Calls a hook when the machine wakes, by subscribing to logind's PrepareForSleep signal over
 * D-Bus. create() picks the bus, connects the receiver's slot and hands out an observer only when
 * both steps succeed; destroying the observer ends the subscription.
 */
#include "gui/wake.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QObject>

#include <atomic>

namespace tarvell::gui {

namespace {
// A connection name of its own per observer.
std::atomic<int> next_connection{0};
}  // namespace

class WakeReceiver : public QObject {
  Q_OBJECT
 public:
  std::function<void()> on_wake;
 public Q_SLOTS:
  // The signal comes with true before sleep and with false after waking; only the latter calls the
  // hook.
  void prepare_for_sleep(bool sleeping) {
    if (!sleeping && on_wake) on_wake();
  }
};

struct WakeObserver::Impl {
  QString name;
  bool private_bus = false;
  WakeReceiver receiver;
  // Only a connection opened under its own name is closed; the system bus connection is shared by
  // the process.
  ~Impl() {
    if (private_bus) QDBusConnection::disconnectFromBus(name);
  }
};

WakeObserver::WakeObserver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WakeObserver::~WakeObserver() = default;

std::unique_ptr<WakeObserver> WakeObserver::create(std::function<void()> on_wake,
                                                   std::optional<std::string> bus_address, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->receiver.on_wake = std::move(on_wake);
  QDBusConnection conn = QDBusConnection::systemBus();
  if (bus_address) {
    impl->name = QStringLiteral("tarvell-wake-%1").arg(next_connection++);
    conn = QDBusConnection::connectToBus(QString::fromStdString(*bus_address), impl->name);
    impl->private_bus = true;
  }
  if (!conn.isConnected()) {
    if (error) *error = conn.lastError().message().toStdString();
    return nullptr;
  }
  // The receiver lives in the heap-allocated Impl, so its address stays the same when the pointer
  // moves into the observer below.
  bool ok = conn.connect(QString(), QStringLiteral("/org/freedesktop/login1"),
                         QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                         &impl->receiver, SLOT(prepare_for_sleep(bool)));
  if (!ok) {
    if (error) *error = conn.lastError().message().toStdString();
    return nullptr;
  }
  return std::unique_ptr<WakeObserver>(new WakeObserver(std::move(impl)));
}

}  // namespace tarvell::gui

#include "wake.moc"
