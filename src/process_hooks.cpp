#include "src/process_hooks.h"

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QtGlobal>
#include <fmt/format.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "base/log.h"
#include "gui/app.h"

namespace tarvell::shell {

namespace {
constexpr const char* kTarget = "tarvell::process";

std::string_view first_platform(std::string_view spec) {
  // "xcb", "xcb:arg=1", "wayland;xcb": the first entry, without its arguments.
  spec = spec.substr(0, spec.find(';'));
  return spec.substr(0, spec.find(':'));
}
}  // namespace

std::optional<std::string> missing_display(const char* qpa_platform, const char* display) {
  if (qpa_platform && *qpa_platform && first_platform(qpa_platform) != "xcb") return std::nullopt;
  constexpr const char* kHow = "run it under a virtual one with: xvfb-run -a ./scripts/run.sh";
  if (!display || !*display) return fmt::format("tarvell needs an X display and DISPLAY is not set; {}", kHow);
  xcb_connection_t* c = xcb_connect(display, nullptr);
  const bool failed = xcb_connection_has_error(c) != 0;
  xcb_disconnect(c);
  if (failed) return fmt::format("tarvell needs an X display and cannot reach {}; {}", display, kHow);
  return std::nullopt;
}

std::string missing_platform(const char* qpa_platform) {
  const std::string named = qpa_platform && *qpa_platform ? std::string(first_platform(qpa_platform)) : "xcb";
  return fmt::format("tarvell cannot open a display: Qt has no usable \"{}\" platform plugin here (QT_QPA_PLATFORM); "
                     "unset QT_QPA_PLATFORM to run on X, or run it under a virtual X server with: "
                     "xvfb-run -a ./scripts/run.sh",
                     named);
}

bool is_display_lost_warning(std::string_view text) { return text.starts_with("The X11 connection broke"); }

// ---- Qt's messages

namespace {
// Set while the application is being made: a fatal message then is Qt giving
// up on its platform plugin.
std::atomic<bool> g_starting_gui = false;
std::thread::id g_main_thread;
std::function<void()> g_display_lost;  // main thread only
bool g_display_lost_running = false;

[[noreturn]] void end_for_lost_display() {
  log::warn(kTarget, "the X display went away; quitting");
  // Anything the shutdown makes Qt say about the dead connection again must
  // not start a second one inside the first.
  if (!g_display_lost_running) {
    g_display_lost_running = true;
    if (auto then = std::exchange(g_display_lost, nullptr)) then();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

void qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  log::Level level = log::Level::Debug;
  switch (type) {
    case QtDebugMsg: level = log::Level::Debug; break;
    case QtInfoMsg: level = log::Level::Info; break;
    case QtWarningMsg: level = log::Level::Warn; break;
    case QtCriticalMsg:
    case QtFatalMsg: level = log::Level::Error; break;
  }
  const std::string message = text.toStdString();
  const char* category = context.category ? context.category : "default";
  if (std::strcmp(category, "default") == 0)
    log::write(level, "qt", message);
  else
    log::write(level, "qt", message, {{"category", category}});
  if (type == QtFatalMsg && g_starting_gui.load()) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", missing_platform(std::getenv("QT_QPA_PLATFORM")).c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  // Qt's xcb plugin calls exit(1) right after this warning, on the main
  // thread: static destructors would race our threads and nothing would be
  // shut down in order. We never return to it.
  if (type == QtWarningMsg && is_display_lost_warning(message) && std::this_thread::get_id() == g_main_thread)
    end_for_lost_display();
  // Qt aborts after a fatal message whatever the handler does.
}
}  // namespace

void route_qt_messages() {
  g_main_thread = std::this_thread::get_id();
  qInstallMessageHandler(qt_message);
}

std::unique_ptr<QApplication> start_gui() {
  // Qt keeps these for the life of the application. Our own arguments stay
  // out of Qt's parsing, and the class name windows get stays "tarvell".
  static int argc = 1;
  static char name[] = "tarvell";
  static char* argv[] = {name, nullptr};
  g_starting_gui = true;
  auto app = std::make_unique<QApplication>(argc, argv);
  g_starting_gui = false;
  return app;
}

void on_display_lost(std::function<void()> then) { g_display_lost = std::move(then); }

// ---- panic hook

PanicReport describe_panic(std::exception_ptr payload) {
  PanicReport r{"<non-string panic payload>", "unknown"};
  if (!payload) return r;
  try {
    std::rethrow_exception(payload);
  } catch (const Bug& b) {
    r.text = b.what();
    r.location = fmt::format("{}:{}:{}", b.where().file_name(), b.where().line(), b.where().column());
  } catch (const std::exception& e) {
    r.text = e.what();
  } catch (const char* s) {
    r.text = s ? s : "";
  } catch (const std::string& s) {
    r.text = s;
  } catch (...) {
  }
  return r;
}

namespace {
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  const PanicReport r = describe_panic(std::current_exception());
  log::error(kTarget, "panic: " + r.text, {{"location", r.location}});
  std::fflush(stdout);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}
}  // namespace

void install_panic_hook() { g_previous_terminate = std::set_terminate(on_terminate); }

// ---- quit signals

namespace {
int g_signal_fd = -1;

void on_quit_signal(QSocketNotifier* notifier) {
  auto* app = gui::App::current();
  if (!app) {
    // The framework is up but the App not yet: ask again shortly, leaving
    // the signal unread so it is not lost.
    notifier->setEnabled(false);
    QTimer::singleShot(20, notifier, [notifier] { notifier->setEnabled(true); });
    return;
  }
  signalfd_siginfo info{};
  while (::read(g_signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    log::info(kTarget, "quit signal received", {{"signal", ::sigabbrev_np(static_cast<int>(info.ssi_signo))}});
  app->quit();
}

// Runs inside QCoreApplication's constructor, on the main thread.
void watch_quit_signals() {
  if (g_signal_fd < 0) return;
  auto* notifier = new QSocketNotifier(g_signal_fd, QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier] { on_quit_signal(notifier); });
}
}  // namespace

void route_quit_signals() {
  // Children get the default back (process::spawn resets every signal).
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_signal_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (g_signal_fd < 0) {
    log::warn(kTarget, "could not watch quit signals", {{"error", std::strerror(errno)}});
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  qAddPreRoutine(watch_quit_signals);
}

}  // namespace tarvell::shell
