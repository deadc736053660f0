// The launcher view: its pure parts as tables (placement, the merge order,
// row identity), and its query road and lifecycle in a real Qt window on the
// offscreen platform with the real orchestrator on the real runtime, the apps
// source over synthetic applications, the real frecency service over the
// SQLite usage store, and scripted sources where the order of batches matters.
#include "ui/views/launcher_test_support.h"

#include "base/log.h"
#include "ui/skin_test_support.h"
#include "ui/theme_worker.h"

#include <thread>

#include <cmath>
#include <limits>

namespace tarvell::ui::views {
namespace {

using namespace testing_support;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// --- Pure tables

TEST(LauncherPlacement, Table) {
  // Origins are bottom left corners with y growing upwards. For a 720 x 440 window here x is (1200
  // - 720) / 2 = 240, and y is 900 - 900 / 6 - 440 = 310.
  const gui::RectD primary{0, 0, 1200, 900};
  // Has a non-zero origin on both axes, so a placement that forgets to add it fails: x is -1000 +
  // 140 = -860 and y is 100 + 600 - 100 - 440 = 160.
  const gui::RectD left{-1000, 100, 1000, 600};
  struct Case {
    const char* what;
    std::optional<Origin> saved;
    double w, h;
    std::vector<gui::RectD> screens;
    std::optional<gui::PointD> pointer;
    std::optional<Origin> want;
  };
  // The tall window would land at 900 - 150 - 800 = -50 and is raised to the screen's bottom edge
  // at 0. The far edge at x = 1200 belongs to no screen, neither for the pointer nor for the
  // overlap of a saved origin, and without screens even a saved origin gives nothing.
  const std::vector<Case> cases = {
      {"no saved origin: centred under the pointer, top a sixth below the screen's top", std::nullopt, 720, 440,
       {primary}, gui::PointD{10, 10}, Origin{240, 310}},
      {"a saved origin inside a screen is used", Origin{100, 100}, 720, 440, {primary}, gui::PointD{10, 10},
       Origin{100, 100}},
      {"touching the right edge only is no overlap", Origin{1200, 100}, 720, 440, {primary}, gui::PointD{10, 10},
       Origin{240, 310}},
      {"touching the top edge only is no overlap", Origin{100, 900}, 720, 440, {primary}, gui::PointD{10, 10},
       Origin{240, 310}},
      {"one point of overlap keeps the saved origin", Origin{1199, 100}, 720, 440, {primary}, gui::PointD{10, 10},
       Origin{1199, 100}},
      {"a window taller than five sixths sits on the bottom edge", std::nullopt, 720, 800, {primary},
       gui::PointD{10, 10}, Origin{240, 0}},
      {"the screen under the pointer, at negative x", std::nullopt, 720, 440, {primary, left},
       gui::PointD{-500, 300}, Origin{-860, 160}},
      {"the saved origin on the second screen", Origin{-900, 200}, 720, 440, {primary, left}, gui::PointD{10, 10},
       Origin{-900, 200}},
      {"a pointer on a screen's far edge belongs to none", std::nullopt, 720, 440, {primary},
       gui::PointD{1200, 10}, std::nullopt},
      {"no pointer: nothing", std::nullopt, 720, 440, {primary}, std::nullopt, std::nullopt},
      {"no screens: nothing", Origin{100, 100}, 720, 440, {}, gui::PointD{10, 10}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(placement(c.saved, c.w, c.h, c.screens, c.pointer), c.want);
  }
}

// A step of 1 on either axis counts as a move and 0.5 on both does not. NaN on either side has to
// count as a move too; a bare test for a difference of at least 1 would miss it, because
// comparisons with NaN are false.
TEST(LauncherPlacement, MovedSince) {
  struct Case {
    Origin now, ref;
    bool moved;
  };
  const std::vector<Case> cases = {{{101, 100}, {100, 100}, true},
                                   {{100, 99}, {100, 100}, true},
                                   {{100.5, 100.5}, {100, 100}, false},
                                   {{100, 100}, {100, 100}, false},
                                   {{std::nan(""), 100}, {100, 100}, true},
                                   {{100, 100}, {100, std::nan("")}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.now.first << "," << c.now.second);
    EXPECT_EQ(moved_since(c.now, c.ref), c.moved);
  }
}

TEST(LauncherMerge, OrderTable) {
  struct Case {
    const char* what;
    std::vector<RankedResult> flat;  // in source-key then batch order
    std::vector<std::string> want;
  };
  // The keys apply in this order: answers before ranked rows, higher score, kind of row, then the
  // place in the flat list. The last case shows two of them at once: NaN counts as 0 and so ties
  // with "zero", and it stays ahead of it only because it came first.
  const std::vector<Case> cases = {
      {"answers first, whatever their score",
       {app_row("Mail", 0.9f), plugin_row("calc", "answer", 0.1f, false)},
       {"answer", "Mail"}},
      {"then by score", {file_row("/f", 0.2f), app_row("Mail", 0.9f), plugin_row("p", "x", 0.5f)},
       {"Mail", "x", "/f"}},
      {"application, plugin, file on equal scores",
       {file_row("/f", 0.5f), plugin_row("p", "x", 0.5f), app_row("Mail", 0.5f)},
       {"Mail", "x", "/f"}},
      {"equal in all three keep their flattened order",
       {plugin_row("a", "first", 0.5f), plugin_row("b", "second", 0.5f), plugin_row("a", "third", 0.5f)},
       {"first", "second", "third"}},
      {"NaN reads as 0",
       {plugin_row("p", "nan", kNaN), plugin_row("p", "low", 0.1f), plugin_row("p", "zero", 0.0f)},
       {"low", "nan", "zero"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SharedRow> rows;
    for (const auto& r : c.flat) rows.push_back(std::make_shared<const RankedResult>(r));
    // Sorts the shared pointers in place, so the names are read from the same vector afterwards.
    merge_rows(rows);
    std::vector<std::string> got;
    for (const auto& r : rows) got.push_back(name_of(*r));
    EXPECT_EQ(got, c.want);
  }
}

// A stable sort with a comparator that is no strict weak order may step
// outside the list; the sanitizers catch that on a list of this size.
TEST(LauncherMerge, ManyNaNScoresStayInsideTheList) {
  std::vector<SharedRow> rows;
  for (int i = 0; i < 600; ++i) {
    // Every third score is NaN and the rest are sevenths from 0 to 6/7. Row 7 scores exactly 0, so
    // real zeros are mixed with the NaNs that must tie with them.
    float s = i % 3 == 0 ? kNaN : static_cast<float>(i % 7) / 7.0f;
    rows.push_back(std::make_shared<const RankedResult>(plugin_row("p", std::to_string(i), s)));
  }
  merge_rows(rows);
  ASSERT_EQ(rows.size(), 600u);
  // Checks neighbours in reverse: no row may belong before the one ahead of it. Ties pass, since
  // merge_before is false both ways for them.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_FALSE(merge_before(*rows[i], *rows[i - 1])) << i;
}

TEST(LauncherSelectionKey, EqualityTable) {
  struct Case {
    const char* what;
    RankedResult a, b;
    bool equal;
  };
  // The pairs differ in score where they are to be equal, such as 0.1 and 0.9 for one application,
  // because a key that included the score would lose the selection whenever a batch changes it.
  const std::vector<Case> cases = {
      {"same application", app_row("Mail", 0.1f), app_row("Mail", 0.9f), true},
      {"other application", app_row("Mail", 0.1f), app_row("Maps", 0.1f), false},
      {"file paths equal across repeated and trailing separators", file_row("/a//b/", 0), file_row("/a/b", 0), true},
      {"other file", file_row("/a/b", 0), file_row("/a/c", 0), false},
      {"plugin rows without ids share the primary action's key", plugin_action_row("p", "go"),
       plugin_action_row("p", "go"), true},
      {"same action key, other plugin", plugin_action_row("p", "go"), plugin_action_row("q", "go"), false},
      {"plugin rows by id", plugin_row("p", "one", 0.1f), plugin_row("p", "one", 0.2f), true},
      {"an application is never a file", app_row("x", 0), file_row("/Applications/x.app", 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(key_of(c.a) == key_of(c.b), c.equal);
  }
  // Looks inside the key as well: a plugin row without an id borrows its first action's key, while
  // a row that has an id keeps it even when it is empty.
  const auto k = std::get<SelectionKey::Plugin>(key_of(plugin_action_row("p", "go")).v);
  EXPECT_EQ(k.action_id, "go");
  EXPECT_EQ(std::get<SelectionKey::Plugin>(key_of(plugin_row("p", "", 0)).v).action_id, "");
}

TEST_F(LauncherWindowTest, MainRoadFromAKeyPressToPaintedRows) {
  auto mail = search::testing::app("/Applications/Mail.app", "Mail");
  auto maps = search::testing::app("/Applications/Maps.app", "Maps");
  scripted->script("m", {step("scripted", {plugin_row("notes", "memo", 0.4f)})});
  // A step with a token holds its rows back until the token is cancelled, so this one decides when
  // the "late" row may arrive.
  async::CancellationToken late;
  scripted->script("ma", {step("scripted", {plugin_row("notes", "late", 0.99f)}, late)});
  // Maps was launched before, so it ranks above Mail.
  ASSERT_TRUE(runtime().block_on(frecency->record(domain::UsageKind::App, std::to_string(maps.id.value))));
  open(true, {mail, maps});

  EXPECT_EQ(v().generation, 0u) << "construction runs no query";
  EXPECT_EQ(scripted->queries(), 0);
  activate(true);
  // The counter goes up by one with each query, so the tests read it both to count queries and to
  // tell a current delivery from an old one.
  EXPECT_EQ(v().generation, 1u) << "the first activation queries";
  settle();

  type('m');
  ASSERT_TRUE(wait([&] { return v().rows.size() >= 3; }));
  settle();
  EXPECT_EQ(names(), (std::vector<std::string>{"Maps", "Mail", "memo"}));
  // Copied before the next key press, because the view then puts a new token in its place and this
  // one could no longer be reached through it.
  auto first_token = *v().cancel;
  QImage img = window->draw_image();
  EXPECT_FALSE(img.isNull());
  EXPECT_TRUE(window->bounds_of({"launcher", "results"}).has_value());

  type('a');
  EXPECT_TRUE(first_token.is_cancelled()) << "the next key press cancels the first query";
  // The generation of the query for "m", just replaced by the one for "ma". Handing in a batch
  // under it plays a source that answers too late, with a score of 1 that would put the row on top
  // if it were accepted.
  std::uint64_t old_gen = v().generation - 1;
  with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    lv.store_delivery(old_gen, {domain::ResultBatch{"scripted", {plugin_row("notes", "stale", 1)}}}, cx);
  });
  // Only now may the current query answer. Finding "late" exactly once shows that the stale
  // delivery was dropped without harming the query that replaced it.
  late.cancel();
  settle();
  auto got = names();
  EXPECT_EQ(std::ranges::count(got, "stale"), 0) << "a delivery of the replaced query is dropped";
  EXPECT_EQ(std::ranges::count(got, "late"), 1);
}

TEST_F(LauncherWindowTest, HomeViewAndTypedQueries) {
  scripted->script("", {step("scripted", {plugin_row("home", "pinned", 0.5f)})});
  // The two sources answer "x" behind separate gates, so the test chooses which batch comes first.
  // The token for "xy" is not kept in a variable; open_all releases it later.
  async::CancellationToken gate;
  scripted->script("x", {step("scripted", {plugin_row("p", "typed", 0.5f)}, gate)});
  scripted->script("xy", {step("scripted", {}, async::CancellationToken{})});
  async::CancellationToken other_gate;  // holds the first batch until the pending state is seen
  other->script("x", {step("other", {plugin_row("o", "from-x", 0.3f)}, other_gate)});
  open();
  activate(true);
  settle();
  EXPECT_EQ(names(), std::vector<std::string>{"pinned"});
  EXPECT_TRUE(v().at_home);

  // Typing at the home view keeps the home rows until a batch with rows (held
  // back here, so a fast source cannot deliver it before the first look).
  type('x');
  EXPECT_TRUE(v().replace_pending);
  EXPECT_EQ(names(), std::vector<std::string>{"pinned"});
  // Lets the lower scored source answer alone. Its one row replaces the home rows as a whole,
  // although the other source is still silent.
  other_gate.cancel();
  ASSERT_TRUE(wait([&] { return !v().replace_pending; }));
  EXPECT_EQ(names(), std::vector<std::string>{"from-x"}) << "the first batch with rows replaced all of them";
  gate.cancel();
  settle();
  // Once the first replacement is done, further batches of the same query are merged in by score:
  // 0.5 goes above 0.3.
  EXPECT_EQ(names(), (std::vector<std::string>{"typed", "from-x"}));

  // "xy": the scripted source has not answered yet, "other" answers nothing:
  // the rows of "x" stay until the stream of "xy" ends.
  type('y');
  // Read while the scripted source is still held, so an empty list here would mean that the key
  // press itself had cleared the rows.
  EXPECT_EQ(names(), (std::vector<std::string>{"typed", "from-x"}));
  scripted->open_all();
  settle();
  EXPECT_TRUE(names().empty()) << "a query whose batches are all empty ends empty";
}

TEST_F(LauncherWindowTest, SpacesAreTheHomeViewAndEnteringItBlanksOnce) {
  // The home answer is gated and never released in this test, so the list seen after entering the
  // home view is blank because it was cleared and not because the rows are yet to be read.
  scripted->script("", {step("scripted", {plugin_row("home", "pinned", 0.5f)}, async::CancellationToken{})});
  scripted->script("x", {step("scripted", {plugin_row("p", "typed", 0.5f)})});
  open();
  with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    // Setting the text silently raises no event, so the query starts with the explicit kickoff and
    // runs once. The same pair of calls is used wherever a test needs a whole text at once.
    lv.input.update(cx.app(), [](QueryInput& q, gui::Cx<QueryInput>& qcx) { q.set_text_silent("x", qcx); });
    lv.kickoff(cx);
  });
  settle();
  EXPECT_EQ(names(), std::vector<std::string>{"typed"});
  with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    lv.input.update(cx.app(), [](QueryInput& q, gui::Cx<QueryInput>& qcx) { q.set_text_silent("   ", qcx); });
    lv.kickoff(cx);
  });
  EXPECT_TRUE(names().empty()) << "the list goes blank when the home view is entered";
  EXPECT_TRUE(v().at_home);
  // The launcher is not activated here, so the two kickoffs account for both queries and the last
  // text is the one made of spaces.
  queried(2);
  EXPECT_EQ(scripted->texts().back(), "") << "spaces send the empty query";
}

TEST_F(LauncherWindowTest, MaxResultsSelectionIconsAndRefresh) {
  std::vector<RankedResult> thirty;
  // Scores fall by 0.01 from 0.9, so the list order is the loop order and the cut at 12 keeps rows
  // 0 to 11. Of these 0, 3, 6 and 9 are files and the others belong to "fast"; every "slow" row
  // lies beyond the cut.
  for (int i = 0; i < 30; ++i) {
    if (i % 3 == 0) {
      thirty.push_back(file_row("/tmp/f" + std::to_string(i), 0.9f - i * 0.01f));
    } else {
      thirty.push_back(plugin_row(i < 12 ? "fast" : "slow", "r" + std::to_string(i), 0.9f - i * 0.01f));
    }
  }
  // "slow" asks for the shorter interval, so it would set the pace if dropped rows were still
  // consulted.
  plugins->refresh = {{"fast", 50}, {"slow", 20}};
  icon_provider->answers["/tmp/f3"] = "/icons/f3.png";
  scripted->script("q", {step("scripted", thirty)});
  open();
  activate(true);
  settle();
  with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    lv.input.update(cx.app(), [](QueryInput& q, gui::Cx<QueryInput>& qcx) { q.set_text_silent("q", qcx); });
    lv.kickoff(cx);
  });
  settle();
  ASSERT_EQ(v().rows.size(), 12u);
  // Icon answers arrive apart from the rows, so the requests are compared only once none is
  // pending.
  ASSERT_TRUE(wait([&] { return v().icons_pending.empty(); }));
  std::vector<std::filesystem::path> want_icons{"/tmp/f0", "/tmp/f3", "/tmp/f6", "/tmp/f9"};
  EXPECT_EQ(icon_provider->requests(), want_icons) << "only the 12 kept rows ask for icons";
  for (const auto& p : plugins->refresh_asked) EXPECT_EQ(p, "fast") << "the released rows ask no refresh";
  EXPECT_EQ(v().icons.at("/tmp/f3"), std::optional<std::filesystem::path>("/icons/f3.png"));

  // A refresh asked at 50 ms re-queries after 100 ms, while active.
  auto before = v().generation;
  // Stops one millisecond short of the 100 ms floor and then crosses it, which pins the delay from
  // both sides: the 50 ms asked for would have fired in the first step.
  h.clock->advance(99ms);
  h.app.run_until_idle();
  EXPECT_EQ(v().generation, before);
  h.clock->advance(1ms);
  h.app.run_until_idle();
  EXPECT_EQ(v().generation, before + 1);
  settle();

  // A moved selection follows its row; one that was not moved returns to 0.
  with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) { lv.move_selection(4, cx); });
  // Copied before the next delivery, since the selected index alone cannot show whether the same
  // row is still selected.
  auto key = *v().selected_key;
  with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    // The new row scores 0.95 against the best 0.9 and goes in at the top, so the selected row
    // slides from 4 to 5. The current generation is passed, as an older one would be ignored.
    lv.store_delivery(lv.generation, {domain::ResultBatch{"other", {plugin_row("x", "top", 0.95f)}}}, cx);
  });
  EXPECT_EQ(v().selected, 5u);
  EXPECT_TRUE(*v().selected_key == key);
  with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    // A second batch from "scripted" replaces all its earlier rows, the selected one among them.
    // The selection falls back to 0, but the mark that the user moved it remains, so the next step
    // clears it by hand.
    lv.store_delivery(lv.generation, {domain::ResultBatch{"scripted", {plugin_row("x", "only", 0.5f)}}}, cx);
  });
  EXPECT_EQ(v().selected, 0u) << "the row is gone";
  EXPECT_TRUE(v().selection_moved);
  with_view([](LauncherView& lv, gui::Cx<LauncherView>&) { lv.selection_moved = false; });
  // With the mark cleared, index 1 is a selection nobody chose, and a merge puts it back on the
  // first row.
  with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) { lv.set_selected(1); lv.remerge(cx); });
  EXPECT_EQ(v().selected, 0u);

  // While inactive the refresh timer does not query.
  with_view([](LauncherView& lv, gui::Cx<LauncherView>&) { lv.active = false; });
  before = v().generation;
  h.clock->advance(1s);
  h.app.run_until_idle();
  EXPECT_EQ(v().generation, before);
}

