/*
 * Checks the scores, contents and batches of the three registry-backed sources against five small
 * plugins written to disk. The fixture loads them, waits until both target lists are harvested and
 * only then builds the sources. Most cases call rows() directly and compare "id=score" strings,
 * which pins row order and score together; the batch test runs query() on a runtime. Expected
 * scores are float values to nine digits, so a change to the band tables or to their arithmetic
 * shows up here.
 */
#include "plugins/registry_sources.h"

#include "plugins/host_test_support.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tarvell::plugins {
namespace {

using namespace testing;

constexpr const char* kQuiet = "tarvell.query = function(text) return {} end";
// One entry lacks an icon and the other a subtitle, so both fallbacks can be seen in the target
// rows.
constexpr const char* kTargets = R"lua(
tarvell.query = function(text) return {} end
tarvell.targets = {
  entries = function()
    return {
      { id = "display", title = "Display", subtitle = "Screens", keywords = "monitor screen" },
      { id = "sound", title = "Sound", keywords = "audio", icon = "microphone" },
    }
  end,
  open = function(id) end,
}
)lua";

// Nine significant digits are enough to tell any two different floats apart, so comparing the text
// is as strict as comparing the values.
std::string nine(float f) { return fmt::format("{:.9}", f); }

// std::get throws when the result holds something other than a plugin row, which fails the test.
const domain::PluginRow& row_of(const domain::RankedResult& r) { return std::get<domain::PluginRow>(r.item); }

class RegistrySourcesTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // The plugins differ in what they leave out: calculator has no icon, currency no description,
    // settings and plain no launch query, and just currency has a command.
    write_plugin("calculator", kQuiet, "trigger = { type = \"prefix\", value = \"cal\" }\ndescription = \"Sums\"\n");
    write_plugin("currency", kQuiet,
                 "trigger = { type = \"evaluator\", prefix = \"cur\" }\nicon = \"banknotes\"\n"
                 "[commands]\nrefresh = \"Refresh exchange rates\"\n");
    // settings and plain share the same targets, but only plain has an icon, so rows with equal
    // titles show which icon was used.
    write_plugin("settings", kTargets, "targets = true\n");
    write_plugin("plain", kTargets, "targets = true\nicon = \"cog-6-tooth\"\n");
    // The trailing spaces are there on purpose: the launch query is expected to come out as "sw "
    // with a single one.
    write_plugin("stopwatch", kQuiet, "trigger = { type = \"prefix\", value = \"sw   \" }\n");
    load();
    // Targets are harvested once the workers have loaded.
    ASSERT_TRUE(eventually([&] {
      // Each poll takes a fresh view, so the list's read lock is not held between attempts. Both
      // names were written before load(), so find is expected to return a record.
      auto view = registry_->plugins();
      return view.find("settings")->worker.targets()->snapshot().size() == 2 &&
             view.find("plain")->worker.targets()->snapshot().size() == 2;
    }));
    prefix_ = std::make_shared<PluginPrefixSource>(registry_);
    commands_ = std::make_shared<CommandResultSource>(registry_);
    targets_ = std::make_shared<TargetResultSource>(registry_);
  }
  void TearDown() override {
    // The sources share ownership of the registry. Dropping them first keeps them from holding it
    // alive through the base class's teardown.
    prefix_.reset();
    commands_.reset();
    targets_.reset();
    HostFixture::TearDown();
  }
  // Joins row id and score, for example "command:currency:refresh=0.507200003", in the order
  // rows() gave them. A row without an id shows as "?".
  std::vector<std::string> scores(const std::vector<domain::RankedResult>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(row_of(r).id.value_or("?") + "=" + nine(r.score));
    return out;
  }
  std::shared_ptr<PluginPrefixSource> prefix_;
  std::shared_ptr<CommandResultSource> commands_;
  std::shared_ptr<TargetResultSource> targets_;
  async::Runtime runtime_{2};
};

TEST(BandScore, MatchesTheFixedTable) {
  struct Case {
    int band;
    float q;
    const char* expected;
  };
  // These are the band and q pairs the sources use: 0.1 for launcher rows, 0.08, 0.04 and 0.85 for
  // commands, 0.06 and 0.8 for targets. The digits are those of the nearest float, so 0.91 reads
  // 0.909999967.
  for (const Case& c : std::vector<Case>{{3, 0.1f, "0.909999967"},  {2, 0.1f, "0.717999995"},
                                         {1, 0.1f, "0.518000007"},  {0, 0.1f, "0.137999997"},
                                         {3, 0.08f, "0.907999992"}, {2, 0.08f, "0.714399993"},
                                         {1, 0.08f, "0.514400005"}, {1, 0.04f, "0.507200003"},
                                         {0, 0.85f, "0.423000008"}, {3, 0.06f, "0.905999959"},
                                         {2, 0.06f, "0.710799992"}, {1, 0.06f, "0.510800004"},
                                         {0, 0.8f, "0.403999984"}}) {
    EXPECT_EQ(nine(band_score(c.band, c.q)), c.expected) << c.band << " " << c.q;
  }
}

