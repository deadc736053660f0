// The plugin host end to end: three fixture plugins, real workers, the four
// plugin sources behind the search orchestrator, and the SQLite call history.
#include "async/test_support.h"
#include "persistence/pool.h"
#include "persistence/sqlite_plugin_calls.h"
#include "plugins/host_test_support.h"
#include "plugins/registry.h"
#include "plugins/registry_sources.h"
#include "plugins/result_source.h"
#include "search/orchestrator.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarvell::plugins {
namespace {

using namespace testing;

fs::path fixtures() {
  if (const char* dir = std::getenv("TARVELL_TESTDATA"); dir && *dir) return fs::path(dir) / "plugins" / "host";
  return fs::path(__FILE__).parent_path().parent_path() / "testdata" / "plugins" / "host";
}

// The program's runtime: a store job may still let go of its executor on a
// pool thread after its awaiter has the result.
async::Runtime& shared_runtime() { return async::testing_support::program_runtime(); }

std::map<std::string, domain::ResultBatch> collect(domain::BatchReceiver& rx) {
  std::map<std::string, domain::ResultBatch> out;
  for (;;) {
    bool timed_out = false;
    auto batch = rx.recv_blocking_for(std::chrono::duration_cast<std::chrono::milliseconds>(kWait), &timed_out);
    EXPECT_FALSE(timed_out) << "the stream did not end";
    if (!batch) return out;
    EXPECT_EQ(out.count(batch->source), 0u) << "two batches from " << batch->source;
    out[batch->source] = std::move(*batch);
  }
}

std::vector<std::string> ids_of(const domain::ResultBatch& batch) {
  std::vector<std::string> out;
  for (const auto& r : batch.results) out.push_back(std::get<domain::PluginRow>(r.item).id.value_or("?"));
  return out;
}

class HostEndToEnd : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_TRUE(fs::exists(fixtures())) << fixtures();
    fs::copy(fixtures(), user_root(), fs::copy_options::recursive);
    load();
    std::vector<std::shared_ptr<domain::ResultSource>> sources = {
        std::make_shared<PluginResultSource>(registry_), std::make_shared<PluginPrefixSource>(registry_),
        std::make_shared<CommandResultSource>(registry_), std::make_shared<TargetResultSource>(registry_)};
    orchestrator_ = std::make_unique<search::SearchOrchestrator>(sources, runtime_.context().get_executor());
    ASSERT_TRUE(eventually([&] { return registry_->plugins().find("tools")->worker.targets()->snapshot().size() == 1; }));
  }
  void TearDown() override {
    orchestrator_.reset();
    HostFixture::TearDown();
  }
  std::optional<std::string> stored(const std::string& key) { return env_.state->get("notes", key).value(); }

  async::Runtime& runtime_ = shared_runtime();
  std::unique_ptr<search::SearchOrchestrator> orchestrator_;
};

TEST_F(HostEndToEnd, OneQueryGetsRowsFromEverySource) {
  EXPECT_EQ(names(), (std::vector<std::string>{"notebook", "notes", "tools"}));
  auto [cancel, rx] = orchestrator_->query_filtered(domain::SearchQuery::create("note"), std::nullopt);
  auto batches = collect(rx);

  ASSERT_TRUE(batches.count("notes"));
  EXPECT_EQ(labels_of(batches["notes"].results.at(0)), (std::vector<std::string>{"note: note"}));
  EXPECT_FALSE(std::get<domain::PluginRow>(batches["notes"].results[0].item).ranked);
  // The prefix plugins sit this text out with empty batches.
  EXPECT_EQ(batches["notebook"], (domain::ResultBatch{"notebook", {}}));
  EXPECT_EQ(batches["tools"], (domain::ResultBatch{"tools", {}}));

  EXPECT_EQ(ids_of(batches["plugin-launcher"]), (std::vector<std::string>{"plugin-launcher:notebook"}));
  EXPECT_EQ(ids_of(batches["commands"]), (std::vector<std::string>{"command:tools:note-new"}));
  EXPECT_EQ(ids_of(batches["targets"]), (std::vector<std::string>{"target:tools:notes-folder"}));
  EXPECT_EQ(batches.size(), 6u);

  // The rows act through the host: the command and the target reach the tools worker.
  const auto& command = std::get<domain::PluginRow>(batches["commands"].results[0].item).actions.at(0);
  registry_->run_command(command.plugin, std::get<domain::invocation::Command>(command.invocation.kind).name);
  EXPECT_TRUE(wait_task_started("tools", "new note"));
  const auto& target = std::get<domain::PluginRow>(batches["targets"].results[0].item).actions.at(0);
  registry_->open_target(target.plugin, std::get<domain::invocation::Target>(target.invocation.kind).id);
  EXPECT_TRUE(wait_task_started("tools", "open notes-folder"));

  // Typing into the notebook's prefix: it answers, and its launcher row is gone.
  auto [cancel2, rx2] = orchestrator_->query_filtered(domain::SearchQuery::create("nb todo"), std::nullopt);
  auto typed = collect(rx2);
  EXPECT_EQ(labels_of(typed["notebook"].results.at(0)), (std::vector<std::string>{"page: todo"}));
  EXPECT_TRUE(typed["plugin-launcher"].results.empty());
}

