#include "src/startup.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>

#include "agents/startup.h"
#include "async/current_runtime.h"
#include "base/log.h"
#include "frecency/frecency_service.h"
#include "indexing/file_indexer.h"
#include "indexing/platform/defaults.h"
#include "indexing/platform/macos.h"
#include "indexing/platform/system_icons.h"
#include "indexing/service.h"
#include "launcher/platform/macos.h"
#include "persistence/sqlite_app_repo.h"
#include "persistence/sqlite_file_index.h"
#include "persistence/sqlite_frecency.h"
#include "persistence/sqlite_plugin_calls.h"
#include "persistence/sqlite_plugin_state.h"
#include "plugins/number.h"
#include "plugins/platform/pasteboard_qt.h"
#include "plugins/registry.h"
#include "plugins/registry_sources.h"
#include "plugins/result_source.h"
#include "search/app_cache.h"
#include "search/app_source.h"
#include "search/file_source.h"
#include "search/orchestrator.h"
#include "search/recents_source.h"
#include "search/update_source.h"
#include "src/builtin_files.h"
#include "src/config.h"
#include "src/data_dir.h"
#include "src/database.h"
#include "src/hot_reload.h"
#include "src/index_tasks.h"
#include "src/process_hooks.h"
#include "src/window_state.h"
#include "ui/run.h"
#include "ui/theme_engine.h"
#include "ui/theme_worker.h"
#include "ui/updater.h"

#ifndef TARVELL_VERSION
#error "TARVELL_VERSION comes from the project's version in CMake"
#endif

