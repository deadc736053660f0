// The UI host's set-up and its start-up task: hooks for quit and wake, the
// fonts, the summon hotkey, the launcher window with its view, then the
// pumps, and in resident mode the accessory policy, the updater and the
// menu-bar item.
#include "async/current_runtime.h"
#include "base/log.h"
#include "gui/file_preview.h"
#include "ui/host.h"
#include "ui/updater.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>
#include <future>

namespace tarvell::ui {
namespace {

constexpr std::string_view kTarget = "tarvell_ui";

gui::BackgroundAppearance appearance(WindowBackground b) {
  switch (b) {
    case WindowBackground::Opaque: return gui::BackgroundAppearance::Opaque;
    case WindowBackground::Transparent: return gui::BackgroundAppearance::Transparent;
    case WindowBackground::Blurred: break;
  }
  // Blur is the compositor's; the layer gives the transparent base.
  return gui::BackgroundAppearance::Blurred;
}

// What the start-up task keeps until it ends.
struct StartupCaptures {
  Host* host = nullptr;
  bool opened = false;
  std::string open_error;
  std::shared_ptr<domain::PluginHost> plugin_host;
  std::shared_ptr<domain::UpdateHost> update_host;
  std::optional<ReloadSender> reload;
  std::optional<async::BroadcastSender<QuitForUpdate>> quit_for_update;
  std::optional<async::Receiver<SummonRequest>> summon;
  std::optional<asio::any_io_executor> runtime;
  HostEdges edges;
};

gui::Task<void> startup_task(std::shared_ptr<StartupCaptures> c) {
  Host& host = *c->host;
  gui::App& app = *host.app;
  if (!c->opened) {
    log::error(kTarget, "failed to open window", {{"error", c->open_error}});
    app.quit();
    co_return;
  }
  LauncherHandle window = host.handle();
  initial_window_update(window, host.start_hidden);
  if (!c->runtime) {
    log::error(kTarget, "no async runtime; the reload, summon and menu pumps do not run");
    co_return;
  }
  auto rt = *c->runtime;
  host.pumps.push_back(gui::spawn_task(app.executor(), reload_pump(c->reload->subscribe(), window, rt)));
  c->reload.reset();
  if (!c->summon) co_return;

  app.set_activation_policy(gui::ActivationPolicy::Accessory);
  host.pumps.push_back(gui::spawn_task(app.executor(), summon_pump(std::move(*c->summon), window, rt)));
  c->summon.reset();
  if (c->edges.start_updater) {
    c->edges.start_updater(app);
  } else {
    updater::start_installed(app);
  }
  std::vector<domain::MenuCommand> commands;
  if (c->plugin_host) commands = c->plugin_host->menu_commands();
  if (auto bar = c->edges.install_menu(commands, c->update_host != nullptr)) {
    host.pumps.push_back(gui::spawn_task(
        app.executor(), menu_pump(std::move(*bar), window, c->plugin_host, c->update_host, rt)));
  } else {
    log::warn(kTarget, "menu-bar item unavailable; continuing without it");
  }
  if (c->quit_for_update) {
    host.pumps.push_back(gui::spawn_task(app.executor(), quit_for_update_pump(c->quit_for_update->subscribe(), window, rt)));
  }
}

// The agent's shutdown on the runtime, as a completion the quit awaits.
gui::Completion agent_shutdown(const std::shared_ptr<domain::AgentHost>& agent,
                               const std::optional<asio::any_io_executor>& rt) {
  gui::Completion done;
  if (!rt) {
    done.complete();
    return done;
  }
  // The handler holds the agent until its shutdown has ended.
  asio::co_spawn(*rt, agent->shutdown(), [done, agent](std::exception_ptr) { done.complete(); });
  return done;
}

}  // namespace

Host::~Host() {
  startup.cancel();
  pumps.clear();
  wake.reset();
  window.reset();
}

std::unique_ptr<Host> start_host(std::shared_ptr<gui::App> app, AppDeps deps, HostEdges edges) {
  auto host = std::make_unique<Host>();
  host->app = app;
  auto runtime = async::current_runtime();
  // The hotkey's grab is a handful of round trips on an X connection of its
  // own: it runs beside the fonts and the window's creation instead of ahead
  // of them. The view needs to know whether it took, so it waits for it there.
  auto registering = std::async(std::launch::async,
                                [reg = edges.register_hotkey, spec = deps.hotkey] { return reg(spec); });

  // 1-3: wake, then the quit hooks in the order they must run.
  if (deps.on_wake) {
    host->wake = observe_wake(
        [on_wake = deps.on_wake] {
          log::info(kTarget, "system woke from sleep; refreshing indexes");
          on_wake();
        },
        edges.wake_bus);
  }
  if (deps.agent_host) {
    app->on_quit([agent = deps.agent_host, runtime] { return agent_shutdown(agent, runtime); });
  }
  if (deps.on_quit) {
    app->on_quit([on_quit = deps.on_quit] {
      on_quit();
      return gui::Completion::ready();
    });
  }
  // 4-6
  install_fonts(embedded_fonts());
  auto c = std::make_shared<StartupCaptures>();
  c->host = host.get();
  c->plugin_host = deps.plugin_host;
  c->update_host = deps.update_host;
  c->reload = deps.reload;
  c->quit_for_update = deps.quit_for_update;
  c->runtime = runtime;
  // Once: the future is spent by its first get().
  auto summoned = [&] {
    if (!registering.valid()) return;
    c->summon = registering.get();
    host->resident = c->summon.has_value();
    host->start_hidden = host->resident && deps.autostart;
  };

  // 7: the window, centred on the primary screen, with the view as its root.
  std::shared_ptr<const Theme> theme = deps.theme ? deps.theme : std::make_shared<const Theme>(Theme::dark());
  gui::Window::Options opts;
  opts.size = {theme->window_width, theme->window_height};
  opts.kind = gui::WindowKind::PopUp;
  try {
    auto w = edges.open_window(*app, opts);
    if (!w) throw std::runtime_error("the window system gave no window");
    auto holder = std::make_shared<HostWindow>();
    holder->window = std::move(w);
    gui::Window& window = *holder->window;
    window.set_background_appearance(appearance(theme->window_background));
    if (auto screens = gui::screen_frames(); !screens.empty()) {
      gui::Size size = window.size();
      const auto& s = screens.front();
      set_window_origin(*app, s.x + (s.w - size.w) / 2, s.y + (s.h - size.h) / 2);
    }
    // Our own previewer stands in for the system's preview panel.
    window.set_file_preview(std::make_shared<gui::PreviewWindow>(*app, window));
    summoned();
    auto view = views::LauncherView::create(std::move(deps), host->resident, window, *app);
    holder->root = view.cell();
    window.set_root(view);
    host->window = std::move(holder);
    if (!host->start_hidden) {
      window.show();
      window.activate();
    }
    c->opened = true;
  } catch (const std::exception& e) {
    c->open_error = e.what();
  }
  summoned();  // the window could not be made: the hotkey still decides residency
  c->edges = std::move(edges);

  // 8
  host->startup = gui::spawn_task(app->executor(), startup_task(c));
  return host;
}

}  // namespace tarvell::ui
