#include "plugins/deadline.h"

#include "base/text.h"

#include <fmt/format.h>

namespace tarvell::plugins::worker {

DeadlineGuard arm_deadline(const DeadlineCell& cell, std::chrono::steady_clock::time_point started,
                           std::chrono::steady_clock::time_point instant) {
  cell->store(millis_since(started, instant), std::memory_order_relaxed);
  return DeadlineGuard(cell);
}

std::chrono::steady_clock::time_point after(std::chrono::steady_clock::duration allowed) {
  auto now = std::chrono::steady_clock::now();
  if (allowed > std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
  return now + allowed;
}

std::string truncate(std::string_view text, std::size_t limit) {
  std::string valid = text::is_valid_utf8(text) ? std::string(text) : text::from_utf8_lossy(text);
  std::size_t count = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) == 0x80) continue;
    if (count == limit) {
      std::string out = valid.substr(0, i);
      out += "\u2026";
      return out;
    }
    ++count;
  }
  return valid;
}

namespace {
constexpr std::string_view kEllipsis = "\u2026";

std::string cut_with(std::string_view text, std::size_t max_bytes, std::string_view tail) {
  std::string out(cut_at_char(text, max_bytes > tail.size() ? max_bytes - tail.size() : 0));
  out.append(tail);
  return out;
}
}  // namespace

std::string_view cut_at_char(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string loggable_error(std::string_view error) {
  if (error.size() <= kMaxLoggedError) return std::string(error);
  return cut_with(error, kMaxLoggedError, fmt::format("{} ({} bytes)", kEllipsis, error.size()));
}

std::string alert_text(std::string_view text) {
  if (text.size() <= kMaxAlertText) return std::string(text);
  return cut_with(text, kMaxAlertText, kEllipsis);
}

}  // namespace tarvell::plugins::worker
