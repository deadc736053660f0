// Agent conversation mode: a turn captures the query field, Enter sends the
// field's text as the next turn, and the agent pump re-queries (at most once
// per 100 ms) while the agent answers.
#include "async/current_runtime.h"
#include "base/log.h"
#include "base/text.h"
#include "ui/views/launcher.h"

#include <fmt/format.h>

namespace tarvell::ui::views {
namespace {

constexpr const char* kLogTarget = "tarvell_ui::launcher";

using ChangeReceiver = async::WatchReceiver<std::uint64_t>;

bool running(domain::AgentHost& host) { return std::holds_alternative<domain::agent_phase::Running>(host.phase()); }

// The runtime side of one wait: the receiver lives here while it waits and
// comes back once the counter changed; nothing once the sender is gone.
asio::awaitable<std::optional<ChangeReceiver>> next_change(ChangeReceiver rx) {
  bool alive = co_await rx.changed();
  if (!alive) co_return std::nullopt;
  co_return std::optional<ChangeReceiver>(std::move(rx));
}

gui::Task<void> run_agent_pump(ChangeReceiver rx, asio::any_io_executor runtime, gui::WeakEntity<LauncherView> view,
                           gui::App* app) {
  // The receiver counts as changed when the pump starts: the first pass
  // does not wait.
  bool first = true;
  for (;;) {
    if (!first) {
      auto wait = next_change(std::move(rx));
      std::optional<ChangeReceiver> back = co_await gui::on_runtime(runtime, std::move(wait));
      if (!back) co_return;
      rx = std::move(*back);
    }
    first = false;
    co_await gui::timer(kAgentPumpPause);
    rx.borrow();  // what arrived during the pause is folded into this pass
    bool go_on = false;
    bool exists = view.update(*app, [&](LauncherView& v, gui::Cx<LauncherView>& cx) {
      if (!v.deps.agent_host) return;
      if (v.active) {
        v.kickoff(cx);
        if (running(*v.deps.agent_host)) v.scroll.scroll_to_bottom();
      }
      go_on = running(*v.deps.agent_host);
    });
    if (!exists || !go_on) co_return;
  }
}

}  // namespace

bool LauncherView::send_turn(const std::string& provider, const std::string& prompt, gui::Cx<LauncherView>& cx) {
  if (!deps.agent_host) return false;
  deps.agent_host->start_turn(provider, prompt);
  conversation = provider;
  input.update(cx.app(), [&](QueryInput& q, gui::Cx<QueryInput>& qcx) {
    q.set_text_silent("", qcx);
    q.set_placeholder_override(fmt::format("message {} — esc to leave", provider), qcx);
  });
  kickoff(cx);
  auto runtime = async::current_runtime();
  if (!runtime) {
    log::error(kLogTarget, "no runtime; the agent pump did not start");
    agent_pump.reset();
    return true;
  }
  agent_pump = gui::spawn_task(cx.app().executor(),
                               run_agent_pump(deps.agent_host->subscribe(), *runtime, cx.weak_entity(), &cx.app()));
  return true;
}

bool LauncherView::send_captured_draft(gui::Cx<LauncherView>& cx) {
  if (!conversation) return false;
  std::string draft(text::trim(input.read().text()));
  if (draft.empty()) return false;
  std::string provider = *conversation;
  return send_turn(provider, draft, cx);
}

bool LauncherView::leave_conversation(gui::Cx<LauncherView>& cx) {
  if (!conversation) return false;
  conversation.reset();
  input.update(cx.app(), [](QueryInput& q, gui::Cx<QueryInput>& qcx) { q.set_placeholder_override(std::nullopt, qcx); });
  kickoff(cx);
  cx.notify();
  return true;
}

void LauncherView::release_capture(gui::Cx<LauncherView>& cx) { leave_conversation(cx); }

}  // namespace tarvell::ui::views
