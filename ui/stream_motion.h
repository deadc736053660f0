#pragma once
// The progressive reveal of text that grows while it streams in (agent
// replies): how many bytes show at each frame, so that a burst arrives at a
// readable, catching-up pace, and a fade-in for the most recently shown bytes.
//
// UI thread only. A `Reveal` keeps a fixed room of 8 chunks and allocates
// nothing after it is made; `ramp` fills a fixed record.
#include "gui/executor.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarvell::ui {

// The fade weights of one frame: pair 0 is (settled, 1), pairs 1..8 the
// chunks (unused ones: (target, 0)), pair 9 always (target, 0). Segment k runs
// from breakpoint k-1 (0 for k = 0) up to breakpoint k; text past the last
// breakpoint takes `tail`.
struct RevealRamp {
  struct Pair {
    std::size_t breakpoint = 0;
    float weight = 0;
    bool operator==(const Pair&) const = default;
  };
  std::array<Pair, 10> pairs{};
  float tail = 0;

  // The weight of the first segment whose breakpoint lies after `offset`,
  // else the tail.
  float weight_at(std::size_t offset) const;
  bool operator==(const RevealRamp&) const = default;
};

class Reveal {
 public:
  static constexpr std::size_t kMaxChunks = 8;
  static constexpr std::uint64_t kScale = 1'000'000;  // millionths of a byte

  struct Chunk {
    std::size_t end = 0;
    gui::Instant at{};
    bool operator==(const Chunk&) const = default;
  };

  // Revealed and settled at `start` bytes.
  Reveal(std::size_t start, gui::Instant now);

  void advance(std::size_t floor, std::size_t target, gui::Instant now);
  RevealRamp ramp(std::size_t target, gui::Instant now, float tail) const;

  std::size_t chunk_count() const { return count_; }
  const Chunk& chunk(std::size_t i) const { return chunks_[(head_ + i) % kMaxChunks]; }
  gui::Instant last_tick() const { return last_tick_; }
  std::optional<gui::Instant> caught_up_at() const { return caught_up_at_; }
  std::uint64_t revealed() const { return revealed_; }
  std::size_t shown() const { return static_cast<std::size_t>(revealed_ / kScale); }
  std::size_t settled() const { return settled_; }

  // The owner's key of the text it last revealed (length and XXH3-64 of that
  // prefix), to tell a continuation from a new text.
  std::uint64_t source_len = 0;
  std::uint64_t source_hash = 0;

 private:
  Chunk& newest() { return chunks_[(head_ + count_ - 1) % kMaxChunks]; }
  void pop_oldest() {
    head_ = (head_ + 1) % kMaxChunks;
    --count_;
  }

  std::array<Chunk, kMaxChunks> chunks_{};
  std::size_t head_ = 0, count_ = 0;
  gui::Instant last_tick_{};
  std::optional<gui::Instant> caught_up_at_{};
  std::uint64_t revealed_ = 0;
  std::size_t settled_ = 0;
};

}  // namespace tarvell::ui
