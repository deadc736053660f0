#pragma once
// The lister the file indexer plugs into the walk: bulk listing with a plain
// fallback, and the rule for package directories.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "indexing/platform/walk.h"

namespace tarvell::indexing::platform::macos_files {

inline constexpr std::array<std::string_view, 20> kPackageSuffixes = {
    ".app",      ".framework",  ".photoslibrary", ".fcpbundle", ".rtfd",      ".pages",        ".key",
    ".numbers",  ".xcodeproj",  ".xcworkspace",   ".playground", ".bundle",   ".plugin",       ".kext",
    ".band",     ".logicx",     ".imovielibrary", ".tvlibrary", ".musiclibrary", ".aplibrary"};

domain::FilePaths scan(const std::vector<std::filesystem::path>& roots, unsigned max_depth,
                       const std::vector<std::string>& extensions,
                       const std::vector<std::string>& ignore_dirs);

std::vector<walk::Entry> list_dir(const std::filesystem::path& dir, const std::vector<std::string>& extensions);

}  // namespace tarvell::indexing::platform::macos_files
