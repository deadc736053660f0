#pragma once
// The log file beside standard output: the same lines as base/log.h writes,
// never coloured, in a file of the user's alone that is cut at a size with
// one older file kept. Any thread may log while it is open.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvell::log {

// Cut when the next line would take the file past this size.
inline constexpr std::uint64_t kLogFileCap = 5 * 1024 * 1024;

// $XDG_STATE_HOME/tarvell/tarvell.log when XDG_STATE_HOME is absolute, else
// $HOME/.local/state/tarvell/tarvell.log; none when neither is usable.
std::optional<std::filesystem::path> default_log_file(const char* xdg_state_home, const char* home);

// From now on every line also goes to `path` (its missing folders made 0700,
// the file opened for appending, close-on-exec, and kept at mode 0600). A
// line that would take the file past `cap` bytes first moves it to
// "<path>.1", replacing an older one, and begins a new file. The error is
// the system's text; standard output goes on either way, and a file that
// fails later is given up with one line on standard error.
std::expected<void, std::string> log_to_file(const std::filesystem::path& path, std::uint64_t cap = kLogFileCap);
// Closes the log file, if one is open.
void stop_log_file();

namespace detail {
// One whole line, with its line break, for the open file (the logger's own call).
void to_file(std::string_view line);
}  // namespace detail

}  // namespace tarvell::log
