#pragma once
// window-state.toml: where the user left the launcher window. Read once at
// start-up; rewritten by the save_origin callback from the UI thread.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace tarvell::shell::window_state {

using Origin = std::pair<double, double>;

// Nothing when the file is missing, unreadable, not UTF-8, not TOML, lacks
// x or y, holds a non-number, or a value that is not finite or lies beyond
// 100000 in magnitude. Logs nothing.
std::optional<Origin> read_saved_origin(const std::filesystem::path& path);

// "x = 120.0\ny = 640.5\n": plain decimals with one digit after the point.
std::string format_origin(double x, double y);

// Rewrites the file; a failure is warned about ("could not save window
// position") and leaves the old file.
void save_origin(const std::filesystem::path& path, double x, double y);

}  // namespace tarvell::shell::window_state
