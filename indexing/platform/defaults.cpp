#include "indexing/platform/defaults.h"

#include <cstdlib>

#include "base/desktop_entry.h"
#include "base/text.h"

namespace tarvell::indexing::platform {

std::vector<std::string> default_index_paths() { return {"~/Documents", "~/Desktop"}; }

std::vector<std::filesystem::path> default_app_roots() {
  const char* home = std::getenv("HOME");
  std::string h = (home != nullptr && text::is_valid_utf8(home)) ? std::string(home) : std::string();
  std::vector<std::filesystem::path> roots = {"/Applications", "/System/Applications",
                                              "/System/Library/CoreServices/Applications", h + "/Applications"};
  // On a Linux desktop the applications are desktop entries in the XDG folders.
  for (auto& dir : desktop::application_dirs()) roots.push_back(std::move(dir));
  return roots;
}

}  // namespace tarvell::indexing::platform