// A plugin may ask for any refresh interval a manifest holds, up to 2^64 - 1
// ms: over a second of the clock the launcher queries again no more often
// than once per interval (at least 100 ms), and an interval too long for the
// clock never comes round.
TEST_F(LauncherWindowTest, ARefreshOfAnyLengthRunsAtMostOneQueryPerInterval) {
  struct Case {
    std::uint64_t ms;
    int queries;  // in one second
  };
  // Intervals under 100 ms are raised to it, so one second holds 1000 / 100 = 10 queries, and 250
  // ms gives 4. The long ones guard the conversion: 2^53 ms fits a signed 64-bit count but not
  // once multiplied into nanoseconds, and the last does not even fit as signed milliseconds. A
  // wrapped value could look short and fire at once.
  const std::vector<Case> cases = {
      {0, 10},
      {1, 10},
      {250, 4},
      {std::uint64_t{1} << 53, 0},
      {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), 0},
      {std::numeric_limits<std::uint64_t>::max(), 0},
  };
  scripted->script("q", {step("scripted", {plugin_row("clock", "now", 0.5f)})});
  open();
  activate(true);
  settle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    // Set before the kickoff, so that the rows of the new query are the ones that ask for this
    // interval.
    plugins->refresh = {{"clock", c.ms}};
    with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) {
      lv.input.update(cx.app(), [](QueryInput& q, gui::Cx<QueryInput>& qcx) { q.set_text_silent("q", qcx); });
      lv.kickoff(cx);
    });
    settle();
    ASSERT_EQ(v().rows.size(), 1u);
    const auto before = v().generation;
    // Walks the second in steps of 10 ms, which divides both 100 and 250, and settles after each,
    // so a query fired on the way has delivered its rows before the clock moves on.
    for (int step = 0; step < 100; ++step) {
      h.clock->advance(10ms);
      h.app.run_until_idle();
      settle();
    }
    EXPECT_EQ(v().generation - before, static_cast<std::uint64_t>(c.queries));
  }
}