TEST_F(RegistrySourcesTest, LauncherRowsOfferPrefixPluginsByName) {
  struct Case {
    const char* text;
    std::vector<std::string> rows;
  };
  // "currency" is an exact name yet gives no row, because it starts with the launch query "cur".
  // "Cur" does give one, since that check is case-sensitive while the name match is not;
  // calculator joins it because c, u and r occur there in order.
  for (const Case& c : std::vector<Case>{
           {"calcu", {}},  // already typing into the calculator
           {"ca", {"plugin-launcher:calculator=0.717999995"}},
           {"clc", {"plugin-launcher:calculator=0.137999997"}},
           {"currency", {}},
           {"stopwatch", {"plugin-launcher:stopwatch=0.909999967"}},
           {"rren", {"plugin-launcher:currency=0.518000007"}},
           {"set", {}},  // no prefix: never a launcher row
           {"Cur", {"plugin-launcher:calculator=0.137999997", "plugin-launcher:currency=0.717999995"}},
       }) {
    EXPECT_EQ(scores(prefix_->rows(domain::SearchQuery::create(c.text))), c.rows) << c.text;
  }
  auto rows = prefix_->rows(domain::SearchQuery::create("ca"));
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = row_of(rows[0]);
  EXPECT_EQ(row.plugin, "calculator");
  // The action carries the launch query with its trailing space, while the check for text already
  // typed into the plugin trims it.
  EXPECT_EQ(row.actions, (std::vector<domain::NamedAction>{
                             {"calculator", domain::invocation::Complete{"cal "}, "Open calculator"}}));
  EXPECT_EQ(labels_of(rows[0]), (std::vector<std::string>{"calculator", "Sums · cal …"}));
  EXPECT_TRUE(row.keep_open);
  EXPECT_TRUE(row.ranked);
  EXPECT_EQ(row.query, std::nullopt);
  EXPECT_EQ(row.icon, domain::Icon{domain::Icon::Glyph::PuzzlePiece});
  const auto& widget = std::get<domain::widget::Row>(row.widget.kind);
  EXPECT_FALSE(widget.spread);
  const auto& first = std::get<domain::widget::Label>(widget.children.at(0).kind);
  const auto& second = std::get<domain::widget::Label>(widget.children.at(1).kind);
  EXPECT_TRUE(first.bold && !first.muted && !first.small && !first.color);
  EXPECT_TRUE(second.muted && !second.bold && !second.small && !second.color);

  auto cur = prefix_->rows(domain::SearchQuery::create("Cur"));
  ASSERT_EQ(cur.size(), 2u);
  // Without a description the detail line starts with the word "plugin".
  EXPECT_EQ(labels_of(cur[1]), (std::vector<std::string>{"currency", "plugin · cur …"}));
  EXPECT_EQ(row_of(cur[1]).icon, domain::Icon::from_name("banknotes"));
  auto sw = prefix_->rows(domain::SearchQuery::create("stop"));
  ASSERT_EQ(sw.size(), 1u);
  EXPECT_EQ(row_of(sw[0]).actions.at(0).invocation, domain::PluginInvocation(domain::invocation::Complete{"sw "}));
}

TEST_F(RegistrySourcesTest, CommandRowsByNamePluginAndLabel) {
  struct Case {
    const char* text;
    std::vector<std::string> rows;
  };
  // Each text reaches one step further down: whole command name, its start, its middle, the plugin
  // name, then the label. "rfr" has its letters in order in "refresh", but commands take no
  // matches with gaps.
  for (const Case& c : std::vector<Case>{{"refresh", {"command:currency:refresh=0.907999992"}},
                                         {"ref", {"command:currency:refresh=0.714399993"}},
                                         {"fres", {"command:currency:refresh=0.514400005"}},
                                         {"cur", {"command:currency:refresh=0.507200003"}},
                                         {"exchange", {"command:currency:refresh=0.423000008"}},
                                         {"rfr", {}}}) {
    EXPECT_EQ(scores(commands_->rows(domain::SearchQuery::create(c.text))), c.rows) << c.text;
  }
  auto rows = commands_->rows(domain::SearchQuery::create("refresh"));
  const auto& row = row_of(rows.at(0));
  EXPECT_EQ(row.actions, (std::vector<domain::NamedAction>{
                             {"currency", domain::invocation::Command{"refresh"}, "Run Refresh exchange rates"}}));
  EXPECT_EQ(labels_of(rows[0]), (std::vector<std::string>{"currency · Refresh exchange rates", "plugin:currency:refresh"}));
  EXPECT_FALSE(row.keep_open);
  EXPECT_EQ(row.icon, domain::Icon::from_name("banknotes"));
}

