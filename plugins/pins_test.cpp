// Pins, home queries, call history and plugin key bindings of the registry.
#include "plugins/host_test_support.h"
#include "plugins/registry.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarvell::plugins {
namespace {

using namespace testing;

// The smallest query function, which finds nothing; these tests need plugins that load, not their
// results.
constexpr const char* kQuiet = "tarvell.query = function(text) return {} end";

// Reads in binary so that comparisons cover every byte. A file that cannot be opened gives an
// empty text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Three loaded plugins, of which only currency keeps a history, of three calls. Tests rely on the
// other two having none.
class PinsTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    write_plugin("clock", kQuiet);
    write_plugin("currency", kQuiet, "history = 3");
    write_plugin("calculator", kQuiet);
    load();
  }
  // Runs the history tasks. Their effects arrive later on its threads, so tests poll with
  // eventually instead of checking at once.
  async::Runtime runtime_{2};
};

// Colons after the first belong to the query, and an entry that starts with a colon gives an empty
// name rather than an error.
TEST(PinEntry, SplitsAtTheFirstColonAndTrims) {
  struct Case {
    std::string entry, name, query;
  };
  for (const Case& c : std::vector<Case>{{"clock", "clock", ""},
                                         {"  clock  ", "clock", ""},
                                         {"currency:1 usd to mxn", "currency", "1 usd to mxn"},
                                         {" currency :  1 usd to mxn ", "currency", "1 usd to mxn"},
                                         {"web:http://x", "web", "http://x"},
                                         {":x", "", "x"}}) {
    PinEntry pin = PinEntry::split(c.entry);
    EXPECT_EQ(pin.name, c.name) << c.entry;
    EXPECT_EQ(pin.query, c.query) << c.entry;
  }
}

// For currency the pins give "1 usd to mxn" and "eur", the second spelling being equal once
// trimmed; of the recent calls only "2 gbp" and "3 eur" are new. The empty text for clock is its
// pin without a query.
TEST_F(PinsTest, HomeQueriesComeFromPinsThenRecentCalls) {
  registry_->set_pinned({"clock", "currency:1 usd to mxn", "currency : 1 usd to mxn ", "currency:eur"});
  registry_->set_history("currency", {"2 gbp", "1 usd to mxn", "3 eur"});
  // set_history does not look at the plugin's history setting, so this call shows up although
  // clock keeps none.
  registry_->set_history("clock", {"tokyo"});
  EXPECT_EQ(home_of("currency"), (std::vector<std::string>{"1 usd to mxn", "eur", "2 gbp", "3 eur"}));
  EXPECT_EQ(home_of("clock"), (std::vector<std::string>{"", "tokyo"}));
  EXPECT_EQ(home_of("calculator"), (std::vector<std::string>{}));
  EXPECT_EQ(registry_->home_queries_for("currency"), home_of("currency"));
  // The entries are kept exactly as given.
  EXPECT_EQ(registry_->pinned()[2], "currency : 1 usd to mxn ");
}

// Blank and empty queries both mean the pin without a query. A partial query such as "1 usd" does
// not match a longer one.
TEST_F(PinsTest, IsPinnedComparesTheTrimmedQuery) {
  registry_->set_pinned({"clock", "currency:1 usd to mxn"});
  EXPECT_TRUE(registry_->is_pinned("currency", "  1 usd to mxn "));
  EXPECT_TRUE(registry_->is_pinned("clock", ""));
  EXPECT_TRUE(registry_->is_pinned("clock", "   "));
  EXPECT_FALSE(registry_->is_pinned("clock", "tokyo"));
  EXPECT_FALSE(registry_->is_pinned(" clock", ""));  // the plugin name is compared as given
  EXPECT_FALSE(registry_->is_pinned("currency", "1 usd"));
}

TEST_F(PinsTest, TogglePinWritesConfigAndKeepsItsLayout) {
  // The comments, the count key and the index table are there to show that only the array's
  // contents change.
  const std::string before = "# my settings\n[home]\n# pins below\npinned = [\"clock\"] # keep me\ncount = 3\n\n[index]\npaths = []\n";
  std::ofstream(env_.config_path) << before;
  // The toggle writes the list held in memory, not the one in the file, so both have to start out
  // with clock.
  registry_->set_pinned({"clock"});

  registry_->toggle_pin("currency", " 1 usd to mxn ");
  EXPECT_EQ(read_file(env_.config_path),
            "# my settings\n[home]\n# pins below\npinned = [\"clock\", \"currency:1 usd to mxn\"] # keep me\ncount = 3\n\n"
            "[index]\npaths = []\n");
  EXPECT_EQ(registry_->pinned(), (std::vector<std::string>{"clock", "currency:1 usd to mxn"}));
  EXPECT_EQ(home_of("currency"), (std::vector<std::string>{"1 usd to mxn"}));

  // A second toggle removes it, with every other entry that matches after trimming.
  registry_->set_pinned({"clock", "currency:1 usd to mxn", "currency : 1 usd to mxn"});
  registry_->toggle_pin("currency", "1 usd to mxn");
  // Removing the pin must bring the file back byte for byte, comments included.
  EXPECT_EQ(read_file(env_.config_path), before);
  EXPECT_EQ(registry_->pinned(), (std::vector<std::string>{"clock"}));
  EXPECT_EQ(home_of("currency"), (std::vector<std::string>{}));

  // A blank query is stored as the bare plugin name, without a trailing colon.
  registry_->toggle_pin("calculator", "  ");
  EXPECT_EQ(registry_->pinned(), (std::vector<std::string>{"clock", "calculator"}));
  // No temporary file may be left beside the config after the writes.
  EXPECT_FALSE(fs::exists(base_ / ".config.toml.tmp"));
}

