// The UI host's entry: the Qt application, our app over it with the embedded
// icons, the set-up, and the loop until the app has quit.
#include "ui/host.h"
#include "ui/icons.h"

#include <QApplication>

#include <chrono>
#include <memory>

namespace tarvell::ui {

void run(AppDeps deps) {
  // Menus need Qt Widgets; a caller that made its own application keeps it.
  static int argc = 1;
  static char name[] = "tarvell";
  static char* argv[] = {name, nullptr};
  std::unique_ptr<QApplication> qt;
  if (!QCoreApplication::instance()) qt = std::make_unique<QApplication>(argc, argv);
  // A resident launcher hides its only window; that is no reason to stop.
  if (auto* gui_app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    gui_app->setQuitOnLastWindowClosed(false);
  }

  bool ended = false;
  gui::App::Options opts;
  opts.quit = [&ended] {
    ended = true;
    QCoreApplication::quit();
  };
  auto app = std::make_shared<gui::App>(std::move(opts));
  app->set_assets(std::make_shared<icons::Assets>());
  {
    gui::QtExecutorDriver driver(app->executor());
    auto host = start_host(app, std::move(deps));
    if (!ended) QCoreApplication::exec();
    // The loop ended without our quit (someone quit Qt directly): the quit
    // hooks still run, with their usual bound.
    if (!ended) {
      app->quit();
      app->executor().run_until([&] { return ended; }, std::chrono::seconds(1));
    }
    host.reset();
    app->run_until_idle();
  }
  app.reset();
}

}  // namespace tarvell::ui
