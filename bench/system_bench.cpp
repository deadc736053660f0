// The whole system at full size: 2,000 application bundles, 1,000,000 files
// in real folders indexed into the data directory's tarvell.db, the twelve
// built-in plugins beside eight user plugins that answer every query in Lua.
//
// BM_TypedKeystrokes wires the orchestrator and its sources as start-up does
// and types every prefix of a few words into it: keystroke to each source's
// last batch and to the stream's last batch, p50 and p99, and the source
// that is most often the last one.
//
// BM_Executable starts the real program on that data directory under an
// Xvfb of its own: exec to the launcher window mapped, then the same words
// typed with xdotool, then the process's VmRSS.
//
// The fixture takes minutes to make, so it is made once into
// $TARVELL_BENCH_DATA/system (default: this build folder) and reused.
#include "async/current_runtime.h"
#include "async/runtime.h"
#include "frecency/frecency_service.h"
#include "gui/testing/xvfb.h"
#include "indexing/platform/defaults.h"
#include "indexing/platform/macos.h"
#include "indexing/service.h"
#include "persistence/sqlite_app_repo.h"
#include "persistence/sqlite_file_index.h"
#include "persistence/sqlite_frecency.h"
#include "persistence/sqlite_plugin_calls.h"
#include "persistence/sqlite_plugin_state.h"
#include "plugins/number.h"
#include "plugins/registry.h"
#include "plugins/registry_sources.h"
#include "plugins/result_source.h"
#include "search/app_cache.h"
#include "search/app_source.h"
#include "search/file_source.h"
#include "search/orchestrator.h"
#include "search/recents_source.h"
#include "src/builtin_files.h"
#include "src/config.h"
#include "src/data_dir.h"
#include "src/database.h"
#include "src/index_tasks.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarvell;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kApps = 2'000;
constexpr std::size_t kFiles = 1'000'000;
constexpr int kUserPlugins = 8;  // with the four built-in evaluators, twelve answer every query

// Every prefix of each is one keystroke; the field is cleared between words.
const std::vector<std::string> kWords = {"12*7", "invoice", "notes draft", "photo"};

const char* const kFileWords[] = {"report", "notes", "budget", "photo", "draft", "invoice",
                                  "readme", "summary", "backup", "design", "meeting", "plan"};
const char* const kExtensions[] = {"txt", "md", "pdf", "png", "swift", "json"};
const char* const kFolders[] = {"docs", "src", "assets", "notes"};

