// The currency plugin through a real worker, one query up to its answer
// batch: a conversion answered from the held series (no request), and one
// that makes a request to the loopback server (the refresh command before
// each query marks the held series stale).
#include <benchmark/benchmark.h>

#include "async/channel.h"
#include "base/testing/http_server.h"
#include "plugins/builtin_test_support.h"
#include "plugins/worker.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;
using namespace tarvell;
using namespace std::chrono_literals;

namespace {

// Gives the UTC date thirty days back, with the time of day dropped and the parts zero-padded. On
// 2026-11-20 it returns "2026-10-21".
std::string series_start_date() {
  auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - std::chrono::days(30);
  std::chrono::year_month_day ymd{now};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// A worker running the shipped currency plugin against a local series route.
struct CurrencyWorker {
  // The server is the first member, so it is destroyed last and is still there while the
  // destructor stops the worker.
  tarvell::testing::HttpServer server;
  fs::path root = fs::temp_directory_path() / ("tarvell-bench-currency-" + std::to_string(::getpid()));
  domain::AlertSender alerts{1024};
  std::optional<plugins::PluginWorker> worker;

  CurrencyWorker() {
    // The route has to match the path the plugin asks for, an open range that starts thirty days
    // back and ends in "..".
    server.route("/ecb/v1/" + series_start_date() + "..",
                 tarvell::testing::HttpResponse::text(R"({"rates":{"2026-11-19":{"MXN":17.0},"2026-11-20":{"MXN":17.25}}})",
                                             200, "application/json"));
    auto texts = plugins::testing::currency_pointed_at(server.url("/ecb/"), server.url("/er/"));
    plugins::testing::write_plugin_texts(root, "currency", texts.manifest, texts.script);
    auto manifest = plugins::PluginManifest::load(root / "currency");
    // A constructor has no return value to report failure with, so a failed load or spawn leaves
    // `worker` empty. Benchmarks must test it before calling send or convert, which dereference it
    // unchecked.
    if (manifest) {
      auto spawned = plugins::PluginWorker::spawn(std::move(*manifest), plugins::HostEnv{}, alerts);
      if (spawned) worker.emplace(std::move(*spawned));
    }
  }
  ~CurrencyWorker() {
    // The worker goes first, so its plugin is gone before the folder is deleted.
    worker.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }

  bool send(plugins::Request request) { return worker->mailbox().try_send(std::move(request), alerts).has_value(); }

  // One conversion row, or nothing.
  bool convert() {
    auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(4);
    if (!send(plugins::Request{plugins::request::Query{domain::SearchQuery::create("usd to mxn"), 10s, std::move(tx)}}))
      return false;
    auto batch = rx.recv_blocking();
    // False covers both a channel that ended without a batch and a batch with any number of rows
    // other than one.
    return batch && batch->results.size() == 1;
  }
};

void BM_CurrencyFromHeldSeries(benchmark::State& state) {
  CurrencyWorker w;
  // This untimed conversion fetches the series, so that the timed ones can be answered from it.
  if (!w.worker || !w.convert()) {
    state.SkipWithError("the worker did not answer");
    return;
  }
  // Counted after the warm-up, so the fetch made there is not held against the loop.
  std::size_t before = w.server.requests().size();
  for (auto _ : state) {
    if (!w.convert()) {
      state.SkipWithError("no answer row");
      return;
    }
  }
  // Checks what the benchmark claims to measure: had one conversion gone to the server, the times
  // would mix two different paths.
  if (w.server.requests().size() != before) state.SkipWithError("a held conversion made a request");
}
BENCHMARK(BM_CurrencyFromHeldSeries)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CurrencyWithOneRequest(benchmark::State& state) {
  CurrencyWorker w;
  if (!w.worker) {
    state.SkipWithError("the worker did not start");
    return;
  }
  for (auto _ : state) {
    // The refresh goes into the mailbox ahead of the query and has no reply channel, so only the
    // conversion is waited for. The measured time spans both.
    if (!w.send(plugins::Request{plugins::request::Command{"refresh"}}) || !w.convert()) {
      state.SkipWithError("no answer row");
      return;
    }
  }
  // There is no warm-up conversion here and the server is new to this run, so the totals must be
  // equal: 500 iterations need exactly 500 requests.
  if (w.server.requests().size() != static_cast<std::size_t>(state.iterations()))
    state.SkipWithError("not one request per conversion");
}
BENCHMARK(BM_CurrencyWithOneRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
