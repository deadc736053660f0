#pragma once
// What the UI side receives from start-up: every port, service, broadcast and
// callback the launcher window works with. Fields are released in their
// declaration order (see ~AppDeps), the services first.
#include "domain/agent.h"
#include "domain/alert.h"
#include "domain/ports.h"
#include "domain/update.h"
#include "frecency/frecency_service.h"
#include "search/orchestrator.h"
#include "ui/hot_reload.h"
#include "ui/keymap.h"
#include "ui/theme.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tarvell::ui {

// The message of the quit-for-update broadcast carries nothing.
struct QuitForUpdate {};

struct AppDeps {
  std::shared_ptr<search::SearchOrchestrator> orchestrator;
  std::shared_ptr<domain::AppLauncher> launcher;
  std::shared_ptr<frecency::FrecencyService> frecency;
  std::shared_ptr<domain::PluginHost> plugin_host;
  std::shared_ptr<domain::IconProvider> icon_provider;
  std::shared_ptr<domain::AgentHost> agent_host;    // empty without a usable agent tool
  std::shared_ptr<domain::UpdateHost> update_host;  // empty without an updater
  std::shared_ptr<const Theme> theme;
  Keymap keymap;
  domain::AlertSender alerts{domain::kAlertCapacity};
  std::string hotkey;
  ReloadSender reload{kReloadCapacity};
  std::function<void()> on_wake;          // empty: absent
  std::function<void()> on_quit;          // empty: absent
  std::function<void(double, double)> save_origin;
  std::function<void()> recompose_theme;  // empty: absent
  std::optional<async::BroadcastSender<QuitForUpdate>> quit_for_update;
  std::optional<std::pair<double, double>> saved_origin;
  bool autostart = false;

  AppDeps() = default;
  AppDeps(AppDeps&&) noexcept = default;
  AppDeps& operator=(AppDeps&&) noexcept = default;
  // C++ would release the fields last to first; the services go first.
  ~AppDeps() { release(); }

  void release() {
    orchestrator.reset();
    launcher.reset();
    frecency.reset();
    plugin_host.reset();
    icon_provider.reset();
    agent_host.reset();
    update_host.reset();
    theme.reset();
    keymap = Keymap{};
    { auto gone = std::move(alerts); }
    hotkey.clear();
    { auto gone = std::move(reload); }
    on_wake = nullptr;
    on_quit = nullptr;
    save_origin = nullptr;
    recompose_theme = nullptr;
    quit_for_update.reset();
  }
};

}  // namespace tarvell::ui
