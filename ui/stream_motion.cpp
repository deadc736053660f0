/*
 * Each advance moves a reveal position towards the target, turns chunks whose fade is over into
 * the settled prefix and records newly shown bytes as a chunk. ramp then reads that state and
 * turns chunk ages into weights without changing anything. Both take the time from the caller, and
 * ramp belongs after the advance of the same frame.
 */
#include "ui/stream_motion.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace tarvell::ui {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

constexpr gui::Instant kFade = milliseconds(250);

}  // namespace

float RevealRamp::weight_at(std::size_t offset) const {
  // The strict comparison passes over empty segments, such as pair 0 while nothing has settled.
  for (const auto& p : pairs)
    if (p.breakpoint > offset) return p.weight;
  return tail;
}

Reveal::Reveal(std::size_t start, gui::Instant now)
    : last_tick_(now), revealed_(sat_mul(start, kScale)), settled_(start) {}

void Reveal::advance(std::size_t floor, std::size_t target, gui::Instant now) {
  std::uint64_t elapsed_us = 0;
  // Time spent caught up does not count, so text that arrives after a pause starts from this tick
  // instead of jumping ahead.
  if (!caught_up_at_ && now > last_tick_)
    elapsed_us = static_cast<std::uint64_t>(
        duration_cast<microseconds>(std::min<gui::Instant>(now - last_tick_, milliseconds(100))).count());
  last_tick_ = now;

  const std::uint64_t Target = sat_mul(target, kScale);
  if (revealed_ > Target) {
    // The text got shorter: nothing may lie past its end.
    settled_ = std::min(settled_, target);
    for (std::size_t i = 0; i < count_; ++i) {
      auto& c = chunks_[(head_ + i) % kMaxChunks];
      c.end = std::min(c.end, target);
    }
  }
  // Capping the floor at the target keeps lo within the upper bound, as std::clamp requires.
  const std::uint64_t lo = sat_mul(std::min(floor, target), kScale);
  const std::uint64_t start = std::clamp(revealed_, lo, Target);
  // The backlog goes in a quarter of a second, never slower than 90 bytes/s.
  const std::uint64_t speed = std::max<std::uint64_t>(90, (Target - start) / 250'000);
  revealed_ = std::min(sat_add(start, sat_mul(speed, elapsed_us)), Target);

  while (count_ > 0 && chunks_[head_].at <= now && now - chunks_[head_].at >= kFade) {
    settled_ = chunks_[head_].end;
    pop_oldest();
  }

  const std::size_t shown = static_cast<std::size_t>(revealed_ / kScale);
  const std::size_t last_end = count_ > 0 ? newest().end : settled_;
  if (shown > last_end) {
    if (count_ == kMaxChunks) {
      // With all slots taken, the newest chunk grows but keeps its time, so the added bytes join
      // its fade partway.
      newest().end = shown;
    } else {
      chunks_[(head_ + count_) % kMaxChunks] = Chunk{shown, now};
      ++count_;
    }
  }

  if (revealed_ < Target)
    caught_up_at_.reset();
  else if (!caught_up_at_)
    caught_up_at_ = now;
}

RevealRamp Reveal::ramp(std::size_t target, gui::Instant now, float tail) const {
  RevealRamp r;
  r.pairs[0] = {settled_, 1.0f};
  for (std::size_t k = 1; k < r.pairs.size(); ++k) r.pairs[k] = {target, 0.0f};
  for (std::size_t i = 0; i < count_; ++i) {
    const Chunk& c = chunk(i);
    float age = c.at > now ? 0.f : std::chrono::duration<float>(now - c.at).count();
    float o = std::min(4.f * age, 1.f);
    r.pairs[i + 1] = {c.end, o * (2.f - o)};
  }
  r.tail = tail;
  return r;
}

}  // namespace tarvell::ui