namespace tarvell::shell {

namespace {

// The system has no profiler: a guard records nothing.
struct ProfGuard {};

struct ProfilingSlot {
  std::mutex mu;
  std::optional<ProfGuard> guard;
};

// The helper programs ship beside the executable (a build folder's bin/, or
// an installed bundle's Contents/MacOS).
std::filesystem::path helper(const StartOptions& o, const char* name) {
  return o.executable.parent_path() / name;
}

std::vector<std::string> strings_of(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// Every warning of the rebuild and the compose, each its own line; the
// built-in dark theme when composing gives nothing.
ui::Theme first_theme(ui::ThemeEngine& engine) {
  for (const auto& w : engine.rebuild()) log::warn(kShellTarget, w);
  auto composed = engine.compose();
  if (!composed) return ui::Theme::dark();
  for (const auto& w : composed->problems) log::warn(kShellTarget, w);
  return std::move(composed->theme);
}

}  // namespace

bool has_autostart_flag(std::span<const std::string> args) {
  return args.size() > 1 && std::ranges::find(args.subspan(1), "--autostart") != args.end();
}

void await_index_tasks(async::Runtime& runtime, std::vector<IndexTask> tasks,
                       std::chrono::steady_clock::duration limit) {
  auto wait_all = [](std::vector<IndexTask> tasks, std::chrono::steady_clock::duration limit) -> asio::awaitable<void> {
    for (auto& task : tasks) {
      auto outcome = co_await task.handle.wait_for(limit);
      switch (outcome.kind) {
        case async::JoinOutcome::Kind::Ended:
          break;
        case async::JoinOutcome::Kind::Failed:
          log::error(kShellTarget, "index task failed at shutdown", {{"task", task.name}, {"error", outcome.error}});
          break;
        case async::JoinOutcome::Kind::Running:
          log::warn(kShellTarget, "index task still running at quit; not waiting", {{"task", task.name}});
          break;
      }
    }
  };
  runtime.block_on(wait_all(std::move(tasks), limit));
}

std::expected<void, std::string> run(StartOptions o) {
  // 2. The profiling slot; on_quit empties it.
  auto profiling = std::make_shared<ProfilingSlot>();
  profiling->guard.emplace();

  // 4. Data directory.
  auto home = resolve_data_dir(o.env);
  if (!home) return std::unexpected(home.error());
  auto prepared = prepare_data_dir(*home);
  if (!prepared) return std::unexpected(prepared.error());
  const Paths paths = std::move(*prepared);

  // 5. Instance lock: held until the very end of this function.
  InstanceLock lock = InstanceLock::take(paths.home);
  if (lock.outcome() == InstanceLock::Outcome::AnotherInstance) return {};

  // 6, 7. Built-in plugins, first-run templates.
  ensure_sample_plugins(paths.builtin_plugins);
  remove_retired_plugins(paths.builtin_plugins);
  ensure_templates(paths.home);

  // 8. Configuration, after the fingerprint the watcher compares against.
  Fingerprint fingerprint = config_fingerprint(paths);
  LoadedConfig config = LoadedConfig::read(paths.config);

  // 9. First theme.
  ui::ThemeEngine engine(ui::ThemeSources{config.appearance.theme, paths.themes, paths.theme_toml, paths.theme_lua});
  auto theme = std::make_shared<const ui::Theme>(first_theme(engine));

  // 10. Index settings.
  const auto user_home = home_dir(o.env);
  const std::optional<std::filesystem::path> home_path = user_home ? std::optional(*user_home) : std::nullopt;
  IndexConfig index = IndexConfig::from_loaded(config, home_path);
  log_configuration_loaded(config, index);

  // 11. The start-up thread (login item, shadowed plugins); nobody waits for it.
  spawn_startup_thread(config.startup.launch_at_login, paths.plugins, o.login);

  // 12. Database.
  auto db = database::open_state_db(paths.db, [] { return std::chrono::system_clock::now(); });
  if (!db) return std::unexpected(db.error());

  // 14 (first, because every store runs its work on the runtime's blocking pool).
  std::optional<async::Runtime> runtime_slot;
  try {
    runtime_slot.emplace(async::default_worker_count());
  } catch (const std::exception& e) {
    return std::unexpected(std::string("could not build the async runtime: ") + e.what());
  }
  async::Runtime& runtime = *runtime_slot;
  const auto& pool = runtime.blocking_pool();

  // 13. Stores and core services.
  auto app_repo = std::make_shared<persistence::SqliteApplicationRepository>(*db, pool);
  auto frecency_store = std::make_shared<persistence::SqliteFrecencyStore>(*db, pool);
  auto frecency = std::make_shared<frecency::FrecencyService>(frecency_store);
  auto scanner = std::make_shared<indexing::platform::MacOsScanner>(pool);
  std::vector<std::filesystem::path> app_roots = index.app_roots;
  if (app_roots.empty()) app_roots = o.default_app_roots.value_or(indexing::platform::default_app_roots());
  scanner->set_roots(app_roots);
  scanner->set_icon_cache(paths.icons);
  scanner->set_converter(helper(o, "tarvell-sips"));
  auto indexing_service = std::make_shared<indexing::IndexingService>(scanner, app_repo);
  auto file_index = std::make_shared<persistence::SqliteFileIndex>(*db, pool);
  auto app_cache = std::make_shared<search::AppCache>(app_repo);

  // 15. Application-index task.
  std::vector<IndexTask> index_tasks;
  index_tasks.push_back({"application index",
                         async::spawn_joinable(runtime, application_index_task(indexing_service, app_cache))});

  // 16. File scanner, indexer, watcher of the indexed folders. A watcher's
  // start walks every folder below its roots (a home folder, thousands of
  // application bundles), so the two index watchers start on threads of
  // their own and finish beside the rest of start-up and the first frames;
  // the shutdown waits for both before it stops them. A reload that swaps
  // the indexed folders' watcher before the first is in place keeps its own.
  auto file_indexer = std::make_shared<indexing::FileIndexer>(file_index, build_file_scanner(index), pool);
  auto file_roots = std::make_shared<FileRootsSlot>();
  auto file_roots_started = std::async(std::launch::async, [&, file_roots] {
    file_roots->offer_first(watch_file_roots(index.roots, build_file_scanner(index), file_indexer, runtime));
  });

  // 17. File-index task.
  index_tasks.push_back({"file index", async::spawn_joinable(runtime, file_index_task(file_indexer))});

  // 18. Watcher of the application folders (it warns itself when it cannot).
  auto app_watcher_started = std::async(std::launch::async, [&] {
    return watch_application_roots(app_roots, indexing_service, app_cache, runtime);
  });

  // 19. Launcher adapter and the two index sources.
  auto launcher = std::make_shared<launcher::platform::MacOsLauncher>(helper(o, "tarvell-open"));
  auto apps_source = std::make_shared<search::ApplicationResultSource>(app_cache, 10);
  auto files_source = std::make_shared<search::FileResultSource>(file_index, 10);

  // 20. Alert broadcast; its first receiver is not kept.
  domain::AlertSender alerts(domain::kAlertCapacity);

  // 21. Plugin environment.
  plugins::ListDefaults list_defaults{
      {"index.paths", indexing::platform::default_index_paths()},
      {"index.app_paths", strings_of(indexing::platform::default_app_roots())},
      {"index.extensions", DEFAULT_EXTENSIONS},
      {"index.ignore_dirs", DEFAULT_IGNORE_DIRS},
  };
  plugins::HostEnv env = plugins::HostEnv::beside(paths.config)
                             .with_list_defaults(std::move(list_defaults))
                             .with_numbers(plugins::NumberStyle::system());
  env.state = std::make_shared<persistence::SqlitePluginState>(*db);
  env.open_program = helper(o, "tarvell-open");
  env.pasteboard = plugins::platform::make_system_pasteboard();

  // 22. Plugins, their call history, the keymap, keys-default.toml.
  auto registry = plugins::PluginRegistry::load_on({paths.plugins, paths.builtin_plugins}, env, alerts);
  {
    async::RuntimeScope in_runtime(runtime.executor());
    plugins::PluginRegistry::attach_history(
        registry, std::make_shared<persistence::SqlitePluginCalls>(*db, pool), *async::current_runtime());
  }
  ui::Keymap keymap = ui::Keymap::load_with(paths.keys, registry->default_bindings());
  write_keys_reference(paths.home, *registry);

  // 23. Reload broadcast.
  ui::ReloadSender reloads(ui::kReloadCapacity);

  // 24. Theme worker.
  auto [theme_tx, theme_rx] = async::unbounded_channel<ui::ThemeMsg>();
  ui::spawn_theme_worker(std::move(engine), std::move(theme_rx), alerts, reloads);

  // 25. Watcher of the user plugin folder. It and the data directory's
  // watcher (32) walk their folders on threads of their own, as the index
  // watchers do, and the shutdown takes both before it stops them.
  auto plugins_watcher_started = std::async(std::launch::async, [&paths, registry, reloads] {
    return watch_plugins_dir(paths.plugins, paths.home, paths.keys, registry, reloads);
  });

  // 26. Plugin sources.
  auto plugins_source = std::make_shared<plugins::PluginResultSource>(registry);
  auto commands_source = std::make_shared<plugins::CommandResultSource>(registry);
  auto targets_source = std::make_shared<plugins::TargetResultSource>(registry);
  auto prefix_source = std::make_shared<plugins::PluginPrefixSource>(registry);

  // 27. Home settings and pins.
  auto home_settings = std::make_shared<search::HomeSettings>();
  home_settings->count = static_cast<std::size_t>(config.home.count);
  home_settings->show_recents = config.home.show_recents;
  registry->set_pinned(config.home.pinned);

  // 28. Updater; none outside an application bundle.
  std::shared_ptr<ui::Updater> updater = ui::Updater::for_executable(o.executable, alerts, TARVELL_VERSION,
                                                                     config.updates.check);

  // 29. Recents and the source list.
  std::vector<std::shared_ptr<domain::ResultSource>> sources;
  sources.reserve(7);
  sources.push_back(apps_source);
  sources.push_back(files_source);
  sources.push_back(plugins_source);
  sources.push_back(commands_source);
  sources.push_back(targets_source);
  sources.push_back(prefix_source);
  sources.push_back(std::make_shared<search::RecentsSource>(frecency, app_cache, home_settings));
  if (updater) sources.push_back(std::make_shared<search::UpdateResultSource>(updater));

  // 30. Agent: only with a usable tool.
  auto agent = agents::start_agents(paths.home, runtime, o.agent_search);
  if (agent) sources.push_back(agent->source);

  // 31. Orchestrator.
  auto orchestrator = std::make_shared<search::SearchOrchestrator>(std::move(sources), runtime.context().get_executor());

  // 32. Watcher of the data directory.
  auto watch = std::make_shared<ConfigWatch>();
  watch->paths = paths;
  watch->home_dir = home_path;
  watch->last = std::move(fingerprint);
  watch->in_force = index;
  watch->theme = theme_tx;
  watch->reloads = reloads;
  watch->alerts = alerts;
  watch->registry = registry;
  watch->home = home_settings;
  watch->indexer = file_indexer;
  watch->file_roots = file_roots;
  watch->runtime = &runtime;
  watch->login = o.login;
  auto config_watcher_started = std::async(std::launch::async, [watch]() -> std::optional<indexing::DebouncedWatcher> {
    auto w = watch_config_dir(watch);
    if (w) return std::move(*w);
    log::warn(kShellTarget, "could not watch config dir; edits need a relaunch", {{"error", w.error()}});
    return std::nullopt;
  });

  // 33 to 38. Callbacks, icon provider, saved origin, the flag.
  ui::AppDeps deps;
  deps.orchestrator = orchestrator;
  deps.launcher = launcher;
  deps.frecency = frecency;
  deps.plugin_host = registry;
  deps.icon_provider = std::make_shared<indexing::platform::SystemIconProvider>(
      paths.icons / "system", indexing::platform::make_desktop_icon_renderer());
  if (agent) deps.agent_host = agent->host;
  if (updater) deps.update_host = updater;
  deps.theme = theme;
  deps.keymap = std::move(keymap);
  deps.alerts = alerts;
  deps.hotkey = config.hotkey.summon;
  deps.reload = reloads;
  deps.on_wake = make_on_wake(runtime, indexing_service, app_cache, file_indexer);
  deps.on_quit = [profiling] {
    std::lock_guard l(profiling->mu);
    profiling->guard.reset();
  };
  const auto window_state_path = paths.home / "window-state.toml";
  deps.saved_origin = window_state::read_saved_origin(window_state_path);
  deps.save_origin = [window_state_path](double x, double y) { window_state::save_origin(window_state_path, x, y); };
  deps.recompose_theme = [tx = theme_tx] { (void)tx.try_send(ui::ThemeMsg::recompose()); };
  deps.autostart = has_autostart_flag(o.args);
  agent.reset();

  // Shutdown, after the UI loop, or in its place when the X display went
  // away under it (then nothing returns to the loop).
  auto shut_down = [&] {
    // 2: the index tasks, 5 s each.
    await_index_tasks(runtime, std::move(index_tasks), o.index_wait);
    // The index watchers' starts, so that both are in place to be stopped.
    file_roots_started.wait();
    auto app_watcher = app_watcher_started.get();
    auto plugins_watcher = plugins_watcher_started.get();
    auto config_watcher = config_watcher_started.get();
    // 3: watchers, in the order they were started (the indexed folders' one
    // lives in the slot the configuration watcher may swap, so it goes after;
    // one that a swap replaced is stopped by that pass, which the configuration
    // watcher's stop waits for).
    // Each waits for its thread's work in progress: that work and what its
    // thread holds (the registry among them) need the runtime.
    for (auto* w : {&app_watcher, &plugins_watcher, &config_watcher})
      if (*w) (*w)->stop();
    app_watcher.reset();
    plugins_watcher.reset();
    config_watcher.reset();
    watch.reset();
    std::optional<indexing::DebouncedWatcher> file_roots_watcher;
    {
      std::lock_guard l(file_roots->mu);
      file_roots_watcher = std::move(file_roots->watcher);
      file_roots->watcher.reset();
    }
    if (file_roots_watcher) file_roots_watcher->stop();
    file_roots_watcher.reset();
    // 4, 5: the file indexer, then the runtime (blocking jobs in progress end first).
    file_indexer.reset();
    runtime.shutdown();
    // 6: what start-up still holds.
    orchestrator.reset();
    apps_source.reset();
    files_source.reset();
    plugins_source.reset();
    commands_source.reset();
    targets_source.reset();
    prefix_source.reset();
    updater.reset();
    registry.reset();
    launcher.reset();
    indexing_service.reset();
    scanner.reset();
    app_cache.reset();
    file_index.reset();
    app_repo.reset();
    frecency.reset();
    frecency_store.reset();
    theme_tx.reset();
    runtime_slot.reset();
    // 7: the lock, last.
    lock.release();
    log::info(kShellTarget, "tarvell stopped");
  };

  // 39. The UI loop, with the runtime as the main thread's current one.
  {
    async::RuntimeScope in_runtime(runtime.executor());
    on_display_lost([&] {
      ui::quit_in_place();
      shut_down();
    });
    o.run_ui(std::move(deps));
    on_display_lost(nullptr);
  }
  shut_down();
  return {};
}

}  // namespace tarvell::shell
