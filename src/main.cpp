// The tarvell executable: process-wide set-up, then start-up, the UI loop
// and the ordered shutdown, then _Exit (nothing runs after the shutdown we
// control: no static destructors racing threads that are still winding down).
#include "base/log.h"
#include "base/log_file.h"
#include "gui/fonts.h"
#include "src/process_hooks.h"
#include "src/startup.h"
#include "ui/tarvell.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

std::filesystem::path own_executable(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return self;
  return std::filesystem::absolute(argv0, ec);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvell;
  // Before anything touches the data directory, and before Qt could abort on its own.
  if (auto why = shell::missing_display(std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"))) {
    std::fprintf(stderr, "%s\n", why->c_str());
    std::_Exit(EXIT_FAILURE);
  }
  log::init();
  // Beside standard output, where a user finds it when a toast says "check the log".
  if (auto file = log::default_log_file(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"))) {
    if (auto opened = log::log_to_file(*file); !opened)
      log::warn("tarvell", "could not open the log file", {{"path", file->string()}, {"error", opened.error()}});
  }
  shell::route_qt_messages();
  shell::install_panic_hook();
  shell::route_quit_signals();  // before any other thread starts
  gui::warm_font_config();
  // Before the data directory and before any task that could draw an icon or
  // decode an image: Qt's GUI classes need the application, and the thread
  // that makes it must be the first to touch Qt. The UI host keeps it.
  auto qt = shell::start_gui();

  shell::StartOptions options;
  options.args.assign(argv, argv + argc);
  options.executable = own_executable(argv[0]);
  options.run_ui = [](ui::AppDeps deps) { ui::run(std::move(deps)); };
  log::info("tarvell", "tarvell starting",
            {{"version", TARVELL_VERSION}, {"autostart", shell::has_autostart_flag(options.args)}});

  auto result = shell::run(std::move(options));
  std::fflush(stdout);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  std::_Exit(EXIT_SUCCESS);
}