TEST_F(RegistrySourcesTest, TargetRowsByTitleAndKeywords) {
  struct Case {
    const char* text;
    std::vector<std::string> rows;
  };
  // The rows follow the registry's order, so plain comes before settings although their scores are
  // equal.
  for (const Case& c : std::vector<Case>{
           {"display", {"target:plain:display=0.905999959", "target:settings:display=0.905999959"}},
           {"DISP", {"target:plain:display=0.710799992", "target:settings:display=0.710799992"}},
           {"spla", {"target:plain:display=0.510800004", "target:settings:display=0.510800004"}},
           {"screen", {"target:plain:display=0.403999984", "target:settings:display=0.403999984"}},
           {"dsp", {}},  // no subsequence matching for targets
       }) {
    EXPECT_EQ(scores(targets_->rows(domain::SearchQuery::create(c.text))), c.rows) << c.text;
  }
  // One letter matches all four targets: Sound by its start, Display by the s inside it. Display
  // still comes first within each plugin, because rows() does not sort by score.
  auto rows = targets_->rows(domain::SearchQuery::create("s"));
  ASSERT_EQ(rows.size(), 4u);
  const auto& display = row_of(rows[2]);  // settings: no icon anywhere
  EXPECT_EQ(display.id, "target:settings:display");
  EXPECT_EQ(display.actions,
            (std::vector<domain::NamedAction>{{"settings", domain::invocation::Target{"display"}, "Open Display"}}));
  EXPECT_EQ(labels_of(rows[2]), (std::vector<std::string>{"Display", "Screens"}));
  EXPECT_EQ(display.icon, domain::Icon{domain::Icon::Glyph::PuzzlePiece});
  // A missing subtitle still yields a second label, with empty text.
  EXPECT_EQ(labels_of(rows[3]), (std::vector<std::string>{"Sound", ""}));
  EXPECT_EQ(row_of(rows[3]).icon, domain::Icon::from_name("microphone"));
  EXPECT_EQ(row_of(rows[0]).icon, domain::Icon::from_name("cog-6-tooth"));  // the plugin's icon
}

TEST_F(RegistrySourcesTest, EachSourceSendsOneBatchOrNothingForAnEmptyText) {
  for (const auto& source : std::vector<std::shared_ptr<domain::ResultSource>>{prefix_, commands_, targets_}) {
    EXPECT_TRUE(run_source(runtime_, *source, "").empty()) << source->id();
    // Text that matches nothing must still produce one batch, which tells it apart from the empty
    // and cancelled queries that send none.
    auto none = run_source(runtime_, *source, "qqqqqq");
    EXPECT_EQ(none, (std::vector<domain::ResultBatch>{{std::string(source->id()), {}}})) << source->id();
    async::CancellationToken cancelled;
    // The token is cancelled before the query starts, so this covers the check on entry, with a
    // text that would otherwise match.
    cancelled.cancel();
    EXPECT_TRUE(run_source(runtime_, *source, "cur", cancelled).empty()) << source->id();
  }
  auto batches = run_source(runtime_, *commands_, "cur");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].source, "commands");
  EXPECT_EQ(batches[0].results.size(), 1u);
  EXPECT_EQ(prefix_->id(), "plugin-launcher");
  EXPECT_EQ(targets_->id(), "targets");
}

TEST_F(RegistrySourcesTest, TargetsOfAFailedHarvestGiveNoRows) {
  write_plugin("broken", "tarvell.query = function() return {} end\n"
                         "tarvell.targets = { entries = function() error('no list') end, open = function() end }",
               "targets = true\n");
  registry_->reload();
  // The alert shows that the harvest has run and failed; without this wait the loop below could
  // pass before broken had tried.
  EXPECT_TRUE(eventually([&] { return !errors_containing("no list").empty(); }));
  // Other workers may still be harvesting after the reload, so the loop asks only that no row
  // belongs to broken, not how many there are.
  for (const auto& r : targets_->rows(domain::SearchQuery::create("display"))) {
    EXPECT_NE(row_of(r).plugin, "broken");
  }
}

}  // namespace
}  // namespace tarvell::plugins
