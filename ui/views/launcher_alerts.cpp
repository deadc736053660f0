// Alerts: the pump that turns the alert broadcast into tasks, re-queries and
// toasts, and the rows that carry a running task.
#include "async/current_runtime.h"
#include "base/log.h"
#include "ui/views/launcher.h"

namespace tarvell::ui::views {
namespace {

constexpr const char* kLogTarget = "tarvell_ui::launcher";

// The toast kinds' text: the host or the message.
std::optional<std::string_view> toast_text(const domain::AlertKind& k) {
  if (const auto* h = std::get_if<domain::alert::Http>(&k)) return h->host;
  if (const auto* e = std::get_if<domain::alert::Error>(&k)) return e->message;
  if (const auto* i = std::get_if<domain::alert::Info>(&k)) return i->message;
  return std::nullopt;
}

// The receiving side, on the runtime: it owns the receiver and posts every
// alert (or a lag) to the UI thread; it ends with the broadcast or the view.
asio::awaitable<void> alerts_on_runtime(domain::AlertReceiver rx, std::shared_ptr<gui::Inbox> inbox, gui::App* app,
                                        gui::WeakEntity<LauncherView> view) {
  for (;;) {
    auto item = co_await rx.recv();
    if (std::holds_alternative<async::Closed>(item) || view.expired()) co_return;
    if (const auto* lag = std::get_if<async::Lagged>(&item)) {
      std::uint64_t dropped = lag->missed;
      inbox->post([app, view, dropped] {
        view.update(*app, [&](LauncherView& v, gui::Cx<LauncherView>& cx) { v.alerts_lagged(dropped, cx); });
      });
      continue;
    }
    auto alert = std::make_shared<domain::PluginAlert>(std::move(std::get<domain::PluginAlert>(item)));
    inbox->post([app, view, alert] {
      view.update(*app, [&](LauncherView& v, gui::Cx<LauncherView>& cx) { v.apply_alert(*alert, cx); });
    });
  }
}

gui::Task<void> await_alerts(asio::any_io_executor ex, asio::awaitable<void> work) {
  co_await gui::on_runtime(std::move(ex), std::move(work));
}

}  // namespace

void LauncherView::start_alert_pump(gui::Cx<LauncherView>& cx) {
  auto runtime = async::current_runtime();
  if (!runtime) {
    log::error(kLogTarget, "no async runtime; alerts are not shown");
    return;
  }
  auto work = std::make_shared<std::optional<asio::awaitable<void>>>(
      alerts_on_runtime(deps.alerts.subscribe(), cx.app().executor().inbox(), &cx.app(), cx.weak_entity()));
  auto ex = *runtime;
  alert_pump = cx.spawn(
      [ex, work](gui::WeakEntity<LauncherView>, gui::AsyncCx) { return await_alerts(ex, std::move(**work)); });
}

void LauncherView::alerts_lagged(std::uint64_t dropped, gui::Cx<LauncherView>& cx) {
  log::warn(kLogTarget, "alert pump lagged; alerts skipped", {{"dropped", dropped}});
  // A done alert may have been among the lost ones.
  tasks.clear();
  cx.notify();
}

void LauncherView::apply_alert(const domain::PluginAlert& alert, gui::Cx<LauncherView>& cx) {
  const std::string& source = alert.source;
  if (const auto* started = std::get_if<domain::alert::TaskStarted>(&alert.kind)) {
    tasks.insert_or_assign(source, ActiveTask{started->label, std::nullopt});
    cx.notify();
    return;
  }
  if (const auto* progress = std::get_if<domain::alert::TaskProgress>(&alert.kind)) {
    auto it = tasks.try_emplace(source, ActiveTask{"working", std::nullopt}).first;
    it->second.fraction = progress->fraction;
    cx.notify();
    return;
  }
  if (std::holds_alternative<domain::alert::TaskDone>(alert.kind)) {
    tasks.erase(source);
    cx.notify();
    return;
  }
  if (std::holds_alternative<domain::alert::Refresh>(alert.kind)) {
    if (window_active) kickoff(cx);
    return;
  }
  auto text = toast_text(alert.kind);
  if (!text) return;
  auto same = std::ranges::find_if(toasts, [&](const AlertToast& t) {
    return t.alert.source == source && t.alert.kind.index() == alert.kind.index() && toast_text(t.alert.kind) == text;
  });
  if (same != toasts.end()) {
    same->shown_at = cx.now();
  } else {
    toasts.push_back(AlertToast{alert, cx.now()});
  }
  cx.notify();
  // A render after the toast's life, so it goes even when nothing else repaints.
  cx.spawn([](gui::WeakEntity<LauncherView> me, gui::AsyncCx acx) -> gui::Task<void> {
      co_await gui::timer(kToastLife);
      me.update(acx.app(), [](LauncherView&, gui::Cx<LauncherView>& c) { c.notify(); });
    }).detach();
}

std::vector<TaskRow> LauncherView::task_rows() const {
  std::vector<TaskRow> out;
  for (const auto& [source, task] : tasks) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto* p = std::get_if<domain::PluginRow>(&rows[i]->item);
      if (p && p->plugin == source) {
        out.push_back(TaskRow{source, i, task});
        break;
      }
    }
  }
  return out;
}

}  // namespace tarvell::ui::views
