// The event pumps: UI tasks that wait on the runtime for the next message of
// their queue or broadcast and act on the launcher view through one window
// update per message.
#include "base/log.h"
#include "ui/host.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarvell::ui {
namespace {

constexpr std::string_view kTarget = "tarvell_ui";

// One receive, on the runtime. The receiver is shared with the runtime side,
// so a pump dropped while it waits leaves nothing dangling there.
template <class Rx>
using RecvResult = typename std::invoke_result_t<decltype(&Rx::recv), Rx&>::value_type;

template <class Rx>
asio::awaitable<RecvResult<Rx>> recv_on_runtime(std::shared_ptr<Rx> rx) {
  co_return co_await rx->recv();
}

template <class Rx>
auto next(const std::shared_ptr<Rx>& rx, const asio::any_io_executor& rt) {
  return gui::on_runtime(rt, recv_on_runtime(rx));
}

constexpr gui::Duration kLateDeactivationPoll = std::chrono::milliseconds(10);
constexpr gui::Duration kLateDeactivationBound = std::chrono::seconds(2);

// The executor's time when the window is hidden but still counted active,
// nothing otherwise (or when the window is gone).
std::optional<gui::Instant> stale_since(const LauncherHandle& window) {
  std::optional<gui::Instant> at;
  (void)window.update([&](views::LauncherView&, gui::Window& w, gui::Cx<views::LauncherView>& cx) {
    if (!w.visible() && w.is_active()) at = cx.app().executor().now();
  });
  return at;
}

}  // namespace

std::string_view failure_text(UpdateFailure f) {
  switch (f) {
    case UpdateFailure::AppReleased: return "the application has been released";
    case UpdateFailure::AppQuitting: return "the application is quitting";
    case UpdateFailure::WindowGone: return "the window no longer exists";
    case UpdateFailure::NotLauncher: return "the window's root view is not the launcher view";
    case UpdateFailure::Borrowed: return "the application is already being updated";
  }
  return "unknown";
}

std::expected<LauncherHandle::Target, UpdateFailure> LauncherHandle::resolve() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(UpdateFailure::AppReleased);
  if (app->quitting()) return std::unexpected(UpdateFailure::AppQuitting);
  auto holder = window_.lock();
  if (!holder || !holder->window) return std::unexpected(UpdateFailure::WindowGone);
  auto cell = std::dynamic_pointer_cast<gui::EntityCell<View>>(holder->root);
  if (!cell || !cell->value) return std::unexpected(UpdateFailure::NotLauncher);
  // A second update inside one in progress would hand out the state twice.
  if (app->in_update() || cell->updating) return std::unexpected(UpdateFailure::Borrowed);
  return Target{std::move(app), std::move(holder), std::move(cell)};
}

void initial_window_update(const LauncherHandle& window, bool start_hidden) {
  (void)window.update([&](views::LauncherView& v, gui::Window& w, gui::Cx<views::LauncherView>& cx) {
    set_window_fade(cx.app(), v.theme && v.theme->window_fade);
    if (!start_hidden) v.place_window(w, cx);
  });
}

gui::Task<void> reload_pump(ReloadReceiver receiver, LauncherHandle window, asio::any_io_executor rt) {
  auto rx = std::make_shared<ReloadReceiver>(std::move(receiver));
  for (;;) {
    auto item = co_await next(rx, rt);
    if (std::holds_alternative<async::Closed>(item)) co_return;
    if (const auto* lag = std::get_if<async::Lagged>(&item)) {
      log::warn(kTarget, "reload pump lagged; reloads skipped", {{"dropped", lag->missed}});
      continue;
    }
    const auto& reload = std::get<HotReload>(item);
    (void)window.update([&](views::LauncherView& v, gui::Window& w, gui::Cx<views::LauncherView>& cx) {
      log::debug(kTarget, "reload applied",
                 {{"kind", std::holds_alternative<HotReload::Theme>(reload.v) ? "theme" : "keymap"}});
      v.apply_reload(reload, w, cx);
    });
  }
}

