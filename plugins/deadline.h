#pragma once
// Deadlines of calls into a plugin's Lua code, and the cut of error texts
// carried by alerts.
#include "base/duration.h"
#include "base/log_limit.h"
#include "plugins/lua_machine.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvell::plugins::worker {

// Puts the cell back to "no deadline" when released, on every way out.
class DeadlineGuard {
 public:
  explicit DeadlineGuard(DeadlineCell cell) : cell_(std::move(cell)) {}
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;
  DeadlineGuard(DeadlineGuard&& other) noexcept : cell_(std::move(other.cell_)) {}
  ~DeadlineGuard() {
    if (cell_) cell_->store(kNoDeadline, std::memory_order_relaxed);
  }

 private:
  DeadlineCell cell_;
};

// Stores the whole milliseconds from `started` to `instant` in the cell
// (0 before `started`, saturating).
[[nodiscard]] DeadlineGuard arm_deadline(const DeadlineCell& cell, std::chrono::steady_clock::time_point started,
                                         std::chrono::steady_clock::time_point instant);

// now + `allowed`, saturating instead of overflowing the clock.
std::chrono::steady_clock::time_point after(std::chrono::steady_clock::duration allowed);
inline std::chrono::steady_clock::time_point after_ms(std::uint64_t ms) { return after(base::duration_from_ms(ms)); }

// At most `limit` characters (Unicode scalar values); longer texts are cut
// and "…" appended.
std::string truncate(std::string_view text, std::size_t limit);

// Alert and task texts in the shared alert queue are capped here; log lines
// are capped by the log itself (base/log). Far above any real message or
// label, small enough that a plugin cannot grow the host's memory through
// them.
inline constexpr std::size_t kMaxAlertText = 1024;  // bytes

using log::cut_at_char;
// An alert or task text: one over kMaxAlertText bytes is cut at a character
// and ends in "…", the whole at most kMaxAlertText bytes.
std::string alert_text(std::string_view text);

}  // namespace tarvell::plugins::worker
