/*
 * Runs the registry against real plugin folders and real worker threads, and judges it by the
 * loaded names, the captured log events and the alerts. The cases follow a plugin's life: scanning
 * the roots, settling name clashes, filling the record from the manifest, reloading and
 * respawning. Where timing or a failed start matters, a custom thread starter throws or calls
 * reload() at the exact moment a worker starts, so the races are repeatable. A log capture must
 * exist before the load or reload whose events it is to see.
 */
#include "plugins/registry.h"

#include "base/testing/readdir_fault.h"
#include "plugins/host_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <system_error>

namespace tarvell::plugins {
namespace {

using namespace testing;

// The answer echoes the query text, so a result proves that a worker ran this script for this very
// query.
constexpr const char* kAnswer = R"lua(
tarvell.query = function(text)
  return { { widget = { __kind = "label", text = "answer:" .. text }, id = "a" } }
end
)lua";

class RegistryTest : public HostFixture {};

TEST_F(RegistryTest, ScanSkipsMissingRootsPlainFilesAndUnusableFolders) {
  write_plugin("alpha", kAnswer);
  fs::create_directories(user_root() / "empty");  // no manifest
  std::ofstream(user_root() / "notes.txt") << "not a plugin";
  // The real folder lies outside the root and is reachable only through the link made next.
  fs::path real = write_plugin(base_ / "elsewhere", "linked", "linked", kAnswer);
  fs::create_directory_symlink(real, user_root() / "via-link");

  log::Capture capture;
  // Calls load_on directly to put a root that does not exist first; the scan must carry on to the
  // second one.
  registry_ = PluginRegistry::load_on({base_ / "missing", user_root()}, env_, alerts_);
  EXPECT_EQ(names(), (std::vector<std::string>{"alpha", "linked"}));

  auto missing = capture.find("plugin root missing — skipping");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].field("path")->value, (base_ / "missing").string());
  // The built-in root inside the user root is a folder without a manifest too.
  std::vector<std::string> unusable;
  // notes.txt must not appear in this list: a plain file is passed over without a warning, a
  // folder without a manifest is not.
  for (const auto& e : capture.find("no usable plugin manifest")) unusable.push_back(e.field("plugin")->value);
  EXPECT_EQ(unusable, (std::vector<std::string>{bundled_root().string(), (user_root() / "empty").string()}));
  // The record keeps the path through the link, not the folder the link points to.
  EXPECT_EQ(registry_->plugins().find("linked")->dir, user_root() / "via-link");
}

TEST_F(RegistryTest, ARootEntryTheSystemFailsToDeliverIsSkippedAndTheRestLoad) {
  std::vector<std::string> want = {"alpha", "beta", "gamma"};
  for (const auto& n : want) write_plugin(n, kAnswer);
  log::Capture capture;
  {
    // The fault lives only inside this block, so just the scan in load_on meets it.
    tarvell::testing::FailOneReaddir fault(user_root());
    registry_ = PluginRegistry::load_on({user_root()}, env_, alerts_);
    // Makes sure the fault really struck; otherwise the test would pass without an unreadable
    // entry.
    ASSERT_FALSE(fault.swallowed().empty());
    // The file system decides the order of entries, so the lost one is known only afterwards. If
    // beta was lost, alpha and gamma remain; if it was none of the three, all of them must load.
    std::erase(want, fault.swallowed());  // the built-in root's folder may be the one lost
  }
  EXPECT_EQ(names(), want);
  EXPECT_EQ(capture.find("folder entry unreadable, skipping").size(), 1u);
}

TEST_F(RegistryTest, DuplicateNameInOneRootLoadsTheFirstByPathAndAlertsOnce) {
  // The folder names differ and only the manifest name clashes, so the winner is settled by path:
  // a-first sorts before b-second.
  write_plugin(user_root(), "a-first", "twin", kAnswer);
  write_plugin(user_root(), "b-second", "twin", kAnswer);
  log::Capture capture;
  load();
  EXPECT_EQ(names(), (std::vector<std::string>{"twin"}));
  EXPECT_EQ(registry_->plugins().find("twin")->dir, user_root() / "a-first");

  auto warned = capture.find("two plugin directories in one root share a name");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("loaded")->value, (user_root() / "a-first").string());
  EXPECT_EQ(warned[0].field("skipped")->value, (user_root() / "b-second").string());
  // Inside one root a clash is the user's to solve, so the alert names both folders.
  EXPECT_EQ(errors_of("twin"),
            (std::vector<std::string>{"Two plugin directories are named \"twin\": loaded " +
                                      (user_root() / "a-first").string() + ", skipped " +
                                      (user_root() / "b-second").string() + ". Rename one."}));
}

