/*
 * Runs UpdateResultSource against a fake host and compares the rows it sends. A test sets
 * host_->current, asks for a text through only_row or query, and gets the row back as a plain
 * Shown value. The shown helper checks the fields that update rows have in common, so the tests
 * compare just title, subtitle, id, actions and body. notes_preview and the states without a row
 * are also called directly.
 */
#include "search/update_source.h"

#include "async/test_support.h"
#include "search/test_fakes.h"

#include <gtest/gtest.h>

namespace tarvell::search {
namespace {

using domain::UpdateChoice;
using testing::FakeUpdateHost;
using testing::run_query;
namespace us = domain::update_state;

// A row reduced to the parts that differ between states, in plain types, so that the expected
// values can be written as literals.
struct Shown {
  std::string title, subtitle, id;
  std::vector<std::pair<UpdateChoice, std::string>> actions;
  std::optional<std::string> body;
};

// Takes a row apart, checking the fields every update row shares.
Shown shown(const domain::RankedResult& r) {
  Shown s;
  EXPECT_EQ(r.score, 1.0f);
  const auto* row = std::get_if<domain::PluginRow>(&r.item);
  // The helper returns a value, so the fatal ASSERT macros cannot be used in it; it records a
  // failure and returns what it has so far.
  if (row == nullptr) {
    ADD_FAILURE() << "not a plugin row";
    return s;
  }
  EXPECT_EQ(row->plugin, "updates");
  EXPECT_FALSE(row->ranked);
  EXPECT_TRUE(row->keep_open);
  EXPECT_FALSE(row->query.has_value());
  EXPECT_TRUE(row->icon.has_value() && row->icon->index() == 26);
  s.id = row->id.value_or("");
  for (const auto& a : row->actions) {
    EXPECT_EQ(a.plugin, "updates");
    const auto* u = std::get_if<domain::invocation::Update>(&a.invocation.kind);
    EXPECT_NE(u, nullptr);
    if (u) s.actions.emplace_back(u->choice, a.label);
  }
  // A row without a body has the labels as its widget. With a body this lookup gives null, and the
  // labels are then taken from the first child of the column.
  const domain::widget::Row* labels = std::get_if<domain::widget::Row>(&row->widget.kind);
  if (const auto* col = std::get_if<domain::widget::Column>(&row->widget.kind)) {
    EXPECT_EQ(col->children.size(), 2u);
    labels = std::get_if<domain::widget::Row>(&col->children.at(0).kind);
    const auto* md = std::get_if<domain::widget::Markdown>(&col->children.at(1).kind);
    EXPECT_NE(md, nullptr);
    if (md) s.body = md->source;
  }
  EXPECT_NE(labels, nullptr);
  if (labels == nullptr) return s;
  EXPECT_FALSE(labels->spread);
  EXPECT_EQ(labels->children.size(), 2u);
  const auto* title = std::get_if<domain::widget::Label>(&labels->children.at(0).kind);
  const auto* sub = std::get_if<domain::widget::Label>(&labels->children.at(1).kind);
  EXPECT_TRUE(title && sub);
  if (!title || !sub) return s;
  EXPECT_TRUE(title->bold);
  EXPECT_FALSE(title->muted);
  EXPECT_TRUE(sub->muted);
  // The subtitle differs from a plain label in being muted and nothing else.
  EXPECT_FALSE(sub->bold || sub->small || sub->color);
  s.title = title->text;
  s.subtitle = sub->text;
  return s;
}

// The source holds the same host object as the fixture, so changing host_->current affects the
// next query without building a new source.
class UpdateSourceTest : public ::testing::Test {
 protected:
  std::vector<domain::ResultBatch> query(std::string_view text) {
    return run_query(rt_, *source_, text);
  }
  // Expects exactly one batch with exactly one row. If either is missing the failure is recorded
  // and an empty Shown comes back, which keeps the caller from indexing an empty list.
  Shown only_row(std::string_view text) {
    auto b = query(text);
    EXPECT_EQ(b.size(), 1u);
    if (b.empty()) return {};
    EXPECT_EQ(b[0].source, "updates");
    EXPECT_EQ(b[0].results.size(), 1u);
    if (b[0].results.empty()) return {};
    return shown(b[0].results[0]);
  }

