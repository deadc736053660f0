#pragma once
// Test helpers for the plugin host: plugin folders in a temporary directory,
// a registry over them with real worker threads, an alert recorder, an
// in-memory call history and waiting on conditions with generous timeouts.
#include "async/channel.h"
#include "async/runtime.h"
#include "base/log.h"
#include "domain/alert.h"
#include "domain/ports.h"
#include "plugins/builtin.h"
#include "plugins/registry.h"
#include "plugins/result_source.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvell::plugins::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kWait = 30s;  // the machine is shared and tests run under ASan

// Polls `condition` until it holds or `kWait` passes.
inline bool eventually(const std::function<bool()>& condition) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

// Writes the built-in table under `root`, as the shell does into plugins/bundled/,
// with the longest time budgets a manifest may ask for: the bundled ones (down
// to 15 ms) are for a release build, not a sanitized one on a busy machine.
inline void write_builtin_plugins(const fs::path& root) {
  for (const auto& row : BUILTIN_PLUGINS) {
    fs::path dir = root / std::string(row.name);
    fs::create_directories(dir);
    std::istringstream in{std::string(row.manifest)};
    std::ofstream out(dir / "manifest.toml", std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("timeout_ms =")) line = "timeout_ms = 5000";
      if (line.starts_with("evaluator_timeout_ms =")) line = "evaluator_timeout_ms = 250";
      out << line << '\n';
    }
    std::ofstream(dir / "main.lua", std::ios::binary) << row.script;
  }
}

// The call-history store in memory, newest first, one copy per query.
class MemoryCallHistory final : public domain::PluginCallHistory {
 public:
  asio::awaitable<std::expected<void, domain::DomainError>> record(std::string plugin, std::string query,
                                                                    std::size_t keep) override {
    std::lock_guard lock(mutex_);
    ++records_;
    if (fail_record_) {
      auto error = domain::DomainError::storage(domain::JoinFailure{"disk full"});
      co_return std::unexpected(std::move(error));
    }
    auto& list = calls_[plugin];
    std::erase(list, query);
    list.insert(list.begin(), query);
    if (list.size() > keep) list.resize(keep);
    co_return std::expected<void, domain::DomainError>{};
  }
  asio::awaitable<std::expected<std::vector<std::string>, domain::DomainError>> recent(std::string plugin,
                                                                                       std::size_t limit) override {
    std::lock_guard lock(mutex_);
    if (fail_recent_) {
      auto error = domain::DomainError::storage(domain::JoinFailure{"locked"});
      co_return std::unexpected(std::move(error));
    }
    std::vector<std::string> list = calls_[plugin];
    if (list.size() > limit) list.resize(limit);
    co_return list;
  }

