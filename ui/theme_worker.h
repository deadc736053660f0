#pragma once
// The theme worker: one plain thread that owns the theme engine, folds the
// messages that pile up on its queue, rebuilds and composes as they ask,
// reports problems as warnings and error alerts from "theme", and broadcasts
// each new theme.
#include "async/channel.h"
#include "domain/alert.h"
#include "ui/hot_reload.h"
#include "ui/theme_engine.h"

#include <string>
#include <variant>

namespace tarvell::ui {

struct ThemeMsg {
  struct Switch {
    std::string name;
  };
  struct Rebuild {};
  struct Recompose {};
  std::variant<Switch, Rebuild, Recompose> v;

  static ThemeMsg switch_to(std::string name) { return ThemeMsg{Switch{std::move(name)}}; }
  static ThemeMsg rebuild() { return ThemeMsg{Rebuild{}}; }
  static ThemeMsg recompose() { return ThemeMsg{Recompose{}}; }
};

using ThemeMsgSender = async::Sender<ThemeMsg>;
using ThemeMsgReceiver = async::Receiver<ThemeMsg>;

// The pending message after a newer one arrived: a recompose gives way to
// anything; a switch or rebuild gives way only to a newer switch.
ThemeMsg fold_theme_msg(ThemeMsg pending, ThemeMsg newer);

// The worker loop; returns once every sender of the queue is gone.
void run_theme_worker(ThemeEngine& engine, ThemeMsgReceiver& rx, const domain::AlertSender& alerts,
                      const ReloadSender& reloads);

// Starts the loop on a thread of its own (unnamed, not joined).
void spawn_theme_worker(ThemeEngine engine, ThemeMsgReceiver rx, domain::AlertSender alerts, ReloadSender reloads);

}  // namespace tarvell::ui
