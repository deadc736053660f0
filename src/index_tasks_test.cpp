/*
 * Runs the start-up tasks, the wake callback and the folder watchers against real temporary
 * folders and judges them by the log events, cached application counts and files they leave
 * behind. The service, cache, indexer, runtime and tree come from the shared fixture, while the
 * two table tests need no runtime. Work that runs on other threads is awaited by polling with
 * eventually, so each log capture or subscription has to exist before the action that feeds it.
 * Waiting for the last step of a chain lets the earlier steps be checked without further waits.
 */
#include "src/index_tasks.h"

#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include "indexing/testing/env_guard.h"
#include "plugins/registry.h"
#include "src/shell_fixture.h"

namespace tarvell::shell {
namespace {

using testing::eventually;
using testing::ServicesTest;
using testing::TempTree;

// Sorted because a folder is listed in no fixed order; relative to `base` so that the expected
// rows need not know the temporary folder's name.
std::vector<std::string> relative(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& base) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(base).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FilesInTest, Table) {
  TempTree t;
  t.file("d/a.txt");
  t.file("d/sub/b.txt");
  t.file("d/sub/deeper/c.txt");
  // The target does not exist, so its metadata cannot be read, and the rows expect the link itself
  // to be listed.
  t.symlink("nowhere", "d/dangling");
  // A link to a folder costs one level like a real folder: linked/b.txt appears at depth 1,
  // linked/deeper/c.txt only with a greater depth.
  t.symlink(t.path("d/sub").string(), "d/linked");
  struct Row {
    const char* dir;
    unsigned depth;
    std::vector<std::string> want;
  };
  // Depth counts the steps below `dir`: with 0 neither sub nor linked is entered, and 5 is more
  // than the tree has, which simply ends the walk early.
  const Row rows[] = {
      {"d", 0, {"a.txt", "dangling"}},
      {"d", 1, {"a.txt", "dangling", "linked/b.txt", "sub/b.txt"}},
      {"d", 5, {"a.txt", "dangling", "linked/b.txt", "linked/deeper/c.txt", "sub/b.txt", "sub/deeper/c.txt"}},
      {"d/a.txt", 3, {}},    // not a folder
      {"missing", 3, {}},    // cannot be listed
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.dir) + " depth " + std::to_string(row.depth));
    EXPECT_EQ(relative(files_in(t.path(row.dir), row.depth), t.path("d")), row.want);
  }
}

TEST(FileScannerSettingsTest, DepthBeyondTheScannerRangeSaturates) {
  struct Row {
    std::uint64_t configured;
    unsigned want;
  };
  // The 1 << 32 row is the telling one: where unsigned has 32 bits, a plain cast would give 0 and
  // turn a very large depth into no descent at all.
  const Row rows[] = {{0, 0}, {6, 6}, {std::numeric_limits<unsigned>::max(), std::numeric_limits<unsigned>::max()},
                      {std::uint64_t{1} << 32, std::numeric_limits<unsigned>::max()},
                      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<unsigned>::max()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.configured);
    IndexConfig c;
    c.max_depth = row.configured;
    c.extensions = {"txt"};
    c.ignore_dirs = {".git"};
    EXPECT_EQ(build_file_scanner(c)->max_depth(), row.want);
  }
}

class IndexTasksTest : public ServicesTest {};

