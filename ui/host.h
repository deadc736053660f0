#pragma once
// The UI host under `run`: the set-up on a running gui::App, the start-up
// task, the launcher window as the pumps hold it, and the event pumps that
// carry reloads, summons, menu clicks and a quit for an update to the view.
//
// UI thread only. `run` (ui/tarvell.h) is `start_host` plus the Qt loop;
// tests drive `start_host` on an app of their own and run its executor.
#include "async/broadcast.h"
#include "async/channel.h"
#include "domain/ports.h"
#include "domain/update.h"
#include "gui/gui.h"
#include "gui/wake.h"
#include "ui/app.h"
#include "ui/menubar.h"
#include "ui/tarvell.h"
#include "ui/views/launcher.h"

#include <asio/any_io_executor.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::ui {

// Why a window update did not run its action.
enum class UpdateFailure { AppReleased, AppQuitting, WindowGone, NotLauncher, Borrowed };
std::string_view failure_text(UpdateFailure f);

// The launcher window as the host owns it: the window and its root view.
struct HostWindow {
  std::unique_ptr<gui::Window> window;
  std::shared_ptr<gui::EntityCellBase> root;
  HostWindow() = default;
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;
  // The view goes first; the window then drops the last hold on it.
  ~HostWindow() {
    root.reset();
    window.reset();
  }
};

// What the pumps keep of the window: weak holds on the app and the window.
class LauncherHandle {
 public:
  using View = views::LauncherView;
  LauncherHandle() = default;
  LauncherHandle(std::weak_ptr<gui::App> app, std::weak_ptr<HostWindow> window)
      : app_(std::move(app)), window_(std::move(window)) {}

  // Runs `f(LauncherView&, Window&, Cx<LauncherView>&)` now, inside an update
  // of the view; a failure runs nothing.
  template <class F>
  std::expected<void, UpdateFailure> update(F&& f) const {
    auto target = resolve();
    if (!target) return std::unexpected(target.error());
    gui::Window& window = *target->holder->window;
    gui::Entity<View>(target->cell).update(*target->app, [&](View& v, gui::Cx<View>& cx) { f(v, window, cx); });
    return {};
  }

 private:
  struct Target {
    std::shared_ptr<gui::App> app;
    std::shared_ptr<HostWindow> holder;
    std::shared_ptr<gui::EntityCell<View>> cell;
  };
  std::expected<Target, UpdateFailure> resolve() const;

  std::weak_ptr<gui::App> app_;
  std::weak_ptr<HostWindow> window_;
};

// The parts of the desktop the host reaches; tests give their own where the
// real one needs an X server or a tray.
struct HostEdges {
  std::function<std::optional<async::Receiver<SummonRequest>>(std::string_view)> register_hotkey =
      register_summon_hotkey;
  std::function<std::optional<menubar::MenuBar>(const std::vector<domain::MenuCommand>&, bool)> install_menu =
      menubar::install;
  std::function<void(gui::App&)> start_updater;  // empty: updater::start_installed
  std::function<std::unique_ptr<gui::Window>(gui::App&, gui::Window::Options)> open_window = gui::open_qt_window;
  std::optional<std::string> wake_bus;  // none: the system bus
};

// What the set-up leaves behind. Dropping it ends the pumps and closes the window.
struct Host {
  std::shared_ptr<gui::App> app;
  bool resident = false;
  bool start_hidden = false;
  std::shared_ptr<HostWindow> window;
  std::unique_ptr<gui::WakeObserver> wake;
  gui::TaskHandle startup;
  std::vector<gui::TaskHandle> pumps;  // started by the start-up task

  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();
  LauncherHandle handle() const { return LauncherHandle(app, window); }
};

// The set-up on a running app: wake and quit hooks, fonts, the hotkey, the
// window with its LauncherView, and the start-up task (spawned; it runs on
// the executor's next turn).
std::unique_ptr<Host> start_host(std::shared_ptr<gui::App> app, AppDeps deps, HostEdges edges = {});

// --- The pumps (UI tasks). `rt` is the async runtime the receivers wait on.

// Once the window exists: its fade from the theme, and its placement unless
// it opens hidden. A failure is ignored.
void initial_window_update(const LauncherHandle& window, bool start_hidden);

gui::Task<void> reload_pump(ReloadReceiver rx, LauncherHandle window, asio::any_io_executor rt);
gui::Task<void> summon_pump(async::Receiver<SummonRequest> rx, LauncherHandle window, asio::any_io_executor rt);
gui::Task<void> menu_pump(menubar::MenuBar bar, LauncherHandle window, std::shared_ptr<domain::PluginHost> plugins,
                          std::shared_ptr<domain::UpdateHost> updates, asio::any_io_executor rt);
gui::Task<void> quit_for_update_pump(async::BroadcastReceiver<QuitForUpdate> rx, LauncherHandle window,
                                     asio::any_io_executor rt);

}  // namespace tarvell::ui