TEST_F(LauncherWindowTest, IconAnswersAreKeptAndTheMapIsEmptiedWholeAtItsCap) {
  open();
  with_view([](LauncherView& lv, gui::Cx<LauncherView>&) {
    // Fills the map exactly to its cap with answers of "no icon". An entry without a path still
    // counts as answered, which is why "/stored/7" is not asked.
    for (std::size_t i = 0; i < kIconCap; ++i) lv.icons.emplace("/stored/" + std::to_string(i), std::nullopt);
  });
  scripted->script("", {step("scripted", {file_row("/new/a", 0.5f), file_row("/stored/7", 0.4f)})});
  activate(true);
  settle();
  ASSERT_TRUE(wait([&] { return v().icons_pending.empty(); }));
  auto asked = icon_provider->requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "/new/a") << "a stored path is not asked";
  EXPECT_TRUE(v().icons.contains("/new/a"));
  // Emptying the map also forgets "/stored/7", whose row is still listed and may be asked again,
  // so one or two entries are both right.
  EXPECT_LE(v().icons.size(), 2u) << "the answer that passed the cap emptied the map first";
  // Asked again: nothing, since the path was answered (without an icon).
  with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) { lv.resolve_icons(cx); });
  ASSERT_TRUE(wait([&] { return v().icons_pending.empty(); }));
  EXPECT_EQ(std::ranges::count(icon_provider->requests(), std::filesystem::path("/new/a")), 1);
}

