// One plugin worker: the round trip of one query (mailbox to batch) through a
// main.lua that answers 10 label rows; what starting a plugin costs (a fresh
// thread and machine with its sandbox, API table and main.lua, up to its first
// answer); and a bare machine on its own. Then our interruptible pattern
// functions against LuaJIT's own on ordinary patterns, and what hostile
// canvas commands and task labels make the host itself spend (resident
// memory growth outside the plugin's own heap, as counters).
#include "async/channel.h"
#include "plugins/lua_machine.h"
#include "plugins/lua_pattern.h"
#include "plugins/task_api.h"
#include "plugins/widget_deser.h"
#include "plugins/worker.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace tarvell;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTenRows = R"lua(
tarvell.query = function(text)
  local rows = {}
  for i = 1, 10 do
    rows[i] = { widget = { __kind = "label", text = "row " .. i .. " " .. text }, score = i / 10, id = tostring(i) }
  end
  return rows
end
)lua";

struct PluginDir {
  fs::path root = fs::temp_directory_path() / ("tarvell-bench-plugin-" + std::to_string(::getpid()));
  PluginDir() {
    fs::create_directories(root);
    std::ofstream(root / "manifest.toml") << "name = \"bench\"\nversion = \"1\"\ntrigger = { type = \"always\" }\n";
    std::ofstream(root / "main.lua") << kTenRows;
  }
  ~PluginDir() { fs::remove_all(root); }
};

std::optional<domain::ResultBatch> ask(plugins::PluginWorker& w, const domain::AlertSender& alerts) {
  auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(4);
  if (!w.mailbox().try_send(plugins::Request{plugins::request::Query{domain::SearchQuery::create("hello"), 2000ms,
                                                                       std::move(tx)}},
                            alerts))
    return std::nullopt;
  return rx.recv_blocking();
}

