#include "indexing/platform/defaults.h"

#include <cstdlib>

#include "base/text.h"

namespace tarvell::indexing::platform {

std::vector<std::string> default_index_paths() { return {"~/Documents", "~/Desktop"}; }

std::vector<std::filesystem::path> default_app_roots() {
  const char* home = std::getenv("HOME");
  std::string h = (home != nullptr && text::is_valid_utf8(home)) ? std::string(home) : std::string();
  return {"/Applications", "/System/Applications", "/System/Library/CoreServices/Applications",
          h + "/Applications"};
}

}  // namespace tarvell::indexing::platform
