/*
 * Computes steady-clock deadlines, publishes them through a cell that the returned guard resets,
 * and shortens texts by characters or by bytes.
 */
#include "plugins/deadline.h"

#include "base/text.h"

namespace tarvell::plugins::worker {

DeadlineGuard arm_deadline(const DeadlineCell& cell, std::chrono::steady_clock::time_point started,
                           std::chrono::steady_clock::time_point instant) {
  cell->store(millis_since(started, instant), std::memory_order_relaxed);
  return DeadlineGuard(cell);
}

std::chrono::steady_clock::time_point after(std::chrono::steady_clock::duration allowed) {
  auto now = std::chrono::steady_clock::now();
  // Compares against the room left before max, because adding first could overflow the signed
  // count.
  if (allowed > std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
  return now + allowed;
}

std::string truncate(std::string_view text, std::size_t limit) {
  std::string valid = text::is_valid_utf8(text) ? std::string(text) : text::from_utf8_lossy(text);
  std::size_t count = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) == 0x80) continue;
    // Continuation bytes were skipped, so i starts a character here; with limit 3, "abc" stays
    // whole and "abcd" becomes "abc…".
    if (count == limit) {
      std::string out = valid.substr(0, i);
      out += "\u2026";
      return out;
    }
    ++count;
  }
  return valid;
}

std::string alert_text(std::string_view text) {
  if (text.size() <= kMaxAlertText) return std::string(text);
  constexpr std::string_view kEllipsis = "\u2026";
  // The ellipsis takes 3 bytes in UTF-8, leaving at most 1021 for the text.
  std::string out(cut_at_char(text, kMaxAlertText - kEllipsis.size()));
  out.append(kEllipsis);
  return out;
}

}  // namespace tarvell::plugins::worker
