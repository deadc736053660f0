#include "src/hot_reload.h"

#include <future>
#include <mutex>

#include "base/testing/readdir_fault.h"
#include "plugins/registry.h"
#include "src/builtin_files.h"
#include "src/shell_fixture.h"

namespace tarvell::shell {
namespace {

using testing::eventually;
using testing::TempTree;

// Moves a file's modification time on, so an unchanged rewrite still shows.
void touch_later(const std::filesystem::path& p, int seconds = 1) {
  std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(seconds));
}

TEST(FingerprintTest, FileRules) {
  TempTree t;
  auto paths = Paths::under(t.dir("data"));
  struct Row {
    const char* file;
    bool counted;
  };
  const Row rows[] = {
      {"data/backdrop.PNG", true},        // beside theme.toml, case ignored
      {"data/tile.jpeg", true},
      {"data/notes.txt", false},
      {"data/.png", false},               // its only dot leads: no extension
      {"data/cache/icons/a.png", false},  // below the data directory is not beside theme.toml
      {"data/themes/ocean.toml", true},
      {"data/themes/ocean.LUA", true},
      {"data/themes/readme.md", false},
      {"data/themes/.webp", false},
      {"data/themes/glass/theme.toml", true},   // a folder: every file in it
      {"data/themes/glass/readme.md", true},
      {"data/themes/glass/a/b/c/deep.png", true},       // three levels below the folder
      {"data/themes/glass/a/b/c/d/deeper.png", false},  // four
  };
  for (const auto& row : rows) t.file(row.file);
  auto fp = config_fingerprint(paths);
  ASSERT_GE(fp.entries.size(), 4u);
  EXPECT_EQ(fp.entries[0].path, paths.theme_toml);
  EXPECT_EQ(fp.entries[1].path, paths.theme_lua);
  EXPECT_EQ(fp.entries[2].path, paths.keys);
  EXPECT_EQ(fp.entries[3].path, paths.config);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(fp.entries[i].modified.has_value()) << "missing files have no time";
  std::vector<std::filesystem::path> further;
  for (std::size_t i = 4; i < fp.entries.size(); ++i) further.push_back(fp.entries[i].path);
  EXPECT_TRUE(std::is_sorted(further.begin(), further.end()));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const bool found = std::find(further.begin(), further.end(), t.path(row.file)) != further.end();
    EXPECT_EQ(found, row.counted);
  }

  EXPECT_TRUE(config_fingerprint(paths) == fp);
  touch_later(t.path("data/themes/glass/a/b/c/deep.png"));
  EXPECT_FALSE(config_fingerprint(paths) == fp);
  auto spaced = fp;
  spaced.entries[0].path = paths.home.string() + "//theme.toml";
  EXPECT_TRUE(spaced == fp) << "paths compare by components";
}

