// Millisecond counts from the files that carry them (a plugin manifest,
// theme.toml, the table a theme.lua returns) on their way to the clocks that
// wait for them: the largest counts saturate instead of overflowing, and the
// launcher's timers armed from them wait as long as asked, or never.
// keys.toml and config.toml carry no durations.
#include "base/duration.h"
#include "plugins/deadline.h"
#include "plugins/manifest.h"
#include "ui/theme.h"
#include "ui/views/query_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace tarvell::ui::views {
namespace {

using std::chrono::milliseconds;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

struct Case {
  std::uint64_t ms;
  milliseconds want;  // the interval the clock is given
  bool never;
};

std::vector<Case> cases() {
  return {
      {0, milliseconds(0), false},
      {1, milliseconds(1), false},
      {std::uint64_t{1} << 53, base::kLongestInterval, true},
      {kI64Max, base::kLongestInterval, true},
      {kU64Max, base::kLongestInterval, true},
  };
}

TEST(DurationsFromFiles, EveryCountSaturatesOnItsWayToTheClock) {
  const auto now = std::chrono::steady_clock::now();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.ms);
    const std::string n = std::to_string(c.ms);
    // TOML integers are signed 64-bit: a larger count is the reader's error.
    const bool toml_holds = c.ms <= kI64Max;

    const auto d = base::duration_from_ms(c.ms);
    EXPECT_EQ(d, c.want);
    EXPECT_EQ(base::is_never(d), c.never);
    const gui::Duration as_ns = d;  // what the UI executor's timers take
    EXPECT_GE(as_ns.count(), 0);

    // A plugin manifest: the refresh interval, and the deadlines (clamped
    // to their ceilings first, then converted).
    {
      auto m = plugins::PluginManifest::parse(
          "name = \"demo\"\nversion = \"1.0\"\ntrigger = { type = \"always\" }\nrefresh_ms = " + n +
              "\ntimeout_ms = " + n + "\ntask_timeout_ms = " + n + "\n",
          "/nonexistent/demo");
      ASSERT_EQ(m.has_value(), toml_holds);
      if (m) {
        ASSERT_TRUE(m->refresh_ms);
        EXPECT_EQ(base::duration_from_ms(*m->refresh_ms), c.want);
        EXPECT_LE(m->timeout_ms, 5000u);
        EXPECT_LE(m->task_timeout_ms, 600000u);
        EXPECT_GE(plugins::worker::after_ms(m->timeout_ms), now);
      }
      // The deadline of any count lies ahead, and never wraps to the past.
      EXPECT_GE(plugins::worker::after_ms(c.ms), now);
    }

    // theme.toml and a theme.lua's table: the row-hint hold and the caret.
    auto check_theme = [&](const Theme& t) {
      EXPECT_EQ(base::duration_from_ms(t.row_hint_hold_ms), c.want);
      const CaretTiming timing = CaretTiming::of(t);
      for (std::uint64_t elapsed : {std::uint64_t{0}, std::uint64_t{10'000}, kU64Max}) {
        SCOPED_TRACE(elapsed);
        const auto wait = base::duration_from_ms(timing.wait_ms(elapsed));
        EXPECT_GT(wait.count(), 0);
        const float phase = timing.phase(elapsed, true);
        EXPECT_GE(phase, 0.f);
        EXPECT_LE(phase, 1.f);
      }
      // A timeout too long to add to does not rest the caret at once.
      if (c.ms > 10'000) {
        EXPECT_FALSE(timing.resting(10'000));
      }
    };
    const std::string layout =
        "[layout]\nrow_hint_hold_ms = " + n + "\ncaret_blink_ms = " + n + "\ncaret_blink_timeout_ms = " + n + "\n";
    Theme from_toml = Theme::dark();
    auto read = Theme::apply_toml_str(from_toml, layout);
    ASSERT_EQ(read.has_value(), toml_holds);
    if (read) check_theme(from_toml);
    Theme from_lua = Theme::dark();
    JsonValue table = {{"layout", {{"row_hint_hold_ms", c.ms}, {"caret_blink_ms", c.ms}, {"caret_blink_timeout_ms", c.ms}}}};
    ASSERT_TRUE(Theme::apply_value(from_lua, table));
    check_theme(from_lua);
  }
}

}  // namespace
}  // namespace tarvell::ui::views