TEST_F(LauncherWindowTest, ActivationDismissalAndReloads) {
  scripted->script("", {step("scripted", {plugin_row("home", "pinned", 0.5f)})});
  open();
  activate(true);
  settle();
  // Holds the generation before the focus changes below, so the later check for one more query
  // also proves that losing focus with the picker open ran none.
  auto queries = v().generation;

  // Losing activation dismisses a resident launcher unless the folder picker is open.
  with_view([](LauncherView& lv, gui::Cx<LauncherView>&) { lv.picking_folders = true; });
  activate(false);
  EXPECT_TRUE(window->visible());
  with_view([](LauncherView& lv, gui::Cx<LauncherView>&) {
    lv.picking_folders = false;
    // Set by hand, so that its being cleared can only come from the activation that follows.
    lv.handing_off = true;
  });
  activate(true);
  EXPECT_FALSE(v().handing_off) << "regaining activation clears the hand-off";
  EXPECT_EQ(v().generation, queries + 1) << "and re-runs the query";
  settle();

  with_view([](LauncherView& lv, gui::Cx<LauncherView>&) {
    // The toast and the chord prefix are planted together because a dismissal treats them
    // differently: the prefix goes and the toast stays.
    lv.toasts.push_back(AlertToast{domain::PluginAlert::error("p", "kept"), {}});
    lv.chord_prefix = {"cmd-k"};
  });
  activate(false);
  EXPECT_FALSE(window->visible());
  EXPECT_FALSE(v().active);
  EXPECT_FALSE(v().window_active);
  EXPECT_TRUE(v().chord_prefix.empty());
  EXPECT_EQ(v().toasts.size(), 1u) << "a dismissal keeps the toasts";
  EXPECT_EQ(v().input.read().text(), "");
  settle();

  // Keymap reload drops a chord prefix; a colour-only theme keeps the size.
  with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    lv.chord_prefix = {"cmd-k"};
    lv.apply_reload(HotReload{HotReload::Keymap{Keymap::default_keymap()}}, *window, cx);
    EXPECT_TRUE(lv.chord_prefix.empty());
    Theme colours = theme;
    // Only a colour differs, so the window width must come out unchanged; the next reload changes
    // the width and has to resize it.
    colours.accent.h = 0.5f;
    lv.apply_reload(HotReload{HotReload::Theme{std::make_shared<const Theme>(colours)}}, *window, cx);
  });
  EXPECT_EQ(window->size().w, theme.window_width);
  Theme wide = theme;
  wide.window_width = 800;
  with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    lv.apply_reload(HotReload{HotReload::Theme{std::make_shared<const Theme>(wide)}}, *window, cx);
  });
  EXPECT_EQ(window->size().w, 800);
  // A window width of 1e9 stays in the theme; the window itself stays drawable.
  Theme huge = theme;
  huge.window_width = 1e9f;
  with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    lv.apply_reload(HotReload{HotReload::Theme{std::make_shared<const Theme>(huge)}}, *window, cx);
  });
  EXPECT_EQ(v().theme->window_width, 1e9f);
  // The limit applies to the window and not to the theme, which still holds 1e9. Drawing
  // afterwards shows that an image of the limited size can really be made.
  EXPECT_LE(window->size().w, 16384);
  EXPECT_FALSE(window->draw_image().isNull());

  // The settings view: "settings " in the field without an event, then a query.
  with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) { lv.open_settings(*window, cx); });
  EXPECT_EQ(v().input.read().text(), "settings ");
  // The field holds "settings " with a space after it, but the source receives the trimmed word.
  EXPECT_TRUE(wait([&] { return !scripted->texts().empty() && scripted->texts().back() == "settings"; }));
}

