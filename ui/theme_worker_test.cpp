/*
 * Checks the folding rule as a plain table, then the worker loop against real files in a temporary
 * folder. Most worker tests queue a fixed list of messages, close the queue, run the loop to its
 * end and only then read the alert and reload receivers, so their results do not depend on timing.
 * The last test starts the detached thread instead and polls for its output with a deadline.
 */
#include "ui/theme_worker.h"

#include "base/log.h"
#include "ui/skin_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarvell::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::TempDir;
using testing_support::write_text;

std::string describe(const ThemeMsg& m) {
  if (auto s = std::get_if<ThemeMsg::Switch>(&m.v)) return "switch " + s->name;
  if (std::holds_alternative<ThemeMsg::Rebuild>(m.v)) return "rebuild";
  return "recompose";
}

TEST(ThemeMsgFold, KeepsTheStrongestNewestMessage) {
  using M = ThemeMsg;
  struct Case {
    std::vector<M> burst;
    const char* folded;
  };
  // The first row step by step: recompose gives way to switch a, which outlasts the second
  // recompose, gives way to switch b, and that outlasts the rebuild.
  const Case cases[] = {
      {{M::recompose(), M::switch_to("a"), M::recompose(), M::switch_to("b"), M::rebuild()}, "switch b"},
      {{M::rebuild(), M::recompose()}, "rebuild"},
      {{M::recompose(), M::recompose(), M::recompose()}, "recompose"},
      {{M::rebuild(), M::switch_to("x")}, "switch x"},
      {{M::switch_to("x"), M::recompose()}, "switch x"},
      {{M::switch_to("x"), M::rebuild()}, "switch x"},
      {{M::recompose(), M::rebuild()}, "rebuild"},
  };
  for (const auto& c : cases) {
    M pending = c.burst.front();
    // The older message goes first, as in the worker. With the arguments swapped, the first row
    // would end as "switch a".
    for (std::size_t i = 1; i < c.burst.size(); ++i) pending = fold_theme_msg(std::move(pending), c.burst[i]);
    EXPECT_EQ(describe(pending), c.folded);
  }
}

// The worker over a data directory in a temporary folder, run on a thread of
// its own until the test drops the queue's sender.
class Worker : public ::testing::Test {
 protected:
  Worker() : alerts_(domain::kAlertCapacity), reloads_(kReloadCapacity) {
    fs::create_directories(tmp_.path() / "themes");
    // Subscribing before any run lets the receivers hold what the worker sends until the test
    // reads it afterwards.
    alert_rx_.emplace(alerts_.subscribe());
    reload_rx_.emplace(reloads_.subscribe());
  }
  ThemeEngine engine(std::string name) {
    return ThemeEngine(ThemeSources{std::move(name), tmp_.path() / "themes", tmp_.path() / "theme.toml",
                                    tmp_.path() / "theme.lua"});
  }
  // Queues `msgs`, drops the sender and runs the worker until it ends.
  void run(ThemeEngine& e, std::vector<ThemeMsg> msgs) {
    // The queue is unbounded because it is filled before anything reads from it.
    auto [tx, rx] = async::unbounded_channel<ThemeMsg>();
    for (auto& m : msgs) ASSERT_TRUE(tx.send_blocking(std::move(m)));
    // With a sender still alive, the loop would block for another message after the last one and
    // the join below would never return.
    tx.reset();
    // The receiver moves into the thread; the rest is captured by reference, which holds because
    // the join comes before this function returns.
    std::thread t([&, rx = std::move(rx)]() mutable { run_theme_worker(e, rx, alerts_, reloads_); });
    t.join();
  }
  // Reading empties the receiver, so a second call returns only what arrived since the first.
  // Tests that run the worker twice rely on this. An alert of a kind other than Error makes
  // std::get throw, which fails the test.
  std::vector<std::string> alerts() {
    std::vector<std::string> out;
    while (auto item = alert_rx_->try_recv()) {
      if (auto a = std::get_if<domain::PluginAlert>(&*item)) {
        EXPECT_EQ(a->source, "theme");
        out.push_back(std::get<domain::alert::Error>(a->kind).message);
      }
    }
    return out;
  }
  std::vector<std::shared_ptr<const Theme>> themes() {
    std::vector<std::shared_ptr<const Theme>> out;
    while (auto item = reload_rx_->try_recv())
      if (auto r = std::get_if<HotReload>(&*item)) out.push_back(std::get<HotReload::Theme>(r->v).theme);
    return out;
  }

  TempDir tmp_;
  domain::AlertSender alerts_;
  ReloadSender reloads_;
  // Optional because the receivers come from the senders above and are filled in by the
  // constructor's body.
  std::optional<domain::AlertReceiver> alert_rx_;
  std::optional<ReloadReceiver> reload_rx_;
};

TEST_F(Worker, ABurstCostsOneRebuildAndOneCompose) {
  write_text(tmp_.path() / "themes" / "b.toml", "[colors]\naccent = \"#ff0000\"\n");
  auto e = engine("dark");
  log::Capture cap;
  run(e, {ThemeMsg::recompose(), ThemeMsg::switch_to("a"), ThemeMsg::recompose(), ThemeMsg::switch_to("b"),
          ThemeMsg::rebuild()});
  auto got = themes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->accent, *theme::parse_hex("#ff0000"));
  EXPECT_EQ(e.theme_name(), "b");
  EXPECT_TRUE(alerts().empty());  // "a" was never looked up
  // A pass logs one line or the other depending on how long it took, so the sum counts passes
  // whatever the speed of the machine.
  EXPECT_EQ(cap.find("theme compose").size() + cap.find("theme compose was slow").size(), 1u);
}

