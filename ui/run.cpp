// The UI host's entry: our app over the Qt application with the embedded
// icons, the set-up, and the loop until the app has quit.
#include "base/log.h"
#include "ui/host.h"
#include "ui/icons.h"
#include "ui/run.h"

#include <QApplication>

#include <chrono>
#include <memory>

namespace tarvell::ui {

namespace {
constexpr const char* kTarget = "tarvell_ui";

// The loop in progress, for a quit that cannot return to it.
struct Running {
  gui::App* app = nullptr;
  bool* ended = nullptr;
};
Running* g_running = nullptr;
}  // namespace

void run(AppDeps deps) {
  // The executable makes the application before start-up (shell::start_gui):
  // nothing may draw before it exists, and menus need Qt Widgets.
  auto* gui_app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!gui_app) {
    log::error(kTarget, "the UI host needs the Qt application made before start-up");
    return;
  }
  // A resident launcher hides its only window; that is no reason to stop.
  gui_app->setQuitOnLastWindowClosed(false);

  bool ended = false;
  gui::App::Options opts;
  opts.quit = [&ended] {
    ended = true;
    QCoreApplication::quit();
  };
  auto app = std::make_shared<gui::App>(std::move(opts));
  app->set_assets(std::make_shared<icons::Assets>());
  Running running{app.get(), &ended};
  g_running = &running;
  {
    gui::QtExecutorDriver driver(app->executor());
    auto host = start_host(app, std::move(deps));
    if (!ended) QCoreApplication::exec();
    // The loop ended without our quit (someone quit Qt directly): the quit
    // hooks still run, with their usual bound.
    if (!ended) quit_in_place();
    g_running = nullptr;
    host.reset();
    app->run_until_idle();
  }
  app.reset();
}

void quit_in_place() {
  if (!g_running) return;
  g_running->app->quit();
  g_running->app->executor().run_until([] { return *g_running->ended; }, std::chrono::seconds(1));
}

}  // namespace tarvell::ui
