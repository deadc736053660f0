#include "indexing/platform/defaults.h"

#include "base/desktop_entry.h"

namespace tarvell::indexing::platform {

std::vector<std::string> default_index_paths() { return {"~/Documents", "~/Desktop"}; }

// On Linux the applications are desktop entries in the XDG folders; the
// macOS folders cannot exist here, so none of them is scanned or watched.
std::vector<std::filesystem::path> default_app_roots() { return desktop::application_dirs(); }

}  // namespace tarvell::indexing::platform
