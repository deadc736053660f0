// The PluginHost operations of the registry, against real workers.
#include "plugins/host_test_support.h"
#include "plugins/registry.h"

#include <gtest/gtest.h>

namespace tarvell::plugins {
namespace {

using namespace testing;

// Commands, targets and callbacks announce themselves as task alerts, so a
// test sees which request reached the worker.
constexpr const char* kWorking = R"lua(
tarvell.query = function(text)
  return { { widget = tarvell.button("go", function() tarvell.task.start("clicked") end), id = "b" } }
end
tarvell.commands = { hello = function() tarvell.task.start("hello ran") end,
                     spin = function() tarvell.task.start("spinning") while true do end end }
tarvell.targets = { entries = function() return { { id = "t1", title = "Thing" } } end,
                    open = function(id) tarvell.task.start("opened " .. id) end }
)lua";
constexpr const char* kBroken = "error('broken on load')";
// Ends inside the [commands] table, so top-level keys such as targets or timeout_ms must be put in
// front of it; after it, TOML would read them as commands.
constexpr const char* kCommands = "[commands]\nhello = \"Hello\"\nspin = \"Spin\"\n";

class HostTest : public HostFixture {
 protected:
  // A plugin whose first worker died at load; its folder is fixed afterwards
  // so a restart succeeds.
  void load_crashed(const std::string& name, bool fix) {
    write_plugin(name, kBroken, kCommands);
    load();
    // The folder is rewritten only after the first worker has ended, so the fix cannot reach the
    // load that is meant to fail.
    ASSERT_TRUE(wait_worker_gone(name));
    if (fix) write_plugin(name, kWorking, kCommands);
  }
};

TEST_F(HostTest, OperationsOnAPluginThatIsNotLoaded) {
  load();
  log::Capture capture;
  registry_->activate("ghost", "key", domain::activation::None{});
  // A click on an unknown plugin is only logged, while the command and target below each raise an
  // alert under the name they were given.
  EXPECT_EQ(capture.find("activate: plugin not in registry").size(), 1u);
  EXPECT_TRUE(errors_of("ghost").empty());

  registry_->run_command("ghost", "hello");
  // The quote in the name checks escaping: the alert shows it as gh\"ost inside the surrounding
  // quotes.
  registry_->open_target("gh\"ost", "t1");
  EXPECT_EQ(errors_of("ghost"), (std::vector<std::string>{"keybinding points at plugin \"ghost\", which isn't loaded"}));
  EXPECT_EQ(errors_of("gh\"ost"),
            (std::vector<std::string>{"search target belongs to plugin \"gh\\\"ost\", which isn't loaded"}));
  EXPECT_EQ(registry_->refresh_ms("ghost"), std::nullopt);
}

TEST_F(HostTest, CommandsAndTargetsReachARunningWorker) {
  write_plugin("p", kWorking, std::string("targets = true\n") + kCommands);
  load();
  registry_->run_command("p", "hello");
  EXPECT_TRUE(wait_task_started("p", "hello ran"));
  registry_->open_target("p", "t1");
  EXPECT_TRUE(wait_task_started("p", "opened t1"));
}

TEST_F(HostTest, CommandToAGoneWorkerRestartsItOnceAndIsDeliveredAgain) {
  load_crashed("p", true);
  // Called for its drain, which moves queued alerts into seen_ so that the clear can discard them;
  // otherwise the final check for no errors would see the load failure.
  errors_of("p");  // the load failure's own alert
  seen_.clear();
  log::Capture capture;
  registry_->run_command("p", "hello");
  // Read without waiting, so both the failure and the respawn must be logged before run_command
  // returns. Only the task alert comes from the worker's thread and needs a wait.
  auto gone = capture.find("plugin Command: worker gone, respawning");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].level, log::Level::Error);
  EXPECT_EQ(gone[0].field("command")->value, "hello");
  EXPECT_EQ(capture.find("worker respawned after crash").size(), 1u);
  EXPECT_TRUE(wait_task_started("p", "hello ran"));
  EXPECT_TRUE(errors_of("p").empty());
}

TEST_F(HostTest, CommandPastTheRestartLimitAlertsWithoutRestarting) {
  load_crashed("p", false);
  // Uses up the restarts: three are granted, and the one that run_command would need is refused.
  // Waiting for each worker to end makes the next call meet a dead worker again.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(registry_->respawn("p"));
    ASSERT_TRUE(wait_worker_gone("p"));  // each restart fails at load again
  }
  seen_.clear();
  // Alerts of the failed loads may still be queued; draining brings them into seen_, where the
  // next clear drops them.
  drain();
  seen_.clear();
  log::Capture capture;
  registry_->run_command("p", "hel\"lo");
  // The "respawning" line is logged even when the limit then refuses the restart, so only the
  // missing "respawned" line shows that none took place.
  EXPECT_EQ(capture.find("plugin Command: worker gone, respawning").size(), 1u);
  EXPECT_TRUE(capture.find("worker respawned after crash").empty());
  EXPECT_EQ(errors_of("p"), (std::vector<std::string>{"command \"hel\\\"lo\" couldn't run: plugin \"p\" isn't running"}));

  // errors_of returns everything gathered so far, so without this clear the command's error would
  // appear again beside the target's.
  seen_.clear();
  registry_->open_target("p", "t1");
  EXPECT_EQ(capture.find("plugin OpenTarget: worker gone, respawning").size(), 1u);
  EXPECT_EQ(errors_of("p"), (std::vector<std::string>{"target couldn't open: plugin \"p\" isn't running"}));
}

