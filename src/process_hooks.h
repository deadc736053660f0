#pragma once
// What the executable sets up for the whole process before start-up runs:
// the check for an X display, Qt's messages in our log, the panic hook,
// SIGTERM/SIGINT turned into the UI framework's quit, the Qt application
// itself, and the way out when the X connection breaks.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

class QApplication;

namespace tarvell::shell {

// Why the launcher cannot start here, as the one line to print, or nothing.
// Qt would pick xcb (QT_QPA_PLATFORM unset or naming xcb first) and DISPLAY
// is unset or names an X server we cannot connect to.
std::optional<std::string> missing_display(const char* qpa_platform, const char* display);

// Qt's own messages go to the log under the target "qt".
void route_qt_messages();

// The one line printed when Qt cannot load the platform plugin it was asked
// for (QT_QPA_PLATFORM naming one that is not installed, such as "wayland").
std::string missing_platform(const char* qpa_platform);

// Creates the Qt application (Qt Widgets: the menus need it) on the main
// thread, before the data directory and before any other thread exists, so
// that everything that draws (icons, skins, fonts) finds it made and no
// other thread becomes Qt's main one. Call it after route_qt_messages: a
// platform plugin Qt cannot load then ends the process here with
// missing_platform's line on standard error and a failure status, in place
// of Qt's abort, with nothing built or written.
std::unique_ptr<QApplication> start_gui();

// What to do when Qt reports that the X connection broke (it would call
// exit(1) next): on the main thread, in place of that exit, the warning is
// logged, `then` runs (the UI's quit and the ordered shutdown), and the
// process ends with _Exit(EXIT_FAILURE). An empty function clears it; the
// process then still ends with _Exit, without running anything.
void on_display_lost(std::function<void()> then);

// True for Qt's warning that the X connection broke.
bool is_display_lost_warning(std::string_view text);

// One of our own bugs, thrown where it was found.
class Bug : public std::logic_error {
 public:
  explicit Bug(const std::string& what, std::source_location where = std::source_location::current())
      : std::logic_error(what), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// The text and the location the panic hook logs for a payload: what() of a
// standard exception ("<non-string panic payload>" otherwise), and
// "file:line:column" of a Bug ("unknown" otherwise).
struct PanicReport {
  std::string text;
  std::string location;
};
PanicReport describe_panic(std::exception_ptr payload);

// Installs the terminate handler: logs "panic: {}" at error level with the
// field location, then calls the handler that was in force.
void install_panic_hook();

// Blocks SIGTERM and SIGINT in this thread (call it before any other thread
// exists, so all of them inherit the mask) and opens a signalfd for them.
// When the UI framework starts, a notifier on its main loop turns each of
// them into the App's quit, so quit hooks and the ordered shutdown run.
// SIGPIPE is ignored: a write to a peer that went away (the X server, a
// child's pipe) fails with EPIPE where its caller handles it, instead of
// ending the process before the ordered shutdown.
void route_quit_signals();

}  // namespace tarvell::shell
