// The plugin capabilities: NumberStyle::format on its own and as
// tarvell.__format_number called from Lua, per call; and one tarvell.http.get
// of 1 KiB and of 1 MiB from a server on loopback, per call, each with a fresh
// client and connection as every plugin call has.
#include <benchmark/benchmark.h>

#include "base/testing/http_server.h"
#include "domain/alert.h"
#include "plugins/api_test_support.h"
#include "plugins/http_api.h"
#include "plugins/number.h"

using namespace tarvell;

namespace {

void BM_NumberStyleFormat(benchmark::State& state) {
  const plugins::NumberStyle style{",", ".", 3, 3, 4};
  double n = 1234567.891;
  for (auto _ : state) {
    benchmark::DoNotOptimize(style.format(0, 2, true, n));
    n += 1.0;
  }
}
BENCHMARK(BM_NumberStyleFormat);

void BM_FormatNumberFromLua(benchmark::State& state) {
  plugins::testing::ApiMachine m(plugins::testing::manifest());
  lua_State* L = m.L();
  lua_getglobal(L, "tarvell");
  lua_getfield(L, -1, "__format_number");
  int fn = lua_gettop(L);
  lua_createtable(L, 0, 1);
  lua_pushinteger(L, 2);
  lua_setfield(L, -2, "decimals");
  int opts = lua_gettop(L);
  double n = 1234567.891;
  for (auto _ : state) {
    lua_pushvalue(L, fn);
    lua_pushnumber(L, n);
    lua_pushvalue(L, opts);
    if (lua_pcall(L, 2, 1, 0) != 0) state.SkipWithError("call failed");
    lua_pop(L, 1);
    n += 1.0;
  }
  lua_settop(L, 0);
}
BENCHMARK(BM_FormatNumberFromLua);

void BM_HttpGet(benchmark::State& state) {
  tarvell::testing::HttpServer server;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  server.route("/body", tarvell::testing::HttpResponse::text(std::string(size, 'b')));
  const std::string url = server.url("/body");
  for (auto _ : state) {
    auto body = plugins::http::get(url, true);
    if (!body || body->size() != size) state.SkipWithError("request failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_HttpGet)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