TEST_F(LauncherWindowTest, NonResidentDismissalQuitsAndFocusLossLeavesItUp) {
  bool quit = false;
  // The flag is the only trace of the quit, so it is checked twice: still false after the focus
  // loss and true once the dismissal has run through the event loop.
  h.app.on_quit([&] {
    quit = true;
    return gui::Completion::ready();
  });
  open(false);
  activate(true);
  settle();
  activate(false);
  EXPECT_TRUE(window->visible());
  EXPECT_FALSE(quit);
  with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) { lv.dismiss(cx); });
  h.app.run_until_idle();
  EXPECT_TRUE(quit);
}

// A row skin that declares 40,000 x 40,000 pixels in a file of a few bytes,
// through the real theme worker into the view: refused from its header, the
// rows keep their colour, and the error reaches the toasts from "theme".
TEST_F(LauncherWindowTest, ASkinBombIsRefusedEndToEnd) {
  ui::testing_support::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "themes");
  // Only the header exists. Decoding the declared size at four bytes a pixel would take 6.4 GB, so
  // the refusal has to come before any pixels are allocated.
  ui::testing_support::write_png_header_only(tmp.path() / "bomb.png", 40000, 40000);
  ui::testing_support::write_text(tmp.path() / "theme.toml", "[images]\nrow = \"bomb.png\"\n");
  open();
  with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    // Puts the rows in directly without a query. Two are needed, since the first is selected and
    // the second has to show the plain row colour.
    lv.rows = {std::make_shared<const RankedResult>(app_row("Mail", 0.5f)), std::make_shared<const RankedResult>(app_row("Maps", 0.4f))};
    cx.notify();
  });

  ReloadSender reloads(kReloadCapacity);
  // Subscribed before the worker starts, so the reload it broadcasts is waiting in this receiver.
  ReloadReceiver reload_rx = reloads.subscribe();
  ThemeEngine engine(ThemeSources{"dark", tmp.path() / "themes", tmp.path() / "theme.toml", tmp.path() / "theme.lua"});
  auto [tx, rx] = async::unbounded_channel<ThemeMsg>();
  ASSERT_TRUE(tx.send_blocking(ThemeMsg::rebuild()));
  // Closes the channel after the single rebuild message, which lets the worker finish and the join
  // return. With the sender still open the join could wait forever.
  tx.reset();
  std::thread worker([&, rx = std::move(rx)]() mutable { run_theme_worker(engine, rx, alerts, reloads); });
  worker.join();

  // The worker has ended, so its reload is either already here or never comes, and there is no
  // need to wait. The alert takes another road through the view's pump, which is why the toast is
  // waited for.
  auto item = reload_rx.try_recv();
  ASSERT_TRUE(item);
  const auto* reload = std::get_if<HotReload>(&*item);
  ASSERT_TRUE(reload);
  with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) { lv.apply_reload(*reload, *window, cx); });
  ASSERT_TRUE(wait([&] {
    return std::ranges::any_of(v().toasts, [](const AlertToast& t) {
      return t.alert.source == "theme" && std::holds_alternative<domain::alert::Error>(t.alert.kind);
    });
  }));
  EXPECT_FALSE(v().theme->skins[Surface::Row]);
  EXPECT_TRUE(v().theme->images[Surface::Row]) << "the declaration stays; the surface shows its colour";
  // The unselected row keeps the row colour, drawn as its own background.
  const QImage img = frame();
  // Finds the row through an application built with score 0, although the listed one has 0.4; this
  // works because row_identity leaves the score out.
  auto b = window->bounds_of({"launcher", "results", gui::ElementId("row", row_identity(app_row("Maps", 0)))});
  ASSERT_TRUE(b);
  EXPECT_FALSE(img.isNull());
}

