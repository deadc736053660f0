/*
 * Calls tarvell.task, tarvell.now and tarvell.date from Lua snippets and compares the alerts sent,
 * in order, with an expected list. The cells hold the deadline and the flags that the script's
 * calls read and write, so a test sets them before a snippet and inspects them after it. The clock
 * is the real one, which is why deadlines are checked against bounds and the throttle test may
 * skip itself.
 */
#include "plugins/task_api.h"

#include "plugins/api_test_support.h"
#include "plugins/deadline.h"

#include <gtest/gtest.h>

#include <regex>

namespace tarvell::plugins {
namespace {

using domain::PluginAlert;
using testing::ApiMachine;
using testing::manifest;
namespace alert = domain::alert;

PluginAlert started(std::string label) { return PluginAlert{"demo", alert::TaskStarted{std::move(label)}}; }
PluginAlert progress(float f) { return PluginAlert{"demo", alert::TaskProgress{f}}; }
PluginAlert done() { return PluginAlert{"demo", alert::TaskDone{}}; }

std::uint64_t elapsed_ms(const testing::Cells& c) { return millis_since(c.epoch, std::chrono::steady_clock::now()); }

TEST(TaskStart, WidensTheDeadlineOncePerExtendableCall) {
  ApiMachine m(manifest(), HostEnv(), 60000);
  auto& c = m.cells();
  c.extendable->store(true);
  c.deadline->store(300);
  // The clock is read on both sides of the call, so the new deadline must lie 60000 ms after some
  // moment between `before` and `after`.
  std::uint64_t before = elapsed_ms(c);
  ASSERT_TRUE(m.run("tarvell.task.start('Fetching')"));
  std::uint64_t after = elapsed_ms(c);
  std::uint64_t first = c.deadline->load();
  EXPECT_GE(first, before + 60000);
  EXPECT_LE(first, after + 60000);
  EXPECT_TRUE(c.extended->load());
  EXPECT_TRUE(c.announced->load());

  c.deadline->store(12345);  // a second start in the same call leaves the deadline alone
  ASSERT_TRUE(m.run("tarvell.task.start()"));
  EXPECT_EQ(c.deadline->load(), 12345u);
  EXPECT_EQ(m.alerts(), (std::vector{started("Fetching"), started("Working")}));
}

// start replaces the deadline instead of keeping the later of the two, so a task timeout of 5 ms
// cuts a nearly endless deadline down.
TEST(TaskStart, ShorterTaskTimeoutShortensTheDeadline) {
  ApiMachine m(manifest(), HostEnv(), 5);
  auto& c = m.cells();
  c.extendable->store(true);
  c.deadline->store(kNoDeadline - 1);
  ASSERT_TRUE(m.run("tarvell.task.start('x')"));
  EXPECT_LE(c.deadline->load(), elapsed_ms(c) + 5);
}

// Adding even 1 ms of elapsed time to UINT64_MAX would wrap round to a tiny deadline; the
// saturated sum equals kNoDeadline instead.
TEST(TaskStart, SaturatesAtNoDeadline) {
  ApiMachine m(manifest(), HostEnv(), UINT64_MAX);
  m.cells().extendable->store(true);
  m.cells().deadline->store(100);
  ASSERT_TRUE(m.run("tarvell.task.start('x')"));
  EXPECT_EQ(m.cells().deadline->load(), kNoDeadline);
}

TEST(TaskStart, LongLabelsAreCutAtACharacter) {
  // With a cap of 1024 bytes and 3 of them for the ellipsis, 1021 are left for text. In the third
  // case 1020 letters and four 2-byte characters make 1028 bytes; the first of those characters
  // would end at byte 1022, so only the letters stay.
  const std::string fits(worker::kMaxAlertText, 'a');
  std::string cut = std::string(worker::kMaxAlertText - 4, 'a') + "\u2026";  // "é" would straddle the cap
  struct Case {
    std::string lua;
    std::string label;
  } cases[] = {
      {"string.rep('a', 1024)", fits},
      {"string.rep('a', 1021) .. '\\195\\169'", std::string(1021, 'a') + "\u00e9"},  // 1023 bytes: unchanged
      {"string.rep('a', 1020) .. string.rep('\\195\\169', 4)", cut},
      {"string.rep('\\195\\169', 3000000)", [] {
         // Adds whole 2-byte characters up to 1021 bytes: 510 of them make 1020, or 1023 with the
         // ellipsis. The script's own string is 6,000,000 bytes long.
         std::string s;
         while (s.size() + 2 <= worker::kMaxAlertText - 3) s += "\u00e9";
         return s + "\u2026";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lua);
    ApiMachine m(manifest());
    ASSERT_TRUE(m.run("tarvell.task.start(" + c.lua + ")"));
    auto alerts = m.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    const auto& label = std::get<alert::TaskStarted>(alerts[0].kind).label;
    EXPECT_LE(label.size(), worker::kMaxAlertText);
    EXPECT_EQ(label, c.label);
  }
}

// Nothing sets extendable here, so start leaves the deadline and the extended flag alone but still
// marks the task as announced and sends its alert.
TEST(TaskStart, OutsideAQueryOnlyAnnounces) {
  ApiMachine m(manifest());
  auto& c = m.cells();
  c.deadline->store(777);
  ASSERT_TRUE(m.run("tarvell.task.start('')"));
  EXPECT_EQ(c.deadline->load(), 777u);
  EXPECT_FALSE(c.extended->load());
  EXPECT_TRUE(c.announced->load());
  EXPECT_EQ(m.alerts(), std::vector{started("")});  // an empty label stays empty
}

TEST(TaskStart, BadLabelChangesNothing) {
  ApiMachine m(manifest());
  m.cells().extendable->store(true);
  EXPECT_EQ(m.error_of("tarvell.task.start({})"),
            "bad argument #1: error converting Lua table to string (expected string or number)");
  EXPECT_EQ(m.error_of("tarvell.task.start(true)"),
            "bad argument #1: error converting Lua boolean to string (expected string or number)");
  // extendable was set above, so these flags would show it if start had written anything before
  // raising its error.
  EXPECT_FALSE(m.cells().announced->load());
  EXPECT_FALSE(m.cells().extended->load());
  EXPECT_TRUE(m.alerts().empty());
  // A number is a valid label and is sent as its text.
  ASSERT_TRUE(m.run("tarvell.task.start(42)"));
  EXPECT_EQ(m.alerts(), std::vector{started("42")});
}

TEST(TaskDone, OnlyTheFirstDoneAfterAStartReports) {
  ApiMachine m(manifest());
  // A done without a start sends nothing, and neither does the second done below, because the
  // first one clears the announced flag.
  ASSERT_TRUE(m.run("tarvell.task.done()"));
  EXPECT_TRUE(m.alerts().empty());
  ASSERT_TRUE(m.run("tarvell.task.start('a') tarvell.task.done() tarvell.task.done()"));
  EXPECT_EQ(m.alerts(), (std::vector{started("a"), done()}));
  EXPECT_FALSE(m.cells().announced->load());
}

TEST(TaskProgress, ClampsAndThrottles) {
  ApiMachine m(manifest());
  // The first report always goes; a report of 1 and a lower one go at once;
  // an equal or higher report within 33 ms is dropped.
  auto begun = std::chrono::steady_clock::now();
  // Seven of the nine reports go out. The second 0.5 and the 0.6 are dropped, and 0.4 is then
  // compared with 0.5, the last one sent, not with the dropped 0.6.
  ASSERT_TRUE(m.run("local p = tarvell.task.progress p(0.5) p(0.5) p(0.6) p(0.4) p(1) p(1) p(-3) p(7) p('0.25')"));
  auto sent = m.alerts();
  // A pause of 33 ms or more could let a report through that is otherwise dropped, so the expected
  // list holds only for a fast run.
  if (std::chrono::steady_clock::now() - begun >= task_api::kProgressInterval) {
    GTEST_SKIP() << "the machine was too slow to show the throttle";
  }
  std::vector<PluginAlert> expected = {progress(0.5f), progress(0.4f), progress(1), progress(1), progress(0),
                                       progress(1), progress(0.25f)};
  // p(7) clamps to 1, which is always sent; p('0.25') is lower than 1.
  EXPECT_EQ(sent, expected);
}

TEST(TaskProgress, NonFiniteAndOutOfRangeBecomeZero) {
  ApiMachine m(manifest());
  // After a report of 1 every lower report is sent at once, whatever the time.
  ASSERT_TRUE(m.run("tarvell.task.progress(1) tarvell.task.progress(0/0)"));
  // 1e39 is finite as a Lua number but beyond the range of a float, about 3.4e38, so it counts as
  // infinite and becomes 0, not 1 as a merely large value would.
  ASSERT_TRUE(m.run("tarvell.task.progress(1) tarvell.task.progress(1e39)"));
  ASSERT_TRUE(m.run("tarvell.task.progress(1) tarvell.task.progress(-1/0)"));
  EXPECT_EQ(m.alerts(), (std::vector{progress(1), progress(0), progress(1), progress(0), progress(1), progress(0)}));
}

// The argument is converted before the throttle is touched, so a failed conversion sends nothing.
TEST(TaskProgress, ArgumentIsRequired) {
  ApiMachine m(manifest());
  EXPECT_EQ(m.error_of("tarvell.task.progress()"),
            "bad argument #1: error converting Lua nil to f32 (expected number or string coercible to number)");
  EXPECT_EQ(m.error_of("tarvell.task.progress('half')"),
            "bad argument #1: error converting Lua string to f32 (expected number or string coercible to number)");
  EXPECT_TRUE(m.alerts().empty());
}

TEST(TaskAlerts, NobodyListeningIsFine) {
  auto machine = LuaMachine::create();
  ASSERT_TRUE(machine);
  testing::Cells cells;
  domain::AlertSender alerts(domain::kAlertCapacity);  // no receiver at all
  ASSERT_TRUE(bindings::install(machine->state(), manifest(), HostEnv(), alerts, cells.context()));
  auto ran = protected_call(machine->state(), [](lua_State* L) {
    auto done = run_text(L, "tarvell.task.start() tarvell.task.progress(0.5) tarvell.task.done()", "t");
    // run_text returns a script error as a value; throwing it turns it into a failed `ran`, which
    // the check below then sees.
    if (!done) throw std::runtime_error(done.error());
  });
  EXPECT_TRUE(ran) << ran.error();
}

TEST(Clock, NowHasAFraction) {
  ApiMachine m(manifest());
  double now = std::stod(m.eval("return string.format('%.6f', tarvell.now())"));
  // Five seconds of slack cover the time between the two readings, and the lower bound below rules
  // out a clock that does not count from 1970.
  EXPECT_NEAR(now, task_api::now_seconds(), 5.0);
  EXPECT_GT(now, 1.7e9);
}

TEST(Clock, DateFormats) {
  ApiMachine m(manifest());
  EXPECT_TRUE(std::regex_match(m.eval("return tarvell.date()"), std::regex(R"(\d\d:\d\d:\d\d)")));
  EXPECT_TRUE(std::regex_match(m.eval("return tarvell.date('%Y-%m-%d')"), std::regex(R"(\d{4}-\d\d-\d\d)")));
  // Sixty-three years of four digits make 252 bytes, which fit in the 256-byte buffer with their
  // closing zero; 64 would need 257.
  EXPECT_EQ(m.eval("return tarvell.date(string.rep('%Y', 63))").size(), 252u);
  EXPECT_EQ(m.eval("return tarvell.date(string.rep('%Y', 64))"), "");  // 256 bytes do not fit
  EXPECT_EQ(m.eval("return tarvell.date('a\\0b')"), "");
  EXPECT_EQ(m.error_of("tarvell.date({})"),
            "bad argument #1: error converting Lua table to string (expected string or number)");
}

}  // namespace
}  // namespace tarvell::plugins
