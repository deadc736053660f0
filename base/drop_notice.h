#pragma once
// A file from outside that is skipped is told once: one warning naming the
// file and the reason the first time the file shows that problem, nothing
// while the same problem stays (reloads and rescans ask again and again), and
// a new warning when the problem changes or comes back after the file was read
// well in between. The memory is process-wide because the readers that ask
// (a rescan, a reload, a new registry) are rebuilt each time; it lives beside
// the logger, the one other process-wide piece. Thread-safe.
#include "base/read_file.h"

#include <filesystem>
#include <string_view>

namespace tarvell {

// Records the problem of `path`; true when it is new (the path was last
// recorded with another reason, or not since it read well). For callers that
// tell the problem their own way (the theme's problem list).
bool first_told(const std::filesystem::path& path, std::string_view reason);

// Logs `message` at warning level under `target` with the fields "path" and
// "reason", unless this path was last told with the same reason. True when it
// logged, so a caller that also raises an alert raises it once too.
bool tell_drop(std::string_view target, std::string_view message, const std::filesystem::path& path,
               std::string_view reason);
bool tell_drop(std::string_view target, std::string_view message, const ReadFileError& error);

// The file was read well: its next problem is told again.
void forget_drop(const std::filesystem::path& path);

}  // namespace tarvell
