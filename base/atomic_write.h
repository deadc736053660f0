#pragma once
// Files the system rewrites for the user: the new contents go to ".{name}.tmp"
// beside the file, are flushed to disk, and the temporary is renamed over the
// file, so a reader sees the old contents or the new, never a torn mix.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvell {

// The process-wide write lock. write_atomic holds it; hold it yourself
// around a read-modify-write of such a file (it is recursive).
std::recursive_mutex& write_lock();

// The error text is the system error's message. On failure the temporary is
// removed and the file is left as it was. An existing file's permission bits
// carry over to the new one. A file that is a symbolic link stays one: the
// write goes beside the link's target. A link planted at the temporary's name
// is never followed.
std::expected<void, std::string> write_atomic(const std::filesystem::path& file, std::string_view contents);

}  // namespace tarvell