TEST_F(HostEndToEnd, TheNextQueryCancelsThePreviousOnesWork) {
  // The notes worker is held inside its first query...
  auto [cancel0, rx0] = orchestrator_->query_filtered(domain::SearchQuery::create("block"), std::nullopt);
  ASSERT_TRUE(eventually([&] { return stored("blocking").has_value(); }));
  // ...while the user types on: each new query cancels the one before.
  cancel0.cancel();
  auto [cancel1, rx1] = orchestrator_->query_filtered(domain::SearchQuery::create("slow"), std::nullopt);
  cancel1.cancel();
  auto [cancel2, rx2] = orchestrator_->query_filtered(domain::SearchQuery::create("note"), std::nullopt);

  // The cancelled streams end although the worker has not answered them.
  auto first = collect(rx0);
  EXPECT_FALSE(first.count("notes"));
  auto second = collect(rx1);
  EXPECT_FALSE(second.count("notes"));

  ASSERT_TRUE(env_.state->set("notes", "release", "1"));
  auto third = collect(rx2);
  ASSERT_TRUE(third.count("notes"));
  EXPECT_EQ(labels_of(third["notes"].results.at(0)), (std::vector<std::string>{"note: note"}));
  EXPECT_EQ(third.size(), 6u);
  // The cancelled "slow" never ran in the plugin.
  EXPECT_EQ(stored("seen"), "block,note");
}

TEST_F(HostEndToEnd, HomeViewFromPinsAndTheSqliteCallHistory) {
  auto db = persistence::Db::open(base_ / "tarvell.db");
  ASSERT_TRUE(db.has_value()) << db.error().message;
  auto history = std::make_shared<persistence::SqlitePluginCalls>(*db, runtime_.blocking_pool());
  ASSERT_TRUE(runtime_.block_on(history->record("notes", "earlier", 5)).has_value());
  registry_->set_pinned({"notes:pinned one"});
  PluginRegistry::attach_history(registry_, history, runtime_.executor());
  // The load at attach time lands before anything new is recorded.
  ASSERT_TRUE(eventually([&] { return home_of("notes") == std::vector<std::string>{"pinned one", "earlier"}; }));

  registry_->record_call("notes", "  hello ");
  registry_->record_call("tools", "no history");  // history 0: nothing recorded
  ASSERT_TRUE(eventually([&] { return home_of("notes") == std::vector<std::string>{"pinned one", "hello", "earlier"}; }));

  auto [cancel, rx] = orchestrator_->query_filtered(domain::SearchQuery::create(""), std::nullopt);
  auto home = collect(rx);
  ASSERT_TRUE(home.count("notes"));
  ASSERT_EQ(home["notes"].results.size(), 3u);
  EXPECT_EQ(labels_of(home["notes"].results[0]), (std::vector<std::string>{"note: pinned one"}));
  EXPECT_EQ(labels_of(home["notes"].results[1]), (std::vector<std::string>{"note: hello"}));
  EXPECT_EQ(labels_of(home["notes"].results[2]), (std::vector<std::string>{"note: earlier"}));
  // Empty text: no launcher, command or target rows, and no empty batches.
  EXPECT_EQ(home.size(), 1u);

  // A fresh registry over the same database finds the recorded call again.
  orchestrator_.reset();
  stop_registry();
  load();
  PluginRegistry::attach_history(registry_, history, runtime_.executor());
  EXPECT_TRUE(eventually([&] { return home_of("notes") == std::vector<std::string>{"hello", "earlier"}; }));
  auto recent = runtime_.block_on(history->recent("tools", 5));
  ASSERT_TRUE(recent.has_value());
  EXPECT_TRUE(recent->empty());
}

}  // namespace
}  // namespace tarvell::plugins