// Each user plugin holds 300 entries of its own and answers with those that
// hold the query text, five at most, as a bookmarks or snippets plugin would.
constexpr const char* kUserPlugin = R"lua(
local entries = {}
local words = { "photo", "invoice", "notes", "draft", "studio", "budget", "travel", "recipe", "music", "code" }
for i = 1, 300 do
  entries[i] = words[(i % #words) + 1] .. " " .. PLUGIN .. " entry " .. i
end
tarvell.query = function(text)
  local needle = string.lower(text)
  local rows = {}
  for _, e in ipairs(entries) do
    if string.find(e, needle, 1, true) then
      rows[#rows + 1] = { id = e, score = 0.05,
                          widget = { __kind = "row", children = {
                            { __kind = "label", text = e, bold = true },
                            { __kind = "label", text = PLUGIN, muted = true } } } }
      if #rows == 5 then break end
    end
  end
  return rows
end
)lua";

struct Layout {
  fs::path root;
  fs::path tree() const { return root / "tree"; }
  fs::path apps() const { return root / "Applications"; }
  fs::path data() const { return root / "data"; }
  fs::path home() const { return root / "home"; }
  fs::path xdg() const { return root / "xdg"; }
};

fs::path bench_root() {
  const char* env = std::getenv("TARVELL_BENCH_DATA");
  return (env != nullptr ? fs::path(env) : fs::path(TARVELL_SYSTEM_BENCH_DIR)) / "system";
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// 1,000 folders of 1,000 empty files each, three levels down.
void make_tree(const Layout& l) {
  const fs::path done = l.root / "tree.done";
  if (fs::exists(done)) return;
  fs::remove_all(l.tree());
  std::size_t k = 0;
  for (int area = 0; area < 10; ++area)
    for (int project = 0; project < 25; ++project)
      for (const char* folder : kFolders) {
        const fs::path dir = l.tree() / ("area" + std::to_string(area)) / ("project" + std::to_string(project)) / folder;
        fs::create_directories(dir);
        for (int i = 0; i < 1000; ++i, ++k) {
          const std::string name = std::string(kFileWords[(k * 7) % 12]) + "_" + kFileWords[(k / 12) % 12] + "_" +
                                   std::to_string(k) + "." + kExtensions[k % 6];
          const int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
          if (fd < 0) std::abort();
          ::close(fd);
        }
      }
  write(done, std::to_string(k));
}

std::string app_name(std::size_t i) {
  static const char* kAdj[] = {"Photo", "Swift", "Blue", "Quick", "Deep", "Open", "Bright", "Smart", "Pocket", "Night",
                               "Sound", "Pixel", "Cloud", "Paper", "Metal", "Silver", "Tiny", "Grand", "Nova", "True"};
  static const char* kNoun[] = {"Studio", "Notes", "Mail", "Editor", "Player", "Viewer", "Board", "Desk", "Lab",
                                "Works", "Sync", "Vault", "Reader", "Draw", "Mixer", "Timer", "Clip", "Chart",
                                "Shell", "Maps"};
  static const char* kTag[] = {"", " Pro", " Lite", " Beta", " X"};
  return std::string(kAdj[i % 20]) + " " + kNoun[(i / 20) % 20] + kTag[(i / 400) % 5];
}

void make_apps(const Layout& l) {
  const fs::path done = l.root / "apps.done";
  if (fs::exists(done)) return;
  fs::remove_all(l.apps());
  for (std::size_t i = 0; i < kApps; ++i) {
    const std::string name = app_name(i);
    write(l.apps() / (name + ".app") / "Contents/Info.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
          "\t<key>CFBundleName</key>\n\t<string>" + name + "</string>\n"
          "\t<key>CFBundleIdentifier</key>\n\t<string>com.example.app" + std::to_string(i) + "</string>\n"
          "</dict>\n</plist>\n");
  }
  write(done, std::to_string(kApps));
}

// An external volume that is not attached: the configured index folder.
fs::path unmounted(const Layout& l) { return l.root / "Volumes/Archive"; }

void make_data_dir(const Layout& l) {
  for (const char* d : {"config", "data", "dirs"}) fs::create_directories(l.xdg() / d);
  fs::create_directories(l.home());
  fs::create_directories(l.root / "run");
  ::chmod((l.root / "run").c_str(), 0700);
  write(l.data() / "config.toml", "[hotkey]\nsummon = \"cmd+space\"\n[index]\npaths = [\"" + unmounted(l).string() +
                                      "\"]\napp_paths = [\"" + l.apps().string() + "\"]\n[updates]\ncheck = false\n");
  for (int i = 0; i < kUserPlugins; ++i) {
    const std::string name = "bench" + std::to_string(i);
    write(l.data() / "plugins" / name / "manifest.toml",
          "name = \"" + name + "\"\nversion = \"1.0\"\ntrigger = { type = \"always\" }\n");
    write(l.data() / "plugins" / name / "main.lua", "local PLUGIN = \"" + name + "\"\n" + kUserPlugin);
  }
}

std::int64_t indexed_files(const persistence::Db& db) {
  auto r = db.reader()->lock();
  auto s = r->prepare("SELECT count(*) FROM files_fts");
  if (!s || !s->step().value_or(false)) return -1;
  return s->int64(0).value_or(-1);
}

shell::database::Clock wall_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

// The walk stops at 50,000 files a scan, so a million-file index cannot come
// from the program's own rescan: the store is filled with every file of the
// tree through replace_all, as the indexer hands it a list. The configured
// index folder is one that is not mounted, so the executable's first rescan
// finds no readable root and keeps this index as it is.
void index_tree(const Layout& l) {
  auto paths = shell::prepare_data_dir(l.data()).value();
  auto db = shell::database::open_state_db(paths.db, wall_clock()).value();
  if (indexed_files(db) == static_cast<std::int64_t>(kFiles)) return;
  domain::FilePaths files;
  files.reserve(kFiles);
  for (const auto& e : fs::recursive_directory_iterator(l.tree()))
    if (e.is_regular_file()) files.push_back(e.path().string());
  async::Runtime runtime;
  persistence::SqliteFileIndex store(db, runtime.blocking_pool());
  if (!runtime.block_on(store.replace_all(std::move(files)))) std::abort();
  if (indexed_files(db) != static_cast<std::int64_t>(kFiles)) std::abort();
}

const Layout& fixture() {
  static const Layout layout = [] {
    Layout l{bench_root()};
    fs::create_directories(l.root);
    make_tree(l);
    make_apps(l);
    make_data_dir(l);
    index_tree(l);
    return l;
  }();
  return layout;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

bool wait_until(const std::function<bool()>& pred, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// ---- in process: the stores, services and sources as start-up builds them

struct System {
  async::Runtime runtime{async::default_worker_count()};
  shell::Paths paths;
  std::optional<persistence::Db> db;
  domain::AlertSender alerts{domain::kAlertCapacity};
  std::shared_ptr<persistence::SqliteFileIndex> file_index;
  std::shared_ptr<plugins::PluginRegistry> registry;
  std::shared_ptr<search::SearchOrchestrator> orchestrator;

  explicit System(const Layout& l) : paths(shell::prepare_data_dir(l.data()).value()) {
    // The executable's environment: this machine's own desktop entries stay out.
    ::setenv("XDG_DATA_HOME", (l.xdg() / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (l.xdg() / "dirs").c_str(), 1);
    shell::ensure_sample_plugins(paths.builtin_plugins);
    db.emplace(shell::database::open_state_db(paths.db, wall_clock()).value());
    const auto& pool = runtime.blocking_pool();
    const auto config = shell::LoadedConfig::read(paths.config);
    const auto index = shell::IndexConfig::from_loaded(config, l.home());

    auto app_repo = std::make_shared<persistence::SqliteApplicationRepository>(*db, pool);
    auto frecency = std::make_shared<frecency::FrecencyService>(
        std::make_shared<persistence::SqliteFrecencyStore>(*db, pool));
    auto scanner = std::make_shared<indexing::platform::MacOsScanner>(pool);
    scanner->set_roots(index.app_roots);
    scanner->set_icon_cache(paths.icons);
    auto app_cache = std::make_shared<search::AppCache>(app_repo);
    runtime.block_on(shell::application_index_task(
        std::make_shared<indexing::IndexingService>(scanner, app_repo), app_cache));
    file_index = std::make_shared<persistence::SqliteFileIndex>(*db, pool);

    plugins::ListDefaults list_defaults{
        {"index.paths", indexing::platform::default_index_paths()},
        {"index.app_paths", {}},
        {"index.extensions", shell::DEFAULT_EXTENSIONS},
        {"index.ignore_dirs", shell::DEFAULT_IGNORE_DIRS},
    };
    plugins::HostEnv env = plugins::HostEnv::beside(paths.config)
                               .with_list_defaults(std::move(list_defaults))
                               .with_numbers(plugins::NumberStyle::system());
    env.state = std::make_shared<persistence::SqlitePluginState>(*db);
    registry = plugins::PluginRegistry::load_on({paths.plugins, paths.builtin_plugins}, env, alerts);
    {
      async::RuntimeScope in_runtime(runtime.executor());
      plugins::PluginRegistry::attach_history(
          registry, std::make_shared<persistence::SqlitePluginCalls>(*db, pool), *async::current_runtime());
    }
    auto home = std::make_shared<search::HomeSettings>();
    std::vector<std::shared_ptr<domain::ResultSource>> sources = {
        std::make_shared<search::ApplicationResultSource>(app_cache, 10),
        std::make_shared<search::FileResultSource>(file_index, 10),
        std::make_shared<plugins::PluginResultSource>(registry),
        std::make_shared<plugins::CommandResultSource>(registry),
        std::make_shared<plugins::TargetResultSource>(registry),
        std::make_shared<plugins::PluginPrefixSource>(registry),
        std::make_shared<search::RecentsSource>(frecency, app_cache, home)};
    orchestrator = std::make_shared<search::SearchOrchestrator>(std::move(sources), runtime.context().get_executor());
  }
  ~System() {
    std::vector<std::shared_ptr<plugins::WorkerExit>> exits;
    for (const auto& p : registry->plugins()) exits.push_back(p->worker.exit_signal());
    orchestrator.reset();
    registry.reset();
    for (const auto& e : exits) e->wait_for(std::chrono::seconds(5));
  }

  std::set<std::string> plugin_names() const {
    std::set<std::string> out;
    for (const auto& p : registry->plugins()) out.insert(p->name());
    return out;
  }
};

// One keystroke's stream: when each source's last batch came, and the last of all.
struct Keystroke {
  std::map<std::string, double> source_ms;
  std::map<std::string, double> plugin_ms;
  std::string last_source;
  double last_ms = 0;
};

Keystroke type_one(const System& sys, const std::set<std::string>& plugin_names, const std::string& text) {
  Keystroke k;
  const auto t0 = Clock::now();
  auto [token, receiver] = sys.orchestrator->query_filtered(domain::SearchQuery::create(text), std::nullopt);
  while (auto batch = receiver.recv_blocking()) {
    const double ms = ms_between(t0, Clock::now());
    // Forwarded plugin batches carry the plugin's name; they are the plugins source's.
    const bool from_plugin = plugin_names.contains(batch->source);
    const std::string source = from_plugin ? "plugins" : batch->source;
    if (from_plugin) k.plugin_ms[batch->source] = ms;
    k.source_ms[source] = ms;
    k.last_source = source;
    k.last_ms = ms;
  }
  return k;
}

std::vector<std::string> keystrokes() {
  std::vector<std::string> out;
  for (const auto& word : kWords)
    for (std::size_t n = 1; n <= word.size(); ++n) out.push_back(word.substr(0, n));
  return out;
}

void BM_TypedKeystrokes(benchmark::State& state) {
  const Layout& l = fixture();
  System sys(l);
  const auto names = sys.plugin_names();
  const auto typed = keystrokes();
  // Warm: every worker has loaded its script and the file accelerator is
  // built (the first search starts it), as a few seconds after start-up.
  for (const auto& text : typed) type_one(sys, names, text);
  if (!wait_until([&] { return sys.file_index->accelerator_ready(); }, 10min)) {
    state.SkipWithError("the file accelerator was never built");
    return;
  }
  for (const auto& text : typed) type_one(sys, names, text);

  std::map<std::string, std::vector<double>> per_source;
  std::map<std::string, std::vector<double>> per_plugin;
  std::map<std::string, int> last_count;
  std::vector<double> last;
  std::vector<double> last_short;  // keystrokes of one or two characters
  std::map<std::string, std::vector<double>> per_text;
  for (auto _ : state) {
    for (const auto& text : typed) {
      const Keystroke k = type_one(sys, names, text);
      if (text.size() <= 2) last_short.push_back(k.last_ms);
      for (const auto& [s, ms] : k.source_ms) per_source[s].push_back(ms);
      for (const auto& [p, ms] : k.plugin_ms) per_plugin[p].push_back(ms);
      ++last_count[k.last_source];
      last.push_back(k.last_ms);
      per_text[text].push_back(k.last_ms);
    }
  }
  state.counters["keystrokes"] = static_cast<double>(last.size());
  state.counters["file_accelerator_MiB"] = static_cast<double>(sys.file_index->accelerator_bytes()) / (1 << 20);
  state.counters["last_p50_ms"] = percentile(last, 0.50);
  state.counters["last_p99_ms"] = percentile(last, 0.99);
  state.counters["last_short_p50_ms"] = percentile(last_short, 0.50);
  state.counters["last_short_p99_ms"] = percentile(last_short, 0.99);
  for (const auto& [s, v] : per_source) {
    state.counters[s + "_p50_ms"] = percentile(v, 0.50);
    state.counters[s + "_p99_ms"] = percentile(v, 0.99);
  }
  const auto dominant = std::ranges::max_element(last_count, {}, [](const auto& e) { return e.second; });
  std::string slowest_plugin;
  double slowest = -1;
  for (const auto& [p, v] : per_plugin)
    if (const double p99 = percentile(v, 0.99); p99 > slowest) slowest = p99, slowest_plugin = p;
  std::ostringstream label;
  if (dominant != last_count.end())
    label << "last batch from " << dominant->first << " in " << dominant->second << "/" << last.size();
  if (!slowest_plugin.empty()) label << "; slowest plugin " << slowest_plugin << " p99 " << slowest << " ms";
  // A keystroke slow every time sets the p99 by itself: the slowest three by median.
  std::vector<std::pair<double, std::string>> by_text;
  for (const auto& [t, v] : per_text) by_text.emplace_back(percentile(v, 0.50), t);
  std::ranges::sort(by_text, std::greater<>{});
  label << "; slowest keystrokes";
  for (std::size_t i = 0; i < std::min<std::size_t>(3, by_text.size()); ++i)
    label << " \"" << by_text[i].second << "\" " << by_text[i].first;
  state.SetLabel(label.str());
}
BENCHMARK(BM_TypedKeystrokes)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// ---- the real executable

double status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr);
  return 0;
}

// The program with its log (standard output) collected as it comes.
class Program {
 public:
  explicit Program(std::vector<std::string> env) : child_(options(std::move(env))) {}
  bool wait_logged(std::string_view line, Clock::duration limit) { return child_.wait_logged(line, limit); }
  bool quit() {
    child_.child().kill(SIGTERM);
    const auto status = child_.wait_end(60s);
    return status && status->success();
  }
  pid_t pid() { return child_.child().pid(); }

 private:
  static process::SpawnOptions options(std::vector<std::string> env) {
    process::SpawnOptions o;
    o.program = TARVELL_EXECUTABLE;
    o.env = std::move(env);
    return o;
  }
  gui::testing::LoggedChild child_;
};

std::vector<std::string> program_env(const Layout& l, const std::string& display) {
  return {"HOME=" + l.home().string(),
          "TARVELL_HOME=" + l.data().string(),
          "XDG_CONFIG_HOME=" + (l.xdg() / "config").string(),
          "XDG_DATA_HOME=" + (l.xdg() / "data").string(),
          "XDG_DATA_DIRS=" + (l.xdg() / "dirs").string(),
          "XDG_RUNTIME_DIR=" + (l.root / "run").string(),
          "PATH=/usr/bin:/bin",
          "DISPLAY=" + display,
          "QT_QPA_PLATFORM=xcb",
          "NO_COLOR=1",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tarvell-bench-bus"};
}

// VmRSS once it has stopped moving (the searches and the accelerator's
// build they started have settled): twenty readings over a second within
// 256 kB of each other.
double settled_rss_kb(pid_t pid) {
  std::vector<double> readings;
  wait_until(
      [&] {
        readings.push_back(status_kb(pid, "VmRSS"));
        if (readings.size() < 20) return false;
        const auto [lo, hi] = std::minmax_element(readings.end() - 20, readings.end());
        return *hi - *lo < 256;
      },
      60s);
  return readings.empty() ? 0 : readings.back();
}

void BM_Executable(benchmark::State& state) {
  const Layout& l = fixture();
  gui::testing::Xvfb x;
  std::vector<double> startup_ms;
  double rss_before_kb = 0, rss_kb = 0, hwm_kb = 0;
  for (auto _ : state) {
    x.drain_events();
    const auto t0 = Clock::now();
    Program program(program_env(l, x.display()));
    const auto mapped = x.wait_mapped("tarvell", 120s);
    if (!mapped) {
      state.SkipWithError("the launcher window was never mapped");
      return;
    }
    startup_ms.push_back(ms_between(t0, mapped->at));
    if (!program.wait_logged("application index: built", 10min) || !program.wait_logged("keeping the existing index", 10min)) {
      state.SkipWithError("the indexes were not built");
      return;
    }
    if (!wait_until([&] { return x.focused(mapped->window); }, 60s)) {
      state.SkipWithError("the launcher window never took the input focus");
      return;
    }
    rss_before_kb = settled_rss_kb(program.pid());
    for (std::size_t i = 0; i < kWords.size(); ++i) {
      const std::string& word = kWords[i];
      if (!x.xdotool({"type", "--delay", "60", word})) {
        state.SkipWithError("xdotool failed");
        return;
      }
      if (i + 1 < kWords.size()) x.xdotool({"key", "--delay", "30", "--repeat", std::to_string(word.size()), "BackSpace"});
    }
    rss_kb = settled_rss_kb(program.pid());
    hwm_kb = status_kb(program.pid(), "VmHWM");
    // The last word's answer as the user sees it, to check the typing arrived.
    x.grab(mapped->window).save(QString::fromStdString((bench_root() / "typed.png").string()), "PNG");
    if (!program.quit()) {
      state.SkipWithError("tarvell did not quit cleanly on SIGTERM");
      return;
    }
  }
  state.counters["startup_p50_ms"] = percentile(startup_ms, 0.50);
  state.counters["startup_max_ms"] = percentile(startup_ms, 1.0);
  state.counters["rss_idle_MiB"] = rss_before_kb / 1024;
  state.counters["rss_after_typing_MiB"] = rss_kb / 1024;
  state.counters["peak_rss_MiB"] = hwm_kb / 1024;
}
BENCHMARK(BM_Executable)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