TEST_F(LauncherWindowTest, FrecencyBlendFailureKeepsRawScores) {
  scripted->script("", {step("scripted", {plugin_row("p", "low", 0.1f), plugin_row("p", "high", 0.9f)})});
  open();
  // A usage store that cannot be read.
  auto broken = persistence::Db::open_in_memory();
  ASSERT_TRUE(broken.has_value());
  {
    // The inner scope gives the writer lock back before the database is moved into the store
    // below.
    auto w = broken->writer()->lock();
    ASSERT_TRUE(w->exec("DROP TABLE usage").has_value());
  }
  with_view([&](LauncherView& lv, gui::Cx<LauncherView>&) {
    lv.deps.frecency = std::make_shared<frecency::FrecencyService>(
        std::make_shared<persistence::SqliteFrecencyStore>(std::move(*broken), runtime().blocking_pool()));
  });
  // Capturing starts before the activation, so the one query it runs leaves exactly one message.
  log::Capture logs;
  activate(true);
  settle();
  EXPECT_EQ(logs.find("frecency blend failed; using raw scores").size(), 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{"high", "low"}));
}

// --- Alerts, through the real broadcast, on the manual clock

class LauncherAlertsTest : public LauncherWindowTest {
 protected:
  // Brings the launcher to rest with its first query done, so a change of generation in these
  // tests comes from what the test itself sends.
  void SetUp() override {
    open();
    activate(true);
    settle();
  }
};