TEST_F(IndexTasksTest, ApplicationIndexTaskBuildsAndAlwaysRefreshesTheCache) {
  log::Capture cap;
  rt_.block_on(application_index_task(service_, cache_));
  auto built = cap.find("application index: built");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(testing::field(built[0], "upserted"), "2");
  EXPECT_EQ(testing::field(built[0], "removed"), "0");
  EXPECT_NE(built[0].field("elapsed_ms"), nullptr);
  EXPECT_EQ(cached_apps(), 2u);

  // A store that fails: the reindex fails, and the cache refresh still runs.
  {
    // The writer lock is held for this block only, so the task started below does not find it
    // taken.
    auto w = db_->writer()->lock();
    // With foreign keys on, SQLite deletes the table's rows before dropping it, and rows elsewhere
    // that refer to them could make that fail.
    auto dropped = w->exec("PRAGMA foreign_keys = OFF; DROP TABLE applications");
    ASSERT_TRUE(dropped.has_value()) << dropped.error().message;
  }
  log::Capture failed;
  rt_.block_on(application_index_task(service_, cache_));
  auto order = failed.events();
  // Gives the position of the first event with this message, or the number of events when there is
  // none. The two counts are therefore asserted first; otherwise a missing message could still
  // pass the order check.
  auto at = [&](std::string_view m) {
    return std::find_if(order.begin(), order.end(), [&](const log::Event& e) { return e.message == m; }) - order.begin();
  };
  ASSERT_EQ(testing::count(failed, "application index failed"), 1u);
  ASSERT_EQ(testing::count(failed, "app cache refresh failed"), 1u);
  EXPECT_LT(at("application index failed"), at("app cache refresh failed"));
  EXPECT_EQ(failed.find("application index failed")[0].level, log::Level::Error);
  EXPECT_EQ(cached_apps(), 2u) << "a failed refresh keeps the previous snapshot";
}

TEST_F(IndexTasksTest, OnWakeReindexesRefreshesAndRescansInOrder) {
  tree_.file("files/one.txt");
  log::Capture cap;
  auto on_wake = make_on_wake(rt_, service_, cache_, indexer_);
  on_wake();
  // The callback returns before its work is done. The rescan is the last of the three steps, so
  // once its result is in, the messages of the earlier steps are in the capture too.
  ASSERT_TRUE(eventually([&] { return last_built(cap) == 1; }));
  std::vector<std::string> seen;
  for (const auto& e : cap.events())
    if (e.message == "application index: refreshed after wake" || e.message == "file index: scanning")
      seen.push_back(e.message);
  EXPECT_EQ(seen, (std::vector<std::string>{"application index: refreshed after wake", "file index: scanning"}));
  EXPECT_EQ(cached_apps(), 2u);
}

