/*
 * Turns queued theme requests into broadcast themes, with at most one rebuild and one compose for
 * a burst of messages. The loop blocks for a first message, folds in whatever else is already
 * waiting, rebuilds unless only a recompose is left, then composes and times the result. It takes
 * no lock, so the engine must not be used elsewhere while the loop runs.
 */
#include "ui/theme_worker.h"

#include "base/log.h"

#include <chrono>
#include <limits>
#include <thread>

namespace tarvell::ui {

namespace {
constexpr const char* kTarget = "tarvell_ui::theme";

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  // A zero or negative span gives 0, since the cast below would turn a negative count into a huge
  // unsigned one.
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1'000'000u;
}

void report(const std::vector<std::string>& problems, const domain::AlertSender& alerts) {
  for (const auto& p : problems) {
    log::warn(kTarget, p);
    alerts.send(domain::PluginAlert::error("theme", p));  // nobody listening: dropped
  }
}
}  // namespace

ThemeMsg fold_theme_msg(ThemeMsg pending, ThemeMsg newer) {
  if (std::holds_alternative<ThemeMsg::Recompose>(pending.v)) return newer;
  if (std::holds_alternative<ThemeMsg::Switch>(newer.v)) return newer;
  return pending;
}

void run_theme_worker(ThemeEngine& engine, ThemeMsgReceiver& rx, const domain::AlertSender& alerts,
                      const ReloadSender& reloads) {
  while (auto first = rx.recv_blocking()) {
    ThemeMsg pending = std::move(*first);
    while (auto more = rx.try_recv()) pending = fold_theme_msg(std::move(pending), std::move(*more));

    if (!std::holds_alternative<ThemeMsg::Recompose>(pending.v)) {
      // The name goes in before the rebuild so that the rebuild works with it; a Rebuild message
      // keeps the current name.
      if (auto* sw = std::get_if<ThemeMsg::Switch>(&pending.v)) engine.set_theme_name(std::move(sw->name));
      report(engine.rebuild(), alerts);
    }

    auto started = std::chrono::steady_clock::now();
    if (auto composed = engine.compose()) {
      report(composed->problems, alerts);
      reloads.send(HotReload{HotReload::Theme{std::make_shared<const Theme>(std::move(composed->theme))}});
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    auto decode = engine.image_decode_time();
    if (decode.count() != 0) log::debug(kTarget, "theme images decoded", {{"ms", whole_ms(decode)}});
    std::uint64_t ms = whole_ms(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed) - decode);
    // Fractions are cut off, so 5'999'999 ns counts as 5 and logs at trace, while 6'000'000 ns
    // warns.
    if (ms <= 5) log::trace(kTarget, "theme compose", {{"ms", ms}});
    else log::warn(kTarget, "theme compose was slow", {{"ms", ms}});
  }
}

void spawn_theme_worker(ThemeEngine engine, ThemeMsgReceiver rx, domain::AlertSender alerts, ReloadSender reloads) {
  std::thread([engine = std::move(engine), rx = std::move(rx), alerts = std::move(alerts),
               reloads = std::move(reloads)]() mutable { run_theme_worker(engine, rx, alerts, reloads); })
      .detach();
}

}  // namespace tarvell::ui