TEST_F(RegistryTest, UserPluginShadowsBuiltInSilently) {
  write_plugin(bundled_root(), "clock", "clock", kAnswer);
  write_plugin(user_root(), "my-clock", "clock", kAnswer);
  log::Capture capture;
  load();
  EXPECT_EQ(names(), (std::vector<std::string>{"clock"}));
  EXPECT_EQ(registry_->plugins().find("clock")->dir, user_root() / "my-clock");
  auto shadowed = capture.find("plugin name already loaded from an earlier root, skipping");
  ASSERT_EQ(shadowed.size(), 1u);
  EXPECT_EQ(shadowed[0].field("shadowed_by")->value, bundled_root().string());
  // Replacing a built-in plugin from the user root is allowed, so it leaves a log line but no
  // alert.
  EXPECT_TRUE(errors_of("clock").empty());
}

TEST_F(RegistryTest, AWorkerThatCannotStartKeepsItsNameTaken) {
  write_plugin(user_root(), "a", "first", kAnswer);
  write_plugin(user_root(), "b", "second", kAnswer);
  // This copy of "first" in the later root could start, but must not step in for the one that
  // failed.
  write_plugin(bundled_root(), "a", "first", kAnswer);
  std::atomic<int> starts{0};
  log::Capture capture;
  load([&](std::function<void()> body) -> std::thread {
    // std::thread reports a refused start with the same exception type. Only the first start
    // throws, and that is folder a of the user root, since roots go in priority order and folders
    // by path.
    if (starts++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  EXPECT_EQ(names(), (std::vector<std::string>{"second"}));
  auto failed = capture.find("failed to spawn plugin");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("plugin")->value, (user_root() / "a").string());
  // The built-in copy is skipped as already loaded although no "first" is running: a name counts
  // as taken even when its worker fails to start.
  EXPECT_EQ(capture.find("plugin name already loaded from an earlier root, skipping").size(), 1u);
}

TEST_F(RegistryTest, RecordsCarryWhatTheManifestDeclares) {
  // The prefix ends in three spaces and zeta stands before alpha, so the checks can see the spaces
  // cut to one and the commands sorted. Only alpha has keys, while alpha and beta are in the menu.
  write_plugin("calculator", kAnswer, R"toml(trigger = { type = "prefix", value = "cal   " }
description = "Sums"
refresh_ms = 1000
timeout_ms = 450
history = 5
icon = "calculator"
[commands]
zeta = "Zeta"
alpha = { label = "Alpha", keys = "cmd-shift-a", menu = true }
beta = { label = "Beta", menu = true }
)toml");
  write_plugin("always", kAnswer);
  write_plugin("eval", kAnswer, "trigger = { type = \"evaluator\", prefix = \"= \" }");
  write_plugin("bare-eval", kAnswer, "trigger = { type = \"evaluator\" }");
  load();
  auto view = registry_->plugins();
  const LoadedPlugin* calc = view.find("calculator");
  ASSERT_NE(calc, nullptr);
  EXPECT_EQ(calc->launch_query, "cal ");
  EXPECT_EQ(calc->description, "Sums");
  EXPECT_EQ(calc->refresh_ms, 1000u);
  EXPECT_EQ(calc->query_timeout, 450ms);
  EXPECT_EQ(calc->history, 5u);
  EXPECT_EQ(calc->icon_glyph(), domain::Icon::from_name("calculator"));
  EXPECT_EQ(calc->commands, (std::vector<TextPair>{{"alpha", "Alpha"}, {"beta", "Beta"}, {"zeta", "Zeta"}}));
  EXPECT_EQ(calc->bindings, (std::vector<TextPair>{{"cmd-shift-a", "plugin:calculator:alpha"}}));
  EXPECT_EQ(calc->menu, (std::vector<TextPair>{{"alpha", "Alpha"}, {"beta", "Beta"}}));
  // Without a trigger there is no launch query, and an evaluator has one only when it names a
  // prefix.
  EXPECT_EQ(view.find("always")->launch_query, std::nullopt);
  EXPECT_EQ(view.find("always")->icon_glyph(), std::nullopt);
  EXPECT_EQ(view.find("eval")->launch_query, "= ");
  EXPECT_EQ(view.find("bare-eval")->launch_query, std::nullopt);
}

TEST_F(RegistryTest, ReloadSwapsTheListAndKeepsUnchangedPluginsAnswering) {
  write_plugin("stays", kAnswer);
  write_plugin("goes", kAnswer);
  load();
  // The pin is set on the registry before the reload, so it has to reach a worker that does not
  // exist yet.
  registry_->set_pinned({"stays:hello"});
  fs::remove_all(user_root() / "goes");
  write_plugin("arrives", kAnswer);

  log::Capture capture;
  registry_->reload();
  EXPECT_EQ(names(), (std::vector<std::string>{"arrives", "stays"}));
  auto reloaded = capture.find("plugins reloaded");
  ASSERT_EQ(reloaded.size(), 1u);
  EXPECT_EQ(reloaded[0].field("count")->value, "2");
  // The pins belong to the registry: the new worker got its home query.
  EXPECT_EQ(home_of("stays"), (std::vector<std::string>{"hello"}));

  // The unchanged plugin still answers through its new worker.
  auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(2);
  {
    // The view stays in its own block so that the list's read lock is released before the wait for
    // an answer below.
    auto view = registry_->plugins();
    ASSERT_TRUE(view.find("stays")->worker.mailbox().try_send(
        Request{request::Query{domain::SearchQuery::create("x"), 2000ms, std::move(tx)}}, alerts_));
  }
  bool timed_out = false;
  // The wait is bounded, so a worker that never answers fails the test instead of hanging it.
  auto batch = rx.recv_blocking_for(std::chrono::duration_cast<std::chrono::milliseconds>(kWait), &timed_out);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->source, "stays");
  EXPECT_EQ(labels_of(batch->results.at(0)), (std::vector<std::string>{"answer:x"}));
}

TEST_F(RegistryTest, RespawnIsLimitedToThreeAttemptsBetweenReloads) {
  write_plugin("p", kAnswer);
  load();
  log::Capture capture;
  // The worker has not crashed here; respawn replaces it on request and counts the attempt all the
  // same.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(registry_->respawn("p")) << i;
  EXPECT_EQ(capture.find("worker respawned after crash").size(), 3u);
  EXPECT_FALSE(registry_->respawn("p"));
  EXPECT_FALSE(registry_->respawn("p"));
  EXPECT_EQ(capture.find("worker respawned after crash").size(), 3u);
  // A name that is not loaded gives false, the same result as a used-up limit.
  EXPECT_FALSE(registry_->respawn("nobody"));

  registry_->reload();  // counters start afresh
  // The count sits in the plugin's record and starts at 0, and a reload builds new records.
  EXPECT_TRUE(registry_->respawn("p"));
}

TEST_F(RegistryTest, RespawnWithABrokenOrRenamedManifestUsesUpAnAttempt) {
  fs::path dir = write_plugin("p", kAnswer);
  load();
  // First attempt: the manifest no longer parses.
  std::ofstream(dir / "manifest.toml") << "name = [broken";
  EXPECT_FALSE(registry_->respawn("p"));
  // Second attempt: the folder is the same but its manifest now carries another name, so it is no
  // longer the plugin that was asked for.
  write_plugin(user_root(), "p", "renamed", kAnswer);
  EXPECT_FALSE(registry_->respawn("p"));
  write_plugin("p", kAnswer);
  // Third attempt: with the manifest repaired the respawn works, which shows that the failures
  // before it did not remove the record.
  EXPECT_TRUE(registry_->respawn("p"));
  EXPECT_FALSE(registry_->respawn("p"));  // the fourth attempt
  EXPECT_EQ(names(), (std::vector<std::string>{"p"}));
}

TEST_F(RegistryTest, RespawnRacingAReloadThatRemovesThePluginLeavesTheNewListAlone) {
  write_plugin("p", kAnswer);
  write_plugin("q", kAnswer);
  std::atomic<bool> armed{false};
  load([&](std::function<void()> body) -> std::thread {
    // Stays false during the first load, so those starts pass straight through. exchange clears
    // the flag before reload() runs, because the reload starts its workers through this same
    // function and would otherwise call itself again without end.
    if (armed.exchange(false)) {
      // Between respawn's manifest read and its install, a reload takes p away.
      fs::remove_all(user_root() / "p");
      // This runs inside respawn's own thread start, so it can finish only if respawn holds no
      // lock on the list at that point.
      registry_->reload();
    }
    return std::thread(std::move(body));
  });
  armed = true;
  // p is gone from the list when respawn comes to install its worker, so it must report false and
  // not bring p back.
  EXPECT_FALSE(registry_->respawn("p"));
  EXPECT_EQ(names(), (std::vector<std::string>{"q"}));
}

TEST_F(RegistryTest, RespawnRacingAReloadThatKeepsThePluginReachesTheNewWorker) {
  write_plugin("p", kAnswer);
  std::atomic<bool> armed{false};
  load([&](std::function<void()> body) -> std::thread {
    // As in the test above, but p stays on disk, so the reload puts a fresh record of p in the
    // list before respawn gets to its install.
    if (armed.exchange(false)) registry_->reload();  // between respawn's spawn and its install
    return std::thread(std::move(body));
  });
  armed = true;
  // The record that respawn first looked up has been replaced; it must find p again by name, and p
  // must still be listed just once.
  EXPECT_TRUE(registry_->respawn("p"));
  EXPECT_EQ(names(), (std::vector<std::string>{"p"}));
}

// Files a hostile folder can hold in place of a manifest or a script: none of
// them may block or bloat the scan, and a well-formed neighbour still loads.
TEST_F(RegistryTest, HostileManifestsAndScriptsNeverBlockTheScan) {
  write_plugin("neighbour", kAnswer);
  struct Case {
    const char* folder;
    const char* file;
    std::function<void(const fs::path&)> plant;
  };
  // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never ends, so
  // a plain read of either would hang or grow without limit.
  const Case cases[] = {
      {"fifo-manifest", "manifest.toml", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"zero-manifest", "manifest.toml", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"folder-manifest", "manifest.toml", [](const fs::path& p) { fs::create_directory(p); }},
      {"big-manifest", "manifest.toml",
       [](const fs::path& p) {
         // The text begins as a proper manifest and the filler is a comment of 1048576 characters,
         // so the size is what rules it out.
         std::ofstream(p) << "name = \"big-manifest\"\nversion = \"1\"\n#" << std::string(1 << 20, 'x');
       }},
      {"fifo-script", "main.lua", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"zero-script", "main.lua", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"big-script", "main.lua", [](const fs::path& p) { std::ofstream(p) << "--" << std::string(4 << 20, 'x'); }},
  };
  for (const auto& c : cases) {
    // Writes a complete plugin first and then swaps a single file, so nothing else can be the
    // cause of a failure.
    fs::path dir = write_plugin(c.folder, kAnswer);
    fs::remove(dir / c.file);
    c.plant(dir / c.file);
  }
  log::Capture capture;
  load();
  std::vector<std::string> loaded = names();
  EXPECT_NE(std::find(loaded.begin(), loaded.end(), "neighbour"), loaded.end());
  // The capture spans both loads, so the counts below would come to 2 if the second load repeated
  // a warning.
  load();  // a plugin reload: nothing is told twice
  const auto told = capture.find("plugin could not be loaded");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // The string_view makes this compare the text; two const char pointers would be compared by
    // address. Script cases are left out because the scan does not read scripts, so their folders
    // are not expected to be missing.
    if (std::string_view(c.file) == "manifest.toml") {
      EXPECT_EQ(std::find(loaded.begin(), loaded.end(), c.folder), loaded.end());
      // One warning naming the manifest and one alert for the folder.
      const std::string manifest = (user_root() / c.folder / "manifest.toml").string();
      EXPECT_EQ(std::ranges::count_if(told, [&](const log::Event& e) { return e.field("path")->value == manifest; }), 1);
      const auto alerts = errors_of(c.folder);
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_THAT(alerts[0], ::testing::HasSubstr("could not be loaded"));
    }
  }
  // Scripts are read by the workers, which log on their own threads.
  std::string errors;
  // Rebuilds the text from all captured events on each poll, since the workers keep adding to
  // them. Not every event has an error field, hence the check before its value is read.
  auto seen = [&] {
    errors.clear();
    for (const auto& e : capture.events())
      errors += e.message + " " + (e.field("error") ? e.field("error")->value : "") + "\n";
    // The three phrases cover the FIFO, device and folder cases, the manifest limit of 1 << 20
    // bytes and the script limit of 4 << 20 bytes.
    return errors.find("not a regular file") != std::string::npos &&
           errors.find("larger than 1048576 bytes") != std::string::npos &&
           errors.find("larger than 4194304 bytes") != std::string::npos;
  };
  EXPECT_TRUE(eventually(seen)) << errors;
}

}  // namespace
}  // namespace tarvell::plugins