gui::Task<void> summon_pump(async::Receiver<SummonRequest> receiver, LauncherHandle window,
                            asio::any_io_executor rt) {
  auto rx = std::make_shared<async::Receiver<SummonRequest>>(std::move(receiver));
  for (;;) {
    auto request = co_await next(rx, rt);
    if (!request) co_return;
    // A hidden window that the toolkit still counts as active: on X11 it hears
    // of the focus leaving an unmapped window only a while later (it first
    // waits for a focus-in that might follow). Bringing the window back before
    // then leaves that late deactivation to land on the window this press
    // showed, which dismisses it: the toggle is lost. So the press waits until
    // the toolkit has heard; a toolkit that never tells is given up on after
    // a bound, and the press then acts on what it knows.
    if (auto since = stale_since(window)) {
      log::debug(kTarget, "summon waits for the toolkit to hear the focus go");
      for (;;) {
        co_await gui::timer(kLateDeactivationPoll);
        auto now = stale_since(window);
        if (!now || *now - *since >= kLateDeactivationBound) break;
      }
    }
    auto done = window.update([&](views::LauncherView& v, gui::Window& w, gui::Cx<views::LauncherView>& cx) {
      // A hidden window holds no focus. On X11 the toolkit hears of the focus
      // leaving an unmapped window only some time later, so a press soon after
      // a dismiss would find it still "active" and dismiss it once more.
      const bool stale = !w.visible() && w.is_active();
      // And the other way: a press soon after the window was shown can come
      // before the toolkit has read that the server gave it the focus.
      const bool unheard = w.visible() && !w.is_active() && window_holds_focus(cx.app());
      bool active = (w.is_active() && !stale) || unheard || v.preview_state == views::PreviewState::Watching;
      log::debug(kTarget, "summon hotkey fired", {{"active", active}});
      if (active) {
        if (auto capture = std::exchange(v.pending_capture, std::nullopt)) {
          // The press itself is the shortcut the plugin asked for.
          if (v.deps.plugin_host) {
            v.deps.plugin_host->activate(capture->first, capture->second, domain::activation::Text{v.deps.hotkey});
          }
          v.kickoff(cx);
          cx.notify();
        } else {
          v.dismiss(cx);
        }
        return;
      }
      v.place_window(w, cx);
      if (v.deps.recompose_theme) v.deps.recompose_theme();
      // The toolkit never saw the focus go, so it will not report it coming
      // back: the view hears it from here, or its field stays inactive and a
      // later focus loss would not dismiss it.
      if (stale) w.set_active(false);
      // Our layer activates only a shown window.
      w.show();
      activate_window(cx.app(), request->x_time);
      if (stale) w.set_active(true);
      cx.notify();
    });
    if (!done) log::warn(kTarget, "summon window update failed", {{"error", failure_text(done.error())}});
  }
}

gui::Task<void> menu_pump(menubar::MenuBar bar, LauncherHandle window, std::shared_ptr<domain::PluginHost> plugins,
                          std::shared_ptr<domain::UpdateHost> updates, asio::any_io_executor rt) {
  // The tray item stays while the pump runs; it leaves with the pump's frame.
  auto tray = std::move(bar.tray);
  auto rx = std::make_shared<async::Receiver<menubar::MenuAction>>(std::move(bar.actions));
  using Kind = menubar::MenuAction::Kind;
  using View = views::LauncherView;
  for (;;) {
    auto action = co_await next(rx, rt);
    if (!action) co_return;
    switch (action->kind) {
      case Kind::Settings:
        (void)window.update([](View& v, gui::Window& w, gui::Cx<View>& cx) {
          v.place_window(w, cx);
          // A dismissed launcher is hidden; settings must be seen.
          w.show();
          v.open_settings(w, cx);
        });
        break;
      case Kind::Updates:
        (void)window.update([](View& v, gui::Window& w, gui::Cx<View>& cx) { v.place_window(w, cx); });
        if (updates) updates->choose(domain::UpdateChoice::Check);
        break;
      case Kind::Quit:
        (void)window.update([](View&, gui::Window&, gui::Cx<View>& cx) { cx.app().quit(); });
        break;
      case Kind::Command:
        if (plugins) plugins->run_command(action->plugin, action->command);
        break;
    }
  }
}

gui::Task<void> quit_for_update_pump(async::BroadcastReceiver<QuitForUpdate> receiver, LauncherHandle window,
                                     asio::any_io_executor rt) {
  auto rx = std::make_shared<async::BroadcastReceiver<QuitForUpdate>>(std::move(receiver));
  auto item = co_await next(rx, rt);
  if (!std::holds_alternative<QuitForUpdate>(item)) co_return;
  log::info(kTarget, "quitting so the updater can install");
  (void)window.update([](views::LauncherView&, gui::Window&, gui::Cx<views::LauncherView>& cx) { cx.app().quit(); });
}

}  // namespace tarvell::ui