TEST_F(HostTest, ClickOnAGoneWorkerIsLostButTheWorkerComesBack) {
  load_crashed("p", true);
  log::Capture capture;
  // Unlike a command, a click is not sent again after the restart, since its key belongs to a
  // callback of the ended worker.
  registry_->activate("p", "some-key", domain::activation::Bool{true});
  EXPECT_EQ(capture.find("plugin Activate: worker gone").size(), 1u);
  EXPECT_EQ(capture.find("worker respawned after crash").size(), 1u);
  EXPECT_EQ(capture.find("worker respawned; this click was lost — callbacks don't survive a respawn").size(), 1u);
  // The new worker runs: a command reaches it.
  registry_->run_command("p", "hello");
  EXPECT_TRUE(wait_task_started("p", "hello ran"));
  drain();
  // seen_ has not been cleared since the load, so this covers the whole test. The && also keeps
  // std::get from throwing on alerts of another kind.
  for (const auto& a : seen_) EXPECT_FALSE(std::holds_alternative<domain::alert::TaskStarted>(a.kind) &&
                                           std::get<domain::alert::TaskStarted>(a.kind).label == "clicked");
}

TEST_F(HostTest, ClickWithoutARestartLeftLogsOnlyTheError) {
  load_crashed("p", false);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(registry_->respawn("p"));
    ASSERT_TRUE(wait_worker_gone("p"));
  }
  log::Capture capture;
  registry_->activate("p", "k", domain::activation::None{});
  EXPECT_EQ(capture.find("plugin Activate: worker gone").size(), 1u);
  // That message reports a completed restart, so it must stay away when the limit allows none.
  EXPECT_TRUE(capture.find("worker respawned; this click was lost — callbacks don't survive a respawn").empty());
}

TEST_F(HostTest, AFullMailboxDropsCommandsWithAWarning) {
  // The spin command never returns by itself, so the long time budget keeps the worker busy while
  // the queue is filled.
  write_plugin("p", kWorking, std::string("timeout_ms = 5000\n") + kCommands);
  load();
  // The first command keeps the worker busy; then 8 more fit the queue.
  registry_->run_command("p", "spin");
  // Once "spinning" arrives, the first command has left the queue and all 8 places are free.
  // Sending earlier could leave it holding a place and change the count of drops.
  ASSERT_TRUE(wait_task_started("p", "spinning"));
  log::Capture capture;
  for (int i = 0; i < 10; ++i) registry_->run_command("p", "spin");
  auto dropped = capture.find("plugin Command: mailbox full, dropped");
  // Of the 10 commands sent, 8 fill the queue and 2 are dropped.
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].field("command")->value, "spin");
  // Commands, targets and clicks share one queue, which is still full, so both requests of each
  // kind are dropped.
  for (int i = 0; i < 2; ++i) registry_->open_target("p", "t1");
  EXPECT_EQ(capture.find("plugin OpenTarget: mailbox full, dropped").size(), 2u);
  for (int i = 0; i < 2; ++i) registry_->activate("p", "k", domain::activation::None{});
  EXPECT_EQ(capture.find("plugin Activate: mailbox full, dropped").size(), 2u);
}

TEST_F(HostTest, RefreshAndMenuCommands) {
  // The plain string form of c sets no menu flag, so it must be absent from the list below.
  write_plugin("zed", kWorking, "refresh_ms = 250\n[commands]\nb = { label = \"Same\", menu = true }\n"
                                "a = { label = \"Other\", menu = true }\nc = \"Not in menu\"\n");
  write_plugin("amy", kWorking, "[commands]\nz = { label = \"Same\", menu = true }\n");
  load();
  EXPECT_EQ(registry_->refresh_ms("zed"), 250u);
  EXPECT_EQ(registry_->refresh_ms("amy"), std::nullopt);
  // Entries are ordered by label, so "Other" comes first. For the equal "Same" labels the plugin
  // decides, not the command: amy's z precedes zed's b.
  EXPECT_EQ(registry_->menu_commands(), (std::vector<domain::MenuCommand>{{"zed", "a", "Other"},
                                                                          {"amy", "z", "Same"},
                                                                          {"zed", "b", "Same"}}));
}

}  // namespace
}  // namespace tarvell::plugins