TEST(FingerprintTest, AnEntryTheSystemFailsToDeliverIsSkippedAndTheRestCounted) {
  TempTree t;
  auto paths = Paths::under(t.dir("data"));
  const std::vector<std::string> files = {"data/a.png",         "data/b.png",         "data/c.png",
                                          "data/themes/a.toml", "data/themes/b.toml", "data/themes/c.toml",
                                          "data/themes/glass/a.png", "data/themes/glass/b.png",
                                          "data/themes/glass/c.png"};
  for (const auto& f : files) t.file(f);
  // Beside theme.toml, the themes folder, and a theme folder (listed by files_in).
  for (const char* folder : {"data", "data/themes", "data/themes/glass"}) {
    SCOPED_TRACE(folder);
    log::Capture capture;
    std::vector<std::filesystem::path> counted;
    std::filesystem::path lost;
    {
      tarvell::testing::FailOneReaddir fault(t.path(folder));
      auto fp = config_fingerprint(paths);
      ASSERT_FALSE(fault.swallowed().empty());
      lost = t.path(folder) / fault.swallowed();
      for (std::size_t i = 4; i < fp.entries.size(); ++i) counted.push_back(fp.entries[i].path);
    }
    std::vector<std::filesystem::path> want;
    for (const auto& f : files) {
      const auto rel = t.path(f).lexically_relative(lost);
      if (rel.empty() || *rel.begin() == "..") want.push_back(t.path(f));  // not the lost entry nor below it
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(counted, want);
    EXPECT_EQ(capture.find("folder entry unreadable, skipping").size(), 1u);
  }
}

class HotReloadTest : public testing::ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    auto paths = prepare_data_dir(tree_.path("data"));
    ASSERT_TRUE(paths.has_value());
    ensure_templates(paths->home);
    auto [theme_tx, theme_rx] = async::unbounded_channel<ui::ThemeMsg>();
    theme_rx_ = std::move(theme_rx);
    watch_ = std::make_shared<ConfigWatch>();
    watch_->paths = *paths;
    watch_->home_dir = tree_.root();
    watch_->last = config_fingerprint(*paths);
    watch_->in_force = IndexConfig::from_loaded(LoadedConfig::read(paths->config), tree_.root());
    watch_->theme = std::move(theme_tx);
    watch_->reloads = reloads_;
    watch_->alerts = alerts_;
    watch_->registry = plugins::PluginRegistry::load_on({paths->plugins, paths->builtin_plugins},
                                                        plugins::HostEnv::beside(paths->config), alerts_);
    watch_->home = home_;
    watch_->indexer = indexer_;
    watch_->file_roots = std::make_shared<FileRootsSlot>();
    watch_->runtime = &rt_;
    watch_->login = login_item::Context{"/opt/Tarvell.app/Contents/MacOS/tarvell",
                                        Env{std::nullopt, tree_.path("xdg").string(), std::nullopt, std::nullopt}};
    watch_->file_roots_quiet = std::chrono::milliseconds(100);
  }

  const Paths& paths() const { return watch_->paths; }
  std::filesystem::path autostart_entry() const { return tree_.path("xdg/autostart/tarvell.desktop"); }

  std::vector<ui::ThemeMsg> theme_messages() {
    std::vector<ui::ThemeMsg> out;
    while (auto m = theme_rx_.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  std::size_t keymaps() {
    std::size_t n = 0;
    while (auto item = reload_rx_.try_recv())
      if (auto* r = std::get_if<ui::HotReload>(&*item); r && std::holds_alternative<ui::HotReload::Keymap>(r->v)) ++n;
    return n;
  }
  std::vector<domain::PluginAlert> alerts() {
    std::vector<domain::PluginAlert> out;
    while (auto item = alert_rx_.try_recv())
      if (auto* a = std::get_if<domain::PluginAlert>(&*item)) out.push_back(*a);
    return out;
  }
  void write_config(std::string_view text) {
    tree_.file("data/config.toml", text);
    touch_later(paths().config);
  }

  ui::ReloadSender reloads_{ui::kReloadCapacity};
  domain::AlertSender alerts_{domain::kAlertCapacity};
  std::shared_ptr<search::HomeSettings> home_ = std::make_shared<search::HomeSettings>();
  ui::ThemeMsgReceiver theme_rx_;
  ui::ReloadReceiver reload_rx_ = reloads_.subscribe();
  domain::AlertReceiver alert_rx_ = alerts_.subscribe();
  std::shared_ptr<ConfigWatch> watch_;
};

const std::string kConfig = testing::slurp(std::filesystem::path(TARVELL_SHELL_TESTDATA) / "live_settings.toml");

TEST_F(HotReloadTest, SameContentAgainReappliesEverythingButTheIndex) {
  write_config(kConfig);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first save" : "same content saved again");
    if (round == 1) {
      std::filesystem::remove(autostart_entry());
      home_->count = 99;
      touch_later(paths().config);
    }
    log::Capture cap;
    ASSERT_TRUE(reload_pass(*watch_));
    auto msgs = theme_messages();
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<ui::ThemeMsg::Switch>(msgs[0].v));
    EXPECT_EQ(std::get<ui::ThemeMsg::Switch>(msgs[0].v).name, "light");
    EXPECT_EQ(keymaps(), 1u);
    EXPECT_EQ(watch_->registry->pinned(), std::vector<std::string>{"clock"});
    EXPECT_EQ(home_->count.load(), 3u);
    EXPECT_FALSE(home_->show_recents.load());
    EXPECT_TRUE(std::filesystem::exists(autostart_entry())) << "the login item is reconciled";
    EXPECT_EQ(testing::count(cap, "configuration hot-reloaded"), 1u);
    EXPECT_FALSE(cap.contains("file index reconfigured and rebuilt"));
    EXPECT_FALSE(cap.contains("file index: scanning"));
    EXPECT_TRUE(alerts().empty());
  }
  // Nothing moved: nothing happens.
  log::Capture cap;
  EXPECT_FALSE(reload_pass(*watch_));
  EXPECT_TRUE(cap.events().empty());
  EXPECT_TRUE(theme_messages().empty());
}