  void put(const std::string& plugin, std::vector<std::string> list) {
    std::lock_guard lock(mutex_);
    calls_[plugin] = std::move(list);
  }
  std::size_t records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void fail(bool record, bool recent) {
    std::lock_guard lock(mutex_);
    fail_record_ = record;
    fail_recent_ = recent;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> calls_;
  std::size_t records_ = 0;
  bool fail_record_ = false;
  bool fail_recent_ = false;
};

// Plugin roots in a temporary folder and a registry over them.
class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(std::random_device{}());
    base_ = fs::temp_directory_path() / ("tarvell-host-" + std::to_string(rng()));
    fs::create_directories(base_ / "plugins" / "bundled");
    base_ = fs::canonical(base_);
    env_ = HostEnv::beside(base_ / "config.toml");
  }
  void TearDown() override {
    stop_registry();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  fs::path user_root() const { return base_ / "plugins"; }
  fs::path bundled_root() const { return base_ / "plugins" / "bundled"; }

  // Writes a plugin folder; the manifest gets name, version and an "always"
  // trigger unless `extra` brings its own trigger.
  fs::path write_plugin(const fs::path& root, const std::string& folder, const std::string& name,
                        std::string_view main_lua, std::string_view extra = "") {
    fs::path dir = root / folder;
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.toml") << "name = \"" << name << "\"\nversion = \"1\"\n"
                                         << (extra.find("trigger") == std::string_view::npos
                                                 ? "trigger = { type = \"always\" }\n"
                                                 : "")
                                         << extra << "\n";
    std::ofstream(dir / "main.lua", std::ios::binary) << main_lua;
    return dir;
  }
  fs::path write_plugin(const std::string& name, std::string_view main_lua, std::string_view extra = "") {
    return write_plugin(user_root(), name, name, main_lua, extra);
  }

  std::shared_ptr<PluginRegistry>& load(PluginWorker::ThreadStarter start = {}) {
    registry_ = PluginRegistry::load_on({user_root(), bundled_root()}, env_, alerts_, std::move(start));
    return registry_;
  }

  // Drops the registry and waits a little for its worker threads to end.
  void stop_registry() {
    if (!registry_) return;
    std::vector<std::shared_ptr<WorkerExit>> exits;
    for (const auto& p : registry_->plugins()) exits.push_back(p->worker.exit_signal());
    // A background history task may hold it for a moment.
    EXPECT_TRUE(eventually([&] { return registry_.use_count() == 1; })) << "something still holds the registry";
    registry_.reset();
    for (const auto& e : exits) e->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& p : registry_->plugins()) out.push_back(p->name());
    return out;
  }

  // Waits until the named plugin's current worker thread has ended.
  bool wait_worker_gone(const std::string& name) {
    std::shared_ptr<WorkerExit> exit;
    {
      auto view = registry_->plugins();
      const LoadedPlugin* p = view.find(name);
      if (p == nullptr) return false;
      exit = p->worker.exit_signal();
    }
    return exit->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
  }

  std::vector<std::string> home_of(const std::string& name) {
    auto view = registry_->plugins();
    const LoadedPlugin* p = view.find(name);
    return p ? p->worker.home_queries()->snapshot() : std::vector<std::string>{"<not loaded>"};
  }

  // ---- alerts ----
  void drain() {
    while (auto item = alert_rx_.try_recv()) {
      if (auto* a = std::get_if<domain::PluginAlert>(&*item)) seen_.push_back(*a);
    }
  }
  std::vector<std::string> errors_of(const std::string& source) {
    drain();
    std::vector<std::string> out;
    for (const auto& a : seen_) {
      if (auto* e = std::get_if<domain::alert::Error>(&a.kind); e && a.source == source) out.push_back(e->message);
    }
    return out;
  }
  std::vector<std::string> errors_containing(const std::string& needle) {
    drain();
    std::vector<std::string> out;
    for (const auto& a : seen_) {
      if (auto* e = std::get_if<domain::alert::Error>(&a.kind); e && e->message.find(needle) != std::string::npos) {
        out.push_back(e->message);
      }
    }
    return out;
  }
  bool wait_task_started(const std::string& source, const std::string& label) {
    return eventually([&] {
      drain();
      for (const auto& a : seen_) {
        auto* t = std::get_if<domain::alert::TaskStarted>(&a.kind);
        if (t && a.source == source && t->label == label) return true;
      }
      return false;
    });
  }

  fs::path base_;
  HostEnv env_;
  domain::AlertSender alerts_{domain::kAlertCapacity * 64};
  domain::AlertReceiver alert_rx_ = alerts_.subscribe();
  std::vector<domain::PluginAlert> seen_;
  std::shared_ptr<PluginRegistry> registry_;
};

// Runs one source's query on the runtime and collects every batch it sends
// until it ends.
inline std::vector<domain::ResultBatch> run_source(async::Runtime& runtime, domain::ResultSource& source,
                                                   const std::string& text,
                                                   async::CancellationToken cancel = async::CancellationToken()) {
  auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(64);
  asio::co_spawn(runtime.executor(), source.query(domain::SearchQuery::create(text), cancel, std::move(tx)),
                 asio::detached);
  std::vector<domain::ResultBatch> out;
  for (;;) {
    bool timed_out = false;
    auto batch = rx.recv_blocking_for(std::chrono::duration_cast<std::chrono::milliseconds>(kWait), &timed_out);
    EXPECT_FALSE(timed_out) << "the source did not end";
    if (!batch) break;
    out.push_back(std::move(*batch));
  }
  return out;
}

// The label texts of a row widget (or the one label of a label widget).
inline std::vector<std::string> labels_of(const domain::RankedResult& r) {
  std::vector<std::string> out;
  const auto& row = std::get<domain::PluginRow>(r.item);
  if (const auto* l = std::get_if<domain::widget::Label>(&row.widget.kind)) out.push_back(l->text);
  if (const auto* w = std::get_if<domain::widget::Row>(&row.widget.kind)) {
    for (const auto& c : w->children) {
      if (const auto* l = std::get_if<domain::widget::Label>(&c.kind)) out.push_back(l->text);
    }
  }
  return out;
}

// A host with the "plugins" result source over its registry, made on first
// use and dropped before the registry stops.
class SourceFixture : public HostFixture {
 protected:
  PluginResultSource& source() {
    if (!source_) source_ = std::make_unique<PluginResultSource>(registry_);
    return *source_;
  }
  void TearDown() override {
    source_.reset();
    HostFixture::TearDown();
  }
  async::Runtime runtime_{2};
  std::unique_ptr<PluginResultSource> source_;
};

}  // namespace tarvell::plugins::testing