TEST_F(LauncherAlertsTest, ToastsMergeRepeatsAndExpireAfterFiveSeconds) {
  auto error = [](std::string m) { return domain::PluginAlert::error("p", std::move(m)); };
  alerts.send(error("boom"));
  ASSERT_TRUE(wait([&] { return v().toasts.size() == 1; }));
  h.clock->advance(3s);
  alerts.send(error("boom"));
  // Has the same source and text as the error but another kind, so it must not be merged. Being
  // sent last, it also shows by its arrival that the repeated error before it was handled.
  alerts.send(domain::PluginAlert{"p", domain::alert::Info{"boom"}});
  ASSERT_TRUE(wait([&] { return v().toasts.size() == 2; }));
  EXPECT_TRUE(std::holds_alternative<domain::alert::Error>(v().toasts[0].alert.kind));
  EXPECT_TRUE(std::holds_alternative<domain::alert::Info>(v().toasts[1].alert.kind));
  EXPECT_EQ(v().toasts[0].shown_at, h.clock->now()) << "the repeat renewed the first toast";

  // 5 s after the repeat the next render drops both; the toasts' timers bring that render.
  h.clock->advance(5s - 1ms);
  h.app.run_until_idle();
  frame();
  EXPECT_EQ(v().toasts.size(), 2u);
  h.clock->advance(1ms);
  h.app.run_until_idle();
  frame();
  EXPECT_TRUE(v().toasts.empty());
}

