/*
 * Drives Reveal with made-up instants counted from a fixed start, so pace and fades come out as
 * exact numbers without any waiting. The first tests follow the position through backlog, pause
 * and floor. The later ones fill the chunk ring, retire and shrink it, push the arithmetic to its
 * ceiling and check the weights that ramp derives.
 */
#include "ui/stream_motion.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarvell::ui {
namespace {

using namespace std::chrono_literals;
const gui::Instant t0 = 1000s;

TEST(RevealTest, AdvanceShowsTheBacklogAtACatchingUpPace) {
  struct Case {
    const char* name;
    std::size_t target;
    gui::Instant after;
    std::size_t shown;
  };
  const Case cases[] = {
      {"1,000 bytes at once: 4,000 bytes/s, 64 bytes after 16 ms", 1000, 16ms, 64},
      {"a long pause moves at most 100 ms worth", 1000, 10s, 400},
      {"a backlog of 10 bytes moves at the minimum 90 bytes/s", 10, 100ms, 9},
      {"a clock that went back moves nothing", 1000, -5ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reveal r(0, t0);
    r.advance(0, c.target, t0 + c.after);
    EXPECT_EQ(r.shown(), c.shown);
    EXPECT_FALSE(r.caught_up_at());
  }
}

TEST(RevealTest, CaughtUpTheNextAdvanceOnlyRestartsTheClock) {
  Reveal r(0, t0);
  // At the minimum of 90 bytes/s the first 100 ms show 9 of the 10 bytes; the next advance reaches
  // the target and stops there.
  r.advance(0, 10, t0 + 100ms);
  EXPECT_FALSE(r.caught_up_at());
  r.advance(0, 10, t0 + 200ms);
  EXPECT_EQ(r.shown(), 10u);
  ASSERT_TRUE(r.caught_up_at());
  EXPECT_EQ(*r.caught_up_at(), t0 + 200ms);

  r.advance(0, 20, t0 + 300ms);  // new text arrived
  EXPECT_EQ(r.shown(), 10u);
  EXPECT_FALSE(r.caught_up_at());
  EXPECT_EQ(r.last_tick(), t0 + 300ms);

  r.advance(0, 20, t0 + 400ms);
  EXPECT_EQ(r.shown(), 19u);  // 90 bytes/s for 100 ms
}

TEST(RevealTest, TheFloorIsShownAtOnce) {
  Reveal r(0, t0);
  // No time has passed, so the floor alone moves the position; the jump still becomes a chunk and
  // fades in.
  r.advance(500, 1000, t0);
  EXPECT_EQ(r.shown(), 500u);
  EXPECT_EQ(r.chunk_count(), 1u);
}

TEST(RevealTest, ANinthStretchWithin250MsExtendsTheNewestChunk) {
  Reveal r(0, t0);
  // Eight ticks fill the eight slots. At 90 ms the oldest chunk is only 80 ms old, so none can
  // retire to make room.
  for (int i = 1; i <= 8; ++i) r.advance(0, 1000, t0 + i * 10ms);
  ASSERT_EQ(r.chunk_count(), 8u);
  const auto newest = r.chunk(7);
  r.advance(0, 1000, t0 + 90ms);
  EXPECT_EQ(r.chunk_count(), 8u);
  EXPECT_EQ(r.chunk(7).at, newest.at);
  EXPECT_GT(r.chunk(7).end, newest.end);
  EXPECT_EQ(r.chunk(7).end, r.shown());
}

TEST(RevealTest, ChunksRetireToSettledOnce250MsOld) {
  Reveal r(0, t0);
  r.advance(0, 1000, t0 + 16ms);
  ASSERT_EQ(r.chunk_count(), 1u);
  // This advance adds a second chunk, and the next adds a third just as the first retires, which
  // leaves two.
  r.advance(0, 1000, t0 + 16ms + 249ms);
  EXPECT_EQ(r.settled(), 0u);
  r.advance(0, 1000, t0 + 16ms + 250ms);
  EXPECT_EQ(r.settled(), 64u);
  EXPECT_EQ(r.chunk_count(), 2u);  // the two later stretches still fade
}

TEST(RevealTest, AShrinkingTargetPullsEverythingBack) {
  Reveal r(0, t0);
  for (int i = 1; i <= 4; ++i) r.advance(0, 1000, t0 + i * 30ms);
  r.advance(0, 1000, t0 + 400ms);  // the first chunks settle
  // At 400 ms all four early chunks are at least 280 ms old and have retired, so the settled
  // prefix and the one chunk left both end beyond the new target of 100.
  ASSERT_GT(r.settled(), 100u);
  ASSERT_GT(r.chunk_count(), 0u);
  r.advance(0, 100, t0 + 410ms);
  EXPECT_EQ(r.revealed(), 100u * Reveal::kScale);
  EXPECT_LE(r.settled(), 100u);
  for (std::size_t i = 0; i < r.chunk_count(); ++i) EXPECT_LE(r.chunk(i).end, 100u);
}

TEST(RevealTest, SaturatesInsteadOfOverflowing) {
  // Half the range times kScale already exceeds 64 bits, so the position starts at the ceiling and
  // the target saturates to the same value.
  Reveal r(SIZE_MAX / 2, t0);
  r.advance(0, SIZE_MAX, t0 + 50ms);
  EXPECT_EQ(r.revealed(), UINT64_MAX);
}

TEST(RevealTest, RampWeightsFadeEachChunkInOver250Ms) {
  Reveal r(0, t0);
  r.advance(0, 1000, t0 + 16ms);  // one chunk (64, t0 + 16 ms)
  struct Case {
    const char* name;
    gui::Instant now;
    float weight;
  };
  // At 125 ms, o = 4 * 0.125 = 0.5, and the weight is 0.5 * (2 - 0.5) = 0.75.
  const Case cases[] = {
      {"125 ms old: o = 0.5", t0 + 16ms + 125ms, 0.75f},
      {"250 ms old: opaque", t0 + 16ms + 250ms, 1.0f},
      {"a chunk after now", t0, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RevealRamp ramp = r.ramp(1000, c.now, 0.25f);
    EXPECT_EQ(ramp.pairs[0], (RevealRamp::Pair{0, 1.0f}));
    EXPECT_EQ(ramp.pairs[1].breakpoint, 64u);
    EXPECT_FLOAT_EQ(ramp.pairs[1].weight, c.weight);
    for (std::size_t k = 2; k < 10; ++k) EXPECT_EQ(ramp.pairs[k], (RevealRamp::Pair{1000, 0.0f}));
    EXPECT_EQ(ramp.tail, 0.25f);
  }
  RevealRamp ramp = r.ramp(1000, t0 + 16ms + 125ms, 0.25f);
  EXPECT_FLOAT_EQ(ramp.weight_at(10), 0.75f);  // the first segment ends at settled = 0
  EXPECT_EQ(ramp.weight_at(100), 0.0f);        // laid out, not yet shown
  EXPECT_EQ(ramp.weight_at(1000), 0.25f);      // past the target: the tail
}

}  // namespace
}  // namespace tarvell::ui
