#pragma once
// Default folders of the file index and of the application scanner.
#include <filesystem>
#include <string>
#include <vector>

namespace tarvell::indexing::platform {

// "~/Documents" and "~/Desktop"; the shell expands the "~".
std::vector<std::string> default_index_paths();

// The XDG application folders in precedence order: $XDG_DATA_HOME/applications
// (else ~/.local/share/applications), then applications/ in each folder of
// $XDG_DATA_DIRS (else /usr/local/share and /usr/share).
std::vector<std::filesystem::path> default_app_roots();

}  // namespace tarvell::indexing::platform