void BM_QueryRoundTrip(benchmark::State& state) {
  PluginDir dir;
  domain::AlertSender alerts(16);
  auto manifest = plugins::PluginManifest::load(dir.root);
  auto worker = plugins::PluginWorker::spawn(std::move(*manifest), plugins::HostEnv{}, alerts);
  if (!worker || !ask(*worker, alerts)) {
    state.SkipWithError("worker did not answer");
    return;
  }
  for (auto _ : state) {
    auto batch = ask(*worker, alerts);
    if (!batch || batch->results.size() != 10) {
      state.SkipWithError("wrong answer");
      return;
    }
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_QueryRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StartPluginToFirstAnswer(benchmark::State& state) {
  PluginDir dir;
  domain::AlertSender alerts(16);
  auto manifest = plugins::PluginManifest::load(dir.root);
  for (auto _ : state) {
    auto worker = plugins::PluginWorker::spawn(*manifest, plugins::HostEnv{}, alerts);
    if (!worker || !ask(*worker, alerts)) {
      state.SkipWithError("worker did not answer");
      return;
    }
  }
}
BENCHMARK(BM_StartPluginToFirstAnswer)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CreateMachine(benchmark::State& state) {
  for (auto _ : state) {
    auto m = plugins::LuaMachine::create();
    if (!m || !plugins::run_text(m->state(), "local rows = {} for i = 1, 10 do rows[i] = i end", "bench")) {
      state.SkipWithError("machine failed");
      return;
    }
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_CreateMachine)->Unit(benchmark::kMicrosecond);

// ---- pattern functions: ours against LuaJIT's ----------------------------------

enum class Impl { Ours, LuaJit };
enum class Fn { Find, Match, Gsub };

// A subject of `size` bytes of words, with "key=value 42" at its end.
std::string subject(std::size_t size) {
  std::string s;
  while (s.size() + 16 < size) s += "lorem ipsum dol ";
  s += "key=value 42";
  return s;
}

void BM_Pattern(benchmark::State& state) {
  auto impl = static_cast<Impl>(state.range(0));
  auto fn = static_cast<Fn>(state.range(1));
  std::string text = subject(static_cast<std::size_t>(state.range(2)));
  // The same kind of machine for both, so only the functions differ.
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  if (impl == Impl::Ours) {
    lua_getglobal(L, "string");
    plugins::lua_pattern::install(L, -1);
    lua_pop(L, 1);
  }
  const char* names[] = {"find", "match", "gsub"};
  const char* patterns[] = {"%d+", "(%w+)=(%w+)", "%s+"};
  lua_getglobal(L, "string");
  lua_getfield(L, -1, names[static_cast<int>(fn)]);
  int function = lua_gettop(L);
  lua_pushlstring(L, text.data(), text.size());
  int subject_index = lua_gettop(L);
  for (auto _ : state) {
    lua_pushvalue(L, function);
    lua_pushvalue(L, subject_index);
    lua_pushstring(L, patterns[static_cast<int>(fn)]);
    int nargs = 2;
    if (fn == Fn::Gsub) {
      lua_pushstring(L, " ");
      nargs = 3;
    }
    if (lua_pcall(L, nargs, LUA_MULTRET, 0) != 0) {
      state.SkipWithError(lua_tostring(L, -1));
      break;
    }
    lua_settop(L, subject_index);
  }
  state.SetLabel(std::string(impl == Impl::Ours ? "ours " : "luajit ") + names[static_cast<int>(fn)]);
  lua_close(L);
}
BENCHMARK(BM_Pattern)
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {32, 65536}})
    ->ArgNames({"luajit", "fn", "bytes"})
    ->Unit(benchmark::kMicrosecond);

// ---- what hostile plugin data makes the host spend ---------------------------------

double resident_mib() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Runs `body` in a protected call once per iteration, on a machine under the
// default 128 MiB plugin limit, collecting its garbage in between; `body`
// returns the resident growth it measured, reported as a counter.
void on_limited_machine(benchmark::State& state, const std::function<double(lua_State*)>& body) {
  auto machine = plugins::LuaMachine::create();
  machine->set_memory_limit(std::size_t{128} << 20);
  lua_State* L = machine->state();
  double growth = 0;
  for (auto _ : state) {
    auto ran = plugins::protected_call(L, [&](lua_State* s) { growth = body(s); });
    if (!ran) {
      state.SkipWithError(ran.error().c_str());
      return;
    }
    lua_gc(L, LUA_GCCOLLECT, 0);
  }
  state.counters["host_growth_MiB"] = growth;
}

// A command table of 8,388,608 slots with only its two ends set. The table is
// the plugin's own memory; the counter is what reading it adds.
void BM_HugeCanvasCommand(benchmark::State& state) {
  on_limited_machine(state, [](lua_State* s) {
    lua_createtable(s, 8388608, 0);
    lua_pushstring(s, "line");
    lua_rawseti(s, -2, 1);
    lua_pushnumber(s, 1);
    lua_rawseti(s, -2, 8388608);
    double before = resident_mib();
    plugins::widget_deser::WidgetBudget budget;
    auto cmd = plugins::widget_deser::read_canvas_cmd(s, -1, budget);
    double growth = resident_mib() - before;
    if (cmd) throw std::runtime_error("the command was read");
    return growth;
  });
}
BENCHMARK(BM_HugeCanvasCommand)->Iterations(3)->Unit(benchmark::kMillisecond);

// Twenty task labels of 48 MiB each, alerts kept by a listener that has not
// read them yet.
void BM_HugeTaskLabels(benchmark::State& state) {
  domain::AlertSender alerts(64);
  on_limited_machine(state, [&](lua_State* s) {
    domain::AlertReceiver listener = alerts.subscribe();
    plugins::TaskContext task{120000, plugins::make_deadline_cell(), plugins::make_flag(), plugins::make_flag(),
                              plugins::make_flag(), std::chrono::steady_clock::now()};
    plugins::task_api::push_task_table(s, "bench", task, alerts);
    lua_setglobal(s, "task");
    if (!plugins::run_text(s, "label = string.rep('x', 48 * 1048576)", "bench")) throw std::runtime_error("rep");
    double before = resident_mib();
    auto started = plugins::run_text(s, "for i = 1, 20 do task.start(label) end", "bench");
    double growth = resident_mib() - before;
    if (!started) throw std::runtime_error(started.error());
    (void)plugins::run_text(s, "label = nil", "bench");
    return growth;
  });
}
BENCHMARK(BM_HugeTaskLabels)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
