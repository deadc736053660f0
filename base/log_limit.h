#pragma once
// Bounds on what a caller can make the log write. No event grows past a
// small fixed size whatever a caller passes: write() cuts the message and
// every field value (see `capped`) before it records or writes them. And
// lines that a plugin's own calls or answers cause go through a Limiter, so
// a plugin cannot flood the log by failing on purpose.
#include "base/log.h"

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace tarvell::log {

// The most a message or a field value takes in a line, escapes included.
inline constexpr std::size_t kMaxValueBytes = 4096;

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// split a UTF-8 character.
std::string_view cut_at_char(std::string_view text, std::size_t max_bytes);
// `text` as the log keeps it: unchanged when it is written in at most
// `max_bytes` bytes with its escapes; otherwise cut at a character and ended
// with "… (N bytes)" naming its full length, the whole written in at most
// `max_bytes` bytes.
std::string capped(std::string_view text, std::size_t max_bytes = kMaxValueBytes);

// Lines that a plugin's own calls or answers cause (a failed parse, rows
// dropped in conversion, a refused launch or URL): a plugin doing that on
// every keystroke, or in a loop, must not flood the log. At most one line
// per plugin and kind (`what`, the call site's fixed text) is written in
// each window; the first line of that kind after a window in which some
// were left out comes after one "log lines left out" line that counts them.
// Pending counts of ended windows are also written by the next limited line
// of any kind. A Capture still records the lines left out, as it records
// lines the filter leaves out. Thread-safe.
class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Limiter(Clock::duration window);
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  void write(Level level, std::string_view target, std::string_view plugin, std::string_view what,
             std::string_view message, std::initializer_list<Field> fields = {}, Clock::time_point now = Clock::now());

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide limiter of plugin-caused lines: one line per plugin and
// kind in 10 s.
inline constexpr std::chrono::seconds kPluginLineWindow{10};
Limiter& plugin_lines();

// A warning a plugin's call caused, through plugin_lines(); `what` defaults
// to the message, for call sites whose message is a fixed text.
void plugin_warn(std::string_view plugin, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}, std::string_view what = {});

}  // namespace tarvell::log