TEST_F(HotReloadTest, BrokenFileKeepsTheSettingsAndIsReportedOnce) {
  write_config(kConfig);
  ASSERT_TRUE(reload_pass(*watch_));
  (void)theme_messages(), keymaps();
  write_config("[home\ncount = 1\n");
  log::Capture cap;
  ASSERT_TRUE(reload_pass(*watch_));
  auto sent = alerts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].source, "config");
  auto* err = std::get_if<domain::alert::Error>(&sent[0].kind);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->message.starts_with("config.toml parse failed: ")) << err->message;
  EXPECT_TRUE(err->message.ends_with("; keeping the current settings")) << err->message;
  EXPECT_EQ(testing::count(cap, err->message), 1u);
  auto msgs = theme_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ui::ThemeMsg::Rebuild>(msgs[0].v));
  EXPECT_EQ(keymaps(), 1u);
  EXPECT_EQ(home_->count.load(), 3u);
  EXPECT_FALSE(cap.contains("configuration hot-reloaded"));
  EXPECT_FALSE(reload_pass(*watch_)) << "not tried again until it changes";

  write_config("[home]\ncount = 5\n");
  log::Capture fixed;
  ASSERT_TRUE(reload_pass(*watch_));
  EXPECT_EQ(home_->count.load(), 5u);
  EXPECT_TRUE(home_->show_recents.load());
  EXPECT_FALSE(std::filesystem::exists(autostart_entry())) << "launch_at_login is false again";
  EXPECT_TRUE(fixed.contains("configuration hot-reloaded"));
}

TEST_F(HotReloadTest, IndexChangeRebuildsTheFileIndexAndSwapsTheWatcher) {
  tree_.file("other/a.txt");
  tree_.file("other/b.txt");
  write_config("[index]\npaths = [\"~/other\"]\nextensions = [\"txt\"]\n");
  log::Capture cap;
  ASSERT_TRUE(reload_pass(*watch_));
  auto rebuilt = cap.find("file index reconfigured and rebuilt");
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(testing::field(rebuilt[0], "roots"), "[" + tree_.path("other").string() + "]");
  EXPECT_EQ(last_built(cap), 2);
  EXPECT_EQ(indexer_->scanner()->roots(), std::vector<std::filesystem::path>{tree_.path("other")});
  {
    std::lock_guard lock(watch_->file_roots->mu);
    EXPECT_TRUE(watch_->file_roots->watcher.has_value());
  }
  // The swapped-in watcher follows the new root.
  tree_.file("other/c.txt");
  ASSERT_TRUE(eventually([&] { return last_built(cap) == 3; }));

  // The same [index] again changes nothing there.
  touch_later(paths().config);
  log::Capture again;
  ASSERT_TRUE(reload_pass(*watch_));
  EXPECT_FALSE(again.contains("file index reconfigured and rebuilt"));
}

// Start-up's first watcher of the indexed folders finishes its walk beside the
// rest of start-up. It takes the slot only if no reload has put a watcher of
// its own there first; otherwise it is stopped and the reload's one stays.
TEST_F(HotReloadTest, StartUpsFirstWatcherNeverDisplacesAReloadsOwn) {
  auto first_watcher = [&](std::shared_ptr<int> holdings) {
    auto w = indexing::DebouncedWatcher::create(
        {tree_.path("files")}, std::chrono::milliseconds(20),
        [](const indexing::platform::FsEvent&) { return true; }, [holdings = std::move(holdings)] {});
    EXPECT_TRUE(w.has_value()) << w.error();
    return w ? std::optional(std::move(*w)) : std::nullopt;
  };
  {
    FileRootsSlot slot;
    auto holdings = std::make_shared<int>();
    const std::weak_ptr<int> held = holdings;
    slot.offer_first(first_watcher(std::move(holdings)));
    std::lock_guard lock(slot.mu);
    EXPECT_TRUE(slot.watcher.has_value() && !held.expired()) << "with no reload, the first watcher is the one in force";
  }
  tree_.file("other/a.txt");
  tree_.file("other/b.txt");
  write_config("[index]\npaths = [\"~/other\"]\nextensions = [\"txt\"]\n");
  log::Capture cap;
  ASSERT_TRUE(reload_pass(*watch_));
  ASSERT_EQ(last_built(cap), 2);
  auto holdings = std::make_shared<int>();
  const std::weak_ptr<int> held = holdings;
  watch_->file_roots->offer_first(first_watcher(std::move(holdings)));
  EXPECT_TRUE(held.expired()) << "the first watcher, late, was kept beside or over the reload's";
  tree_.file("other/c.txt");
  EXPECT_TRUE(eventually([&] { return last_built(cap) == 3; })) << "the reload's watcher no longer follows its root";
}

