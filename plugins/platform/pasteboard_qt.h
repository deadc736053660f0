#pragma once
// The system pasteboard on Linux: the CLIPBOARD selection of Qt's clipboard.
// Qt's clipboard works only on the thread that owns the QGuiApplication, so
// each call from another thread is posted there and waited for at most
// `bound`: a plugin worker must never wait without bound on the UI thread,
// which may itself be waiting for a worker during shutdown. On the GUI thread
// the call runs directly. Without a QGuiApplication, or when the GUI thread
// does not answer in time, copy fails and get gives nothing.
#include <chrono>
#include <memory>

#include "plugins/pasteboard.h"

namespace tarvell::plugins::platform {

std::shared_ptr<Pasteboard> make_system_pasteboard(std::chrono::milliseconds bound = std::chrono::seconds(2));

}  // namespace tarvell::plugins::platform
