#pragma once
// Default folders of the file index and of the application scanner.
#include <filesystem>
#include <string>
#include <vector>

namespace tarvell::indexing::platform {

// "~/Documents" and "~/Desktop"; the shell expands the "~".
std::vector<std::string> default_index_paths();

// "/Applications", "/System/Applications",
// "/System/Library/CoreServices/Applications" and "$HOME/Applications", then
// the XDG application folders in precedence order.
std::vector<std::filesystem::path> default_app_roots();

}  // namespace tarvell::indexing::platform
