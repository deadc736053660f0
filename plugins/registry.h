#pragma once
// The plugin registry: scans the plugin roots, starts one worker per plugin,
// keeps the loaded list, swaps it on reload and restarts a gone worker on
// demand. It is the PluginHost the UI talks to, and it decides each plugin's
// home queries from the [home] pins and the recorded call history.
#include "domain/alert.h"
#include "domain/ports.h"
#include "domain/records.h"
#include "plugins/bindings.h"
#include "plugins/worker.h"

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvell::plugins {

inline constexpr const char* kRegistryLog = "tarvell_plugins::registry";

using TextPair = std::pair<std::string, std::string>;

// One loaded plugin, from the scan that made it until the next reload.
struct LoadedPlugin {
  std::optional<std::uint64_t> refresh_ms;
  PluginWorker worker;  // replaced in place by respawn, under the list's write lock
  std::filesystem::path dir;
  std::vector<TextPair> commands;  // (command name, label), sorted
  std::vector<TextPair> bindings;  // (keys, "plugin:{name}:{command}"), sorted
  std::vector<TextPair> menu;      // (command name, label) of menu commands, sorted
  std::optional<std::string> launch_query;
  std::optional<std::string> description;
  std::chrono::milliseconds query_timeout{0};
  std::size_t history = 0;
  std::atomic<std::uint32_t> respawns{0};
  std::uint8_t icon = 255;  // Icon index; 255 = none
  std::atomic<bool> not_running_reported{false};

  explicit LoadedPlugin(PluginWorker w) : worker(std::move(w)) {}
  const std::string& name() const { return worker.name(); }
  std::optional<domain::Icon> icon_glyph() const { return domain::Icon::from_index(icon); }
};

// A pin entry split at its first colon, both halves trimmed.
struct PinEntry {
  std::string_view name;
  std::string_view query;
  static PinEntry split(std::string_view entry);
};

class PluginRegistry final : public domain::PluginHost, public std::enable_shared_from_this<PluginRegistry> {
 public:
  using Plugins = std::vector<std::unique_ptr<LoadedPlugin>>;

  // The loaded list under its read lock, for as long as the view lives.
  class View {
   public:
    Plugins::const_iterator begin() const { return list_->begin(); }
    Plugins::const_iterator end() const { return list_->end(); }
    std::size_t size() const { return list_->size(); }
    // Nothing when no plugin of that name is loaded.
    const LoadedPlugin* find(std::string_view name) const;

   private:
    friend class PluginRegistry;
    View(std::shared_lock<std::shared_mutex> lock, const Plugins* list) : lock_(std::move(lock)), list_(list) {}
    std::shared_lock<std::shared_mutex> lock_;
    const Plugins* list_;
  };

  // Scans the roots (in priority order) and starts the workers. Never fails.
  // `start_thread` replaces std::thread for the workers (tests refuse starts with it).
  static std::shared_ptr<PluginRegistry> load_on(std::vector<std::filesystem::path> roots, HostEnv env,
                                                 domain::AlertSender alerts,
                                                 PluginWorker::ThreadStarter start_thread = {});
  static Plugins scan(const std::vector<std::filesystem::path>& roots, const HostEnv& env,
                      const domain::AlertSender& alerts, const PluginWorker::ThreadStarter& start_thread = {});

  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;
  ~PluginRegistry() override;

  // Rescans every root and swaps the list; new workers start before the old ones go.
  void reload();
  // Restarts the named plugin's worker (at most 3 attempts between reloads);
  // true when a new worker was installed.
  bool respawn(std::string_view plugin);

  View plugins() const;
  const domain::AlertSender& alerts() const { return alerts_; }
  const HostEnv& env() const { return env_; }
  const std::vector<std::filesystem::path>& roots() const { return roots_; }

  // ---- PluginHost ----
  void activate(std::string_view plugin, std::string_view callback, domain::ActivationArg arg) override;
  void run_command(std::string_view plugin, std::string_view command) override;
  void open_target(std::string_view plugin, std::string_view target) override;
  std::optional<std::uint64_t> refresh_ms(std::string_view plugin) override;
  std::vector<domain::MenuCommand> menu_commands() override;
  bool is_pinned(std::string_view plugin, std::string_view query) override;
  void toggle_pin(std::string_view plugin, std::string_view query) override;
  void record_call(std::string_view plugin, std::string_view query) override;

  // ---- pins, home queries, call history ----
  void set_pinned(std::vector<std::string> entries);
  std::vector<std::string> pinned() const;
  std::vector<std::string> home_queries_for(std::string_view plugin) const;
  void restamp_home();
  void set_history(std::string_view plugin, std::vector<std::string> recent);
  std::size_t history_size(std::string_view plugin) const;
  // Loads every plugin's recent calls in the background on `executor` (the
  // async runtime's); record_call starts its tasks there too, from any thread.
  static void attach_history(const std::shared_ptr<PluginRegistry>& registry,
                             std::shared_ptr<domain::PluginCallHistory> history, asio::any_io_executor executor);
  std::vector<TextPair> default_bindings() const;

 private:
  PluginRegistry(Plugins plugins, std::vector<std::filesystem::path> roots, HostEnv env, domain::AlertSender alerts,
                 PluginWorker::ThreadStarter start_thread);

  enum class Posted { NotLoaded, Sent, Full, Disconnected };
  Posted post(std::string_view plugin, Request request);
  void run_or_open(std::string_view plugin, std::string_view what, bool is_command);

  mutable std::shared_mutex plugins_mutex_;
  Plugins plugins_;
  std::uint64_t generation_ = 0;  // counts reloads; under plugins_mutex_
  std::vector<std::filesystem::path> roots_;
  HostEnv env_;
  domain::AlertSender alerts_;
  PluginWorker::ThreadStarter start_thread_;

  mutable std::shared_mutex pinned_mutex_;
  std::vector<std::string> pinned_;

  mutable std::shared_mutex recent_mutex_;
  std::unordered_map<std::string, std::vector<std::string>> recent_calls_;

  struct Attached {
    std::shared_ptr<domain::PluginCallHistory> history;
    std::weak_ptr<PluginRegistry> registry;
    asio::any_io_executor executor;
  };
  mutable std::shared_mutex history_mutex_;
  std::optional<Attached> call_history_;
};

}  // namespace tarvell::plugins