TEST_F(LauncherAlertsTest, TasksFromStartProgressAndDone) {
  // Progress for an unknown task creates one with a stock label, so a start that was missed still
  // leaves something to show.
  alerts.send(domain::PluginAlert{"a", domain::alert::TaskProgress{0.5f}});
  ASSERT_TRUE(wait([&] { return v().tasks.contains("a"); }));
  EXPECT_EQ(v().tasks.at("a").label, "working");
  EXPECT_EQ(v().tasks.at("a").fraction, 0.5f);

  alerts.send(domain::PluginAlert{"a", domain::alert::TaskProgress{0.8f}});
  alerts.send(domain::PluginAlert{"a", domain::alert::TaskStarted{"sync"}});
  ASSERT_TRUE(wait([&] { return v().tasks.at("a").label == "sync"; }));
  EXPECT_FALSE(v().tasks.at("a").fraction) << "a start resets the progress to unknown";

  alerts.send(domain::PluginAlert{"b", domain::alert::TaskStarted{"index"}});
  ASSERT_TRUE(wait([&] { return v().tasks.contains("b"); }));
  // Only tasks whose plugin has a row, in name order.
  with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    lv.store_delivery(lv.generation, {domain::ResultBatch{"other", {plugin_row("b", "rb", 0.5f)}}}, cx);
  });
  auto tr = v().task_rows();
  ASSERT_EQ(tr.size(), 1u);
  EXPECT_EQ(tr[0].source, "b");
  with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    // The row of "a" scores 0.4 and lands below that of "b" with 0.5. The tasks still come in name
    // order, so their row numbers read 1 and then 0.
    lv.store_delivery(lv.generation, {domain::ResultBatch{"scripted", {plugin_row("a", "ra", 0.4f)}}}, cx);
  });
  tr = v().task_rows();
  ASSERT_EQ(tr.size(), 2u);
  EXPECT_EQ(tr[0].source, "a");
  EXPECT_EQ(tr[0].row, 1u);
  EXPECT_EQ(tr[1].source, "b");
  EXPECT_EQ(tr[1].row, 0u);

  // Done removes a task, also one whose plugin has no row.
  alerts.send(domain::PluginAlert{"c", domain::alert::TaskStarted{"x"}});
  alerts.send(domain::PluginAlert{"c", domain::alert::TaskDone{}});
  // A marker sent last: once its toast is there, the start and done before it have been handled,
  // so the absence of "c" is a result and not just early timing.
  alerts.send(domain::PluginAlert{"z", domain::alert::Info{"marker"}});
  ASSERT_TRUE(wait([&] { return !v().toasts.empty(); }));
  EXPECT_FALSE(v().tasks.contains("c"));
}

TEST_F(LauncherAlertsTest, RefreshQueriesOnlyWhileActive) {
  auto gen = v().generation;
  alerts.send(domain::PluginAlert{"p", domain::alert::Refresh{}});
  ASSERT_TRUE(wait([&] { return v().generation == gen + 1; }));
  settle();
  activate(false);  // dismissed: hidden, and the home query ran
  settle();
  // Read again, because the dismissal ran a query of its own. The marker sent after the refresh
  // then shows that the refresh was handled and started nothing.
  gen = v().generation;
  alerts.send(domain::PluginAlert{"p", domain::alert::Refresh{}});
  alerts.send(domain::PluginAlert{"z", domain::alert::Info{"marker"}});
  ASSERT_TRUE(wait([&] { return !v().toasts.empty(); }));
  EXPECT_EQ(v().generation, gen);
}

TEST_F(LauncherWindowTest, ALaggingAlertPumpLogsAndDropsEveryTask) {
  log::Capture logs;
  // Seventeen alerts before the pump first receives: its receiver holds sixteen.
  open(true, {}, [&] {
    // A task planted before the pump runs. None of the alerts names "a", so it can only vanish
    // because the lag clears all tasks.
    with_view([](LauncherView& lv, gui::Cx<LauncherView>&) { lv.tasks["a"] = ActiveTask{"x", 0.5f}; });
    // The first of the seventeen is pushed out, hence the dropped count of 1. The sixteen that
    // remain create "b" after the clearing, so waiting for "b" means the lag has been dealt with.
    for (int i = 0; i < 17; ++i) alerts.send(domain::PluginAlert{"b", domain::alert::TaskProgress{0.1f}});
  });
  ASSERT_TRUE(wait([&] { return v().tasks.contains("b"); }));
  auto lag = logs.find("alert pump lagged; alerts skipped");
  ASSERT_EQ(lag.size(), 1u);
  ASSERT_NE(lag[0].field("dropped"), nullptr);
  EXPECT_EQ(lag[0].field("dropped")->value, "1");
  EXPECT_FALSE(v().tasks.contains("a")) << "a lost done alert cannot leave a task behind";
}

}  // namespace
}  // namespace tarvell::ui::views