TEST_F(Worker, ProblemsBecomeWarningsAndAlerts) {
  auto e = engine("dark");
  log::Capture cap;
  run(e, {ThemeMsg::switch_to("neon")});
  const std::string problem = "unknown theme 'neon' (no built-in, nothing in themes/) — using dark";
  EXPECT_THAT(alerts(), ElementsAre(problem));
  EXPECT_EQ(cap.find(problem).size(), 1u);
  EXPECT_EQ(cap.find(problem)[0].level, log::Level::Warn);
  // An unknown name still produces a theme, the dark fallback, so a broadcast goes out beside the
  // alert.
  EXPECT_EQ(themes().size(), 1u);

  // A switch to the name in use rebuilds, broadcasts and reports again.
  run(e, {ThemeMsg::switch_to("neon")});
  EXPECT_THAT(alerts(), ElementsAre(problem));
  EXPECT_EQ(themes().size(), 1u);
}

TEST_F(Worker, AnUnchangedSummonBroadcastsNothing) {
  write_text(tmp_.path() / "theme.lua", "return { colors = { accent = '#00ff00' } }");
  auto e = engine("dark");
  // The shell composes the first theme itself.
  e.rebuild();
  // This takes the first theme out of the engine, so that the worker's own compose finds nothing
  // changed since and has nothing to send.
  ASSERT_TRUE(e.compose());
  log::Capture cap;
  run(e, {ThemeMsg::recompose(), ThemeMsg::recompose(), ThemeMsg::recompose()});
  EXPECT_TRUE(themes().empty());
  EXPECT_TRUE(alerts().empty());
  // The three messages fold into one compose, which still runs and is timed; only its broadcast is
  // absent.
  EXPECT_EQ(cap.find("theme compose").size() + cap.find("theme compose was slow").size(), 1u);
}

TEST_F(Worker, ABrokenThemeLuaGivesAnAlertAndTheOtherLayersStay) {
  // The two files set different fields so their layers can be told apart: below, a width of 900
  // shows that theme.toml still counts, and the dark accent shows that the script's colour is
  // gone.
  write_text(tmp_.path() / "theme.toml", "[layout]\nwindow_width = 900\n");
  write_text(tmp_.path() / "theme.lua", "return { colors = { accent = '#00ff00' } }");
  auto e = engine("dark");
  run(e, {ThemeMsg::rebuild()});
  auto first = themes();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->accent, *theme::parse_hex("#00ff00"));

  write_text(tmp_.path() / "theme.lua", "return { colors = ");
  run(e, {ThemeMsg::rebuild()});
  auto problems = alerts();
  ASSERT_EQ(problems.size(), 1u);
  // Only the prefix is compared, which leaves the wording of the script error itself out of the
  // test.
  EXPECT_THAT(problems[0], ::testing::StartsWith("theme.lua dropped — rendering base + theme.toml: theme.lua: "));
  auto second = themes();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->window_width, 900);
  EXPECT_EQ(second[0]->accent, Theme::dark().accent);
  EXPECT_EQ(first[0]->accent, *theme::parse_hex("#00ff00"));  // a published theme never changes

  // The budget has to stop this script, or the rebuild would not end and run() would hang in its
  // join.
  write_text(tmp_.path() / "theme.lua", "while true do end");
  run(e, {ThemeMsg::rebuild()});
  auto looped = alerts();
  ASSERT_EQ(looped.size(), 1u);
  EXPECT_THAT(looped[0], HasSubstr("theme.lua exceeded its instruction budget"));
}

TEST_F(Worker, RunsOffTheCallingThreadAndEndsWithItsSenders) {
  write_text(tmp_.path() / "themes" / "warm.toml", "[colors]\naccent = \"#ff8800\"\n");
  auto [tx, rx] = async::unbounded_channel<ThemeMsg>();
  // The worker's own reload sender: once it is gone, the receiver reads Closed.
  ReloadSender reloads(kReloadCapacity);
  // The receiver has to be taken here, because the sender is moved into the worker on the next
  // line.
  ReloadReceiver reload_rx = reloads.subscribe();
  spawn_theme_worker(engine("dark"), std::move(rx), alerts_, std::move(reloads));
  ASSERT_TRUE(tx.send_blocking(ThemeMsg::switch_to("warm")));

  // Waits (generously) for the next item of the reload broadcast.
  auto next = [&]() -> std::optional<ReloadReceiver::Item> {
    // A detached thread cannot be joined, so the test polls; after the deadline it gets nullopt
    // and a failed assertion instead of a hang.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline;) {
      if (auto item = reload_rx.try_recv()) return item;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  };
  auto item = next();
  ASSERT_TRUE(item);
  auto* reload = std::get_if<HotReload>(&*item);
  ASSERT_TRUE(reload);
  EXPECT_EQ(std::get<HotReload::Theme>(reload->v).theme->accent, *theme::parse_hex("#ff8800"));

  tx.reset();  // the queue closes; the worker drops what it owns and its thread ends
  // Closed arrives when the worker's reload sender is destroyed, which shows without a join that
  // the loop has returned.
  auto closed = next();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(std::holds_alternative<async::Closed>(*closed));
}

}  // namespace
}  // namespace tarvell::ui