// With no config file yet, the toggle creates the file, the table and the key.
TEST_F(PinsTest, TogglePinOnAFreshDataDirectoryCreatesTheFile) {
  registry_->toggle_pin("clock", "");
  EXPECT_EQ(read_file(env_.config_path), "[home]\npinned = [\"clock\"]\n");
}

// The parent folder does not exist, which makes the write fail without relying on file
// permissions.
TEST_F(PinsTest, TogglePinThatCannotWriteWarnsAlertsAndKeepsThePins) {
  stop_registry();
  env_ = HostEnv::beside(base_ / "no-such-dir" / "config.toml");
  // Loads a new registry, which takes up the changed config path.
  load();
  registry_->set_pinned({"clock"});
  log::Capture capture;
  registry_->toggle_pin("currency", "1 usd to mxn");
  auto warned = capture.find("could not write [home] pinned");
  ASSERT_EQ(warned.size(), 1u);
  std::string error = warned[0].field("error")->value;
  EXPECT_FALSE(error.empty());
  // The alert and the log line must carry the same error text, so it is taken from the log rather
  // than spelled out here.
  EXPECT_EQ(errors_of("currency"), (std::vector<std::string>{"could not update pins: " + error}));
  EXPECT_EQ(registry_->pinned(), (std::vector<std::string>{"clock"}));
  EXPECT_FALSE(registry_->is_pinned("currency", "1 usd to mxn"));
}

// The first line lacks its closing bracket, so the file does not parse. It must stay as it is, the
// user must get one alert and the pin must not take effect in memory.
TEST_F(PinsTest, TogglePinRefusesToOverwriteABrokenConfig) {
  std::ofstream(env_.config_path) << "[home\npinned = 1\n";
  registry_->toggle_pin("clock", "");
  EXPECT_EQ(read_file(env_.config_path), "[home\npinned = 1\n");
  ASSERT_EQ(errors_of("clock").size(), 1u);
  EXPECT_TRUE(errors_of("clock")[0].starts_with("could not update pins: ")) << errors_of("clock")[0];
  EXPECT_TRUE(registry_->pinned().empty());
}

// Warnings go by entry, not by plugin: weather is named twice and gives two. All three entries
// stay pinned.
TEST_F(PinsTest, PinsOfPluginsThatAreNotLoadedAreKeptWithOneWarningEach) {
  log::Capture capture;
  registry_->set_pinned({"weather:paris", "clock", "weather"});
  auto warned = capture.find("[home] pinned names a plugin that isn't loaded");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].field("plugin")->value, "weather");
  EXPECT_EQ(registry_->pinned().size(), 3u);
  EXPECT_EQ(home_of("clock"), (std::vector<std::string>{""}));
}

// Of the four stored calls the newest three are loaded, so "5 cad" is left out. The pinned query
// comes first and is not repeated, which leaves "1 usd to mxn", "2 gbp", "4 jpy".
TEST_F(PinsTest, AttachHistoryLoadsRecentCallsInTheBackground) {
  auto history = std::make_shared<MemoryCallHistory>();
  history->put("currency", {"2 gbp", "1 usd to mxn", "4 jpy", "5 cad"});
  history->put("clock", {"never asked"});  // history 0: not loaded
  registry_->set_pinned({"currency:1 usd to mxn"});
  PluginRegistry::attach_history(registry_, history, runtime_.executor());
  EXPECT_TRUE(eventually([&] {
    return home_of("currency") == std::vector<std::string>{"1 usd to mxn", "2 gbp", "4 jpy"};
  }));
  EXPECT_EQ(home_of("clock"), (std::vector<std::string>{}));
}

// The failure happens in the background task, so the log is the only place where it shows.
TEST_F(PinsTest, AFailedHistoryLoadIsLogged) {
  auto history = std::make_shared<MemoryCallHistory>();
  history->fail(false, true);
  log::Capture capture;
  PluginRegistry::attach_history(registry_, history, runtime_.executor());
  EXPECT_TRUE(eventually([&] { return capture.contains("call history load failed"); }));
  EXPECT_EQ(home_of("currency"), (std::vector<std::string>{}));
}