TEST_F(IndexTasksTest, FileRootsWatcherIgnoresNoiseAndRescansOncePerChange) {
  tree_.file("files/existing.txt", "v1");
  tree_.dir("files/.hidden");
  tree_.dir("files/node_modules/pkg");
  // Made outside the watched root so that the later rename brings it in complete and in one step,
  // without the separate create and write events of a file made in place.
  const auto outside = tree_.file("staging/new.txt");
  log::Capture cap;
  // The watcher gets the indexer's own scanner, so events are filtered by the same rules as the
  // rescan. The short quiet time replaces the two-second default to keep the test fast.
  auto w = watch_file_roots({tree_.path("files")}, indexer_->scanner(), indexer_, rt_, std::chrono::milliseconds(100));
  ASSERT_TRUE(w.has_value());

  // In-place data writes, dot paths and ignored folders count for nothing...
  {
    // Opened without O_CREAT or O_TRUNC, so the append is purely a data write to a file that
    // already exists.
    const int fd = ::open(tree_.path("files/existing.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "v2", 2), 2);
    ::close(fd);
  }
  tree_.file("files/.hidden/secret.txt");
  tree_.file("files/.dotfile.txt");
  tree_.file("files/node_modules/pkg/index.txt");
  // ...a rename into the root counts once.
  std::filesystem::rename(outside, tree_.path("files/new.txt"));
  // The two files are existing.txt and new.txt; the hidden, dot and node_modules files are not in
  // the count.
  ASSERT_TRUE(eventually([&] { return last_built(cap) == 2; }));
  EXPECT_EQ(testing::count(cap, "file index: scanning"), 1u);

  // A new burst after the first rescan has finished: the total of scans goes from 1 to 2 and the
  // files from 2 to 3.
  tree_.file("files/third.txt");
  ASSERT_TRUE(eventually([&] { return last_built(cap) == 3; }));
  EXPECT_EQ(testing::count(cap, "file index: scanning"), 2u);

  log::Capture quiet;
  EXPECT_FALSE(watch_file_roots({}, indexer_->scanner(), indexer_, rt_).has_value());
  EXPECT_TRUE(quiet.events().empty());
}

TEST_F(IndexTasksTest, ApplicationWatcherOverTheDefaultFoldersWatchesNothingHere) {
  // The default roots end with the XDG application folders, which this
  // machine may have: point them at folders that do not exist.
  indexing::testing::EnvGuard env;
  env.set("XDG_DATA_HOME", tree_.path("no-data-home").string());
  env.set("XDG_DATA_DIRS", tree_.path("no-data-dirs").string());
  const auto roots = application_roots(IndexConfig{});
  // Empty roots would give no watcher at all, so the checks below need at least one folder.
  ASSERT_FALSE(roots.empty());
  log::Capture cap;
  auto w = watch_application_roots(roots, service_, cache_, rt_);
  // Missing folders do not make the creation fail: each is skipped with an Info event, and a
  // watcher that watches nothing is still returned.
  ASSERT_TRUE(w.has_value());
  auto skipped = cap.find("not watching path");
  ASSERT_EQ(skipped.size(), roots.size());
  for (const auto& e : skipped) EXPECT_EQ(e.level, log::Level::Info);

  // Over a real folder, a new bundle reindexes and refreshes the cache.
  log::Capture cap2;
  auto real = watch_application_roots({tree_.path("Applications")}, service_, cache_, rt_,
                                      std::chrono::milliseconds(100));
  ASSERT_TRUE(real.has_value());
  // The bundle is moved within the folder, so one name goes as another comes and the cache still
  // holds two applications afterwards.
  std::filesystem::rename(tree_.path("Applications/XmlApp.app"), tree_.path("Applications/Renamed.app"));
  ASSERT_TRUE(eventually([&] { return cap2.contains("application index: refreshed by watcher"); }));
  EXPECT_EQ(cached_apps(), 2u);
}

TEST_F(IndexTasksTest, NewPluginFolderReloadsRewritesTheReferenceAndBroadcasts) {
  const auto home = tree_.dir("data");
  const auto plugins_dir = tree_.dir("data/plugins");
  tree_.dir("data/plugins/bundled");
  domain::AlertSender alerts(domain::kAlertCapacity);
  auto registry = plugins::PluginRegistry::load_on({plugins_dir, plugins_dir / "bundled"},
                                                   plugins::HostEnv::beside(home / "config.toml"), alerts);
  ui::ReloadSender reloads(ui::kReloadCapacity);
  // Subscribed before the watcher starts, so that the broadcast cannot be sent before there is a
  // receiver for it.
  auto rx = reloads.subscribe();
  log::Capture cap;
  auto w = watch_plugins_dir(plugins_dir, home, home / "keys.toml", registry, reloads, std::chrono::milliseconds(100));
  ASSERT_TRUE(w.has_value());
  // Copied to the staging folder first and then renamed into place, so a reload cannot start on a
  // half-copied plugin.
  std::filesystem::copy(std::filesystem::path(TARVELL_TESTDATA_PLUGINS) / "tools", tree_.dir("staging") / "tools",
                        std::filesystem::copy_options::recursive);
  std::filesystem::rename(tree_.path("staging/tools"), plugins_dir / "tools");
  std::optional<ui::HotReload> got;
  ASSERT_TRUE(eventually([&] {
    // Polls without blocking and drops items of other kinds, so that an unrelated broadcast does
    // not end the wait.
    if (auto item = rx.try_recv())
      if (auto* r = std::get_if<ui::HotReload>(&*item)) got = *r;
    return got.has_value();
  }));
  auto* keymap = std::get_if<ui::HotReload::Keymap>(&got->v);
  ASSERT_NE(keymap, nullptr);
  // The lookup names the modifiers in another order than the reference file checked next, so it
  // also shows that their order does not matter.
  EXPECT_EQ(keymap->keymap.lookup("shift-cmd-n"), ui::KeyLookup::matched(*ui::Action::from_name("plugin:tools:note-new")));
  // Read straight after the broadcast with no further wait: this relies on the reload writing the
  // file, and logging its message, before it sends the keymap.
  EXPECT_NE(testing::slurp(home / "keys-default.toml").find("\"cmd-shift-n\" = \"plugin:tools:note-new\""),
            std::string::npos);
  EXPECT_TRUE(cap.contains("plugins reloaded"));
  // Only tools counts; the empty bundled folder inside the plugins folder is not taken for a
  // plugin.
  EXPECT_EQ(registry->plugins().size(), 1u);
}

}  // namespace
}  // namespace tarvell::shell
