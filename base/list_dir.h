#pragma once
// Folder listings of folders that others control (plugin roots, indexed
// trees). Unlike std::filesystem::directory_iterator, which ends at the first
// entry the system fails to deliver, the listing skips that entry (logged at
// debug) and goes on with the rest.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tarvell {

struct DirEntry {
  std::string name;  // the name's bytes as the system gave them
  // The entry's own type, links not followed; `none` when it cannot be read.
  std::filesystem::file_type type = std::filesystem::file_type::none;
};

// Consecutive failed reads after which a folder counts as unreadable from
// there on: a failure the system repeats would otherwise never end the loop.
inline constexpr int kListDirFailureLimit = 8;

// The entries of `dir` but "." and "..", in the order the system delivers
// them; the error when the folder cannot be opened. Safe on any thread.
std::expected<std::vector<DirEntry>, std::error_code> list_dir(const std::filesystem::path& dir);

}  // namespace tarvell