  async::Runtime rt_{1};
  async::testing_support::Watchdog watchdog_;
  std::shared_ptr<FakeUpdateHost> host_ = std::make_shared<FakeUpdateHost>();
  // Declared after host_, since members are initialized in order of declaration and this one reads
  // host_.
  std::shared_ptr<UpdateResultSource> source_ = std::make_shared<UpdateResultSource>(host_);
};

// For Idle and Checking the list of batches itself must be empty; a batch without results would
// fail here.
TEST_F(UpdateSourceTest, HomeViewShowsARowOnlyWhileThereIsSomethingToSay) {
  host_->current = us::Idle{};
  EXPECT_TRUE(query("").empty());
  host_->current = us::Checking{true};
  EXPECT_TRUE(query("").empty());
  host_->current = us::Available{"2.0.0", std::nullopt, "https://example.org/notes", false};
  EXPECT_EQ(only_row("").id, "update:available");
  host_->current = us::Downloading{"2.0.0", 0.5f};
  EXPECT_EQ(only_row("").id, "update:downloading");
  host_->current = us::Ready{"2.0.0"};
  EXPECT_EQ(only_row("").id, "update:ready");
}

// The host keeps the state the fake starts with. The check row can appear only when that state has
// no row of its own, so this test depends on that start value.
TEST_F(UpdateSourceTest, WhichTextsAskForTheCheckRow) {
  // The upper-case texts match because the source compares the normalized query, not the text as
  // typed.
  for (const char* yes : {"up", "Update", "update", "check", "CHECK FOR UP", "check for updates", "ch"}) {
    EXPECT_EQ(only_row(yes).id, "update:check") << yes;
  }
  // "u" and "c" are too short, "updates" and "check for updates now" run past the phrases, and
  // "pdate" is inside "update" but not at its beginning. These still produce one batch, with no
  // results in it.
  for (const char* no : {"u", "c", "updates", "upgrade", "check for updates now", "pdate"}) {
    const auto b = query(no);
    ASSERT_EQ(b.size(), 1u) << no;
    EXPECT_EQ(b[0].source, "updates");
    EXPECT_TRUE(b[0].results.empty()) << no;
  }
}

TEST_F(UpdateSourceTest, TheCheckRowFollowsTheState) {
  host_->current = us::Idle{};
  Shown idle = only_row("update");
  EXPECT_EQ(idle.title, "Check for updates");
  EXPECT_EQ(idle.subtitle, "You have 1.4.0");
  EXPECT_EQ(idle.actions, (std::vector<std::pair<UpdateChoice, std::string>>{
                              {UpdateChoice::Check, "Check for updates"}}));
  EXPECT_FALSE(idle.body);

  host_->current = us::Checking{false};
  Shown checking = only_row("update");
  EXPECT_EQ(checking.title, "Checking for updates\u2026");
  EXPECT_EQ(checking.subtitle, "You have 1.4.0");
  EXPECT_TRUE(checking.actions.empty());

  // The same text now gives the row of the available version in place of the check row.
  host_->current = us::Available{"2.0.0", std::nullopt, "https://example.org/notes", false};
  EXPECT_EQ(only_row("update").id, "update:available");
}

// Each state is asked for twice, on the home view and with "upd", a beginning of "update"; both
// must give the same row. The two Downloading cases differ in progress alone and expect equal
// rows, since progress is not shown.
TEST_F(UpdateSourceTest, RowsForEveryState) {
  using A = std::vector<std::pair<UpdateChoice, std::string>>;
  struct Case {
    domain::UpdateState state;
    Shown expected;
  };
  const std::string url = "https://example.org/notes";
  const Case cases[] = {
      {us::Available{"2.0.0", std::nullopt, url, false},
       {"tarvell 2.0.0 is available", "You have 1.4.0", "update:available",
        A{{UpdateChoice::Install, "Install and relaunch"}, {UpdateChoice::Notes, "Full release notes"},
          {UpdateChoice::Later, "Later"}, {UpdateChoice::Skip, "Skip this version"}},
        std::nullopt}},
      {us::Available{"2.0.0", "- faster\n- smaller", url, false},
       {"tarvell 2.0.0 is available", "You have 1.4.0 \u00B7 Tab for what's new", "update:available",
        A{{UpdateChoice::Install, "Install and relaunch"}, {UpdateChoice::Highlights, "What's new"},
          {UpdateChoice::Notes, "Full release notes"}, {UpdateChoice::Later, "Later"},
          {UpdateChoice::Skip, "Skip this version"}},
        std::nullopt}},
      {us::Available{"2.0.0", "- faster\n- smaller", url, true},
       {"tarvell 2.0.0 is available", "You have 1.4.0", "update:available",
        A{{UpdateChoice::Install, "Install and relaunch"}, {UpdateChoice::Highlights, "Hide what's new"},
          {UpdateChoice::Notes, "Full release notes"}, {UpdateChoice::Later, "Later"},
          {UpdateChoice::Skip, "Skip this version"}},
        "- faster\n- smaller\n\n[Full release notes](https://example.org/notes)"}},
      {us::Downloading{"2.0.0", std::nullopt},
       {"Downloading tarvell 2.0.0\u2026", "You have 1.4.0", "update:downloading", A{}, std::nullopt}},
      {us::Downloading{"2.0.0", 0.75f},
       {"Downloading tarvell 2.0.0\u2026", "You have 1.4.0", "update:downloading", A{}, std::nullopt}},
      {us::Ready{"2.0.0"},
       {"Restart to finish updating", "tarvell 2.0.0 is installed", "update:ready",
        A{{UpdateChoice::Relaunch, "Relaunch"}}, std::nullopt}},
  };
  for (const Case& c : cases) {
    host_->current = c.state;
    for (const char* text : {"", "upd"}) {
      const Shown got = only_row(text);
      EXPECT_EQ(got.title, c.expected.title);
      EXPECT_EQ(got.subtitle, c.expected.subtitle);
      EXPECT_EQ(got.id, c.expected.id);
      EXPECT_EQ(got.actions, c.expected.actions);
      EXPECT_EQ(got.body, c.expected.body);
    }
  }
  // Called directly, because through a query a matching text would put the check row in place of
  // the missing one.
  EXPECT_FALSE(update_source::state_row(us::Idle{}, "1").has_value());
  EXPECT_FALSE(update_source::state_row(us::Checking{true}, "1").has_value());
}

TEST(UpdateNotesPreview, TakesFourNonBlankLinesUntrimmed) {
  using update_source::notes_preview;
  // The blank lines between a, b and c do not count towards the four. The carriage return after b
  // is dropped, the spaces around c stay, and e and f come after the fourth line.
  EXPECT_EQ(notes_preview("a\n\n  \nb\r\n c \n\t\nd\ne\nf"), "a\nb\n c \nd");
  // The ideographic space U+3000 counts as blank too.
  EXPECT_EQ(notes_preview("\n \n\u3000\n"), "");
  EXPECT_EQ(notes_preview("only"), "only");
  EXPECT_EQ(notes_preview("x\r"), "x\r");  // no line feed after it: kept
  EXPECT_EQ(notes_preview(""), "");
}

// Blank highlights are still present highlights, so the expanded form is used. The preview is
// empty and what remains of the body is the two line feeds and the link.
TEST_F(UpdateSourceTest, BlankHighlightsLeaveJustTheLink) {
  host_->current = us::Available{"2.0.0", "\n  \n", "https://example.org/n", true};
  EXPECT_EQ(only_row("").body, "\n\n[Full release notes](https://example.org/n)");
}

TEST_F(UpdateSourceTest, ACancelledQuerySendsNothing) {
  // Ready would give a row on the home view, so an empty result can come only from the cancelled
  // token.
  host_->current = us::Ready{"2.0.0"};
  async::CancellationToken token;
  token.cancel();
  EXPECT_TRUE(run_query(rt_, *source_, "", token).empty());
}

}  // namespace
}  // namespace tarvell::search