// Each step waits for the one before, because separate calls run as separate tasks and could
// finish in another order. Recording "1 usd" again moves it to the front instead of adding a
// second copy, yet it counts as a third record.
TEST_F(PinsTest, RecordCallKeepsOneCopyNewestFirst) {
  auto history = std::make_shared<MemoryCallHistory>();
  history->put("currency", {"earlier"});
  PluginRegistry::attach_history(registry_, history, runtime_.executor());
  // The load at attach time has landed before anything is recorded.
  ASSERT_TRUE(eventually([&] { return home_of("currency") == std::vector<std::string>{"earlier"}; }));
  registry_->record_call("currency", " 1 usd ");
  EXPECT_TRUE(eventually([&] { return home_of("currency") == std::vector<std::string>{"1 usd", "earlier"}; }));
  registry_->record_call("currency", "2 eur");
  EXPECT_TRUE(eventually([&] { return home_of("currency") == std::vector<std::string>{"2 eur", "1 usd", "earlier"}; }));
  registry_->record_call("currency", "1 usd");
  EXPECT_TRUE(eventually([&] { return home_of("currency") == std::vector<std::string>{"1 usd", "2 eur", "earlier"}; }));
  EXPECT_EQ(history->records(), 3u);
}

// Four calls are refused, each for its own reason: no history attached, a plugin that keeps none,
// a blank query and an unknown plugin.
TEST_F(PinsTest, RecordCallIgnoresPluginsWithoutHistoryAndBlankQueries) {
  auto history = std::make_shared<MemoryCallHistory>();
  registry_->record_call("currency", "before attach");  // no history yet: nothing
  history->put("currency", {"earlier"});
  PluginRegistry::attach_history(registry_, history, runtime_.executor());
  ASSERT_TRUE(eventually([&] { return home_of("currency") == std::vector<std::string>{"earlier"}; }));
  registry_->record_call("clock", "tokyo");
  registry_->record_call("currency", "   ");
  registry_->record_call("ghost", "x");
  registry_->record_call("currency", "real");  // runs after the others were refused
  EXPECT_TRUE(eventually([&] { return home_of("currency") == std::vector<std::string>{"real", "earlier"}; }));
  // The one record is "real"; a higher count would mean that a refused call got through.
  EXPECT_EQ(history->records(), 1u);
}

// The task ends as soon as recording fails, so nothing is read back and the old list stays.
TEST_F(PinsTest, FailedRecordingLeavesTheHomeQueriesAlone) {
  auto history = std::make_shared<MemoryCallHistory>();
  history->put("currency", {"old"});
  PluginRegistry::attach_history(registry_, history, runtime_.executor());
  ASSERT_TRUE(eventually([&] { return home_of("currency") == std::vector<std::string>{"old"}; }));
  // Set only after the first load has landed, so that the failure strikes the recording alone.
  history->fail(true, false);
  log::Capture capture;
  registry_->record_call("currency", "new");
  EXPECT_TRUE(eventually([&] { return capture.contains("call history record failed"); }));
  EXPECT_EQ(home_of("currency"), (std::vector<std::string>{"old"}));
}

// The task owns the history through a shared pointer, so the call is still recorded once the
// registry is gone; only the update of the home queries is skipped.
TEST_F(PinsTest, RecordCallFromAPlainThreadAfterTheRegistryIsGone) {
  auto history = std::make_shared<MemoryCallHistory>();
  PluginRegistry::attach_history(registry_, history, runtime_.executor());
  registry_->record_call("currency", "late");
  stop_registry();  // the task holds only a weak reference
  EXPECT_TRUE(eventually([&] { return history->records() == 1u; }));
}

// Keys decide the order first, then the command's full name: alt-a precedes cmd-k, and of the two
// cmd-k bindings a-plugin precedes b-plugin. The command plain has no keys and therefore gives no
// binding.
TEST_F(PinsTest, DefaultBindingsAreSortedAndKeepDuplicates) {
  EXPECT_TRUE(registry_->default_bindings().empty());
  write_plugin("b-plugin", kQuiet, "[commands]\nrun = { label = \"Run\", keys = \"cmd-k\" }\n");
  write_plugin("a-plugin", kQuiet,
               "[commands]\nzap = { label = \"Zap\", keys = \"cmd-k\" }\nall = { label = \"All\", keys = \"alt-a\" }\n"
               "plain = \"No keys\"\n");
  // The two plugins were written after the fixture had loaded, so the registry learns of them only
  // here.
  registry_->reload();
  EXPECT_EQ(registry_->default_bindings(), (std::vector<TextPair>{{"alt-a", "plugin:a-plugin:all"},
                                                                  {"cmd-k", "plugin:a-plugin:zap"},
                                                                  {"cmd-k", "plugin:b-plugin:run"}}));
}

}  // namespace
}  // namespace tarvell::plugins