// The watcher a reload replaces can be in the middle of a rescan of its own.
// The pass waits for it: once the pass returns (and so once quit has stopped
// the configuration watcher), nothing of the old watcher runs or is held.
TEST_F(HotReloadTest, AReplacedWatcherEndsItsRescanBeforeThePassReturns) {
  tree_.file("other/a.txt");
  // Fulfilled when the old watcher's notifier (and the filter in it) goes,
  // which is where the reload lets go of that watcher.
  struct OnRelease {
    std::promise<void> done;
    ~OnRelease() { done.set_value(); }
  };
  auto release = std::make_shared<OnRelease>();
  std::shared_future<void> released = release->done.get_future().share();
  auto started = std::make_shared<std::promise<void>>();
  auto burst_started = started->get_future();
  auto holdings = std::make_shared<int>();
  const std::weak_ptr<int> held = holdings;
  auto old = indexing::DebouncedWatcher::create(
      {tree_.path("files")}, std::chrono::milliseconds(20),
      [release = std::move(release)](const indexing::platform::FsEvent&) { return true; },
      [rt = &rt_, indexer = indexer_, started, released, holdings = std::move(holdings),
       once = std::make_shared<std::once_flag>()] {
        std::call_once(*once, [&] { started->set_value(); });
        released.wait();  // still at work when the reload replaces it
        rt->block_on(indexer->rescan());
      });
  ASSERT_TRUE(old.has_value()) << old.error();
  {
    std::lock_guard lock(watch_->file_roots->mu);
    watch_->file_roots->watcher = std::move(*old);
  }
  tree_.file("files/new.txt");
  burst_started.wait();

  write_config("[index]\npaths = [\"~/other\"]\nextensions = [\"txt\"]\n");
  log::Capture cap;
  ASSERT_TRUE(reload_pass(*watch_));
  EXPECT_TRUE(held.expired()) << "the replaced watcher's rescan runs on after the reload";
  EXPECT_EQ(testing::count(cap, "file index: scanning"), 2u) << "the reload's rescan and the old watcher's";
  EXPECT_EQ(testing::count(cap, "file index reconfigured and rebuilt"), 1u);
}

TEST_F(HotReloadTest, FilesOutsideTheFingerprintChangeNothing) {
  tree_.file("data/tarvell.db-wal", "x");
  tree_.file("data/window-state.toml", "x = 1\ny = 2\n");
  tree_.file("data/cache/icons/app.png", "png");
  tree_.file("data/plugins/mine/manifest.toml", "name = \"mine\"\n");
  tree_.file("data/notes.txt", "beside theme.toml, but not an image");
  log::Capture cap;
  EXPECT_FALSE(reload_pass(*watch_));
  EXPECT_TRUE(cap.events().empty());
  EXPECT_TRUE(theme_messages().empty());

  tree_.file("data/themes/ocean.toml", "[colors]\n");
  EXPECT_TRUE(reload_pass(*watch_)) << "a theme file does count";
}

TEST_F(HotReloadTest, EditorSaveThroughTheRealWatcherGivesOnePass) {
  log::Capture cap;
  auto w = watch_config_dir(watch_);
  ASSERT_TRUE(w.has_value()) << w.error();
  tree_.file("data/.config.toml.swp", "[appearance]\ntheme = \"light\"\n");
  touch_later(tree_.path("data/.config.toml.swp"));
  std::filesystem::rename(tree_.path("data/.config.toml.swp"), paths().config);
  ASSERT_TRUE(eventually([&] { return cap.contains("configuration hot-reloaded"); }));
  auto msgs = theme_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<ui::ThemeMsg::Switch>(msgs.at(0).v).name, "light");
  EXPECT_EQ(testing::count(cap, "configuration hot-reloaded"), 1u);
}

}  // namespace
}  // namespace tarvell::shell
