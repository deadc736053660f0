#pragma once
// Installed applications described by freedesktop desktop entries: on a
// Linux desktop these stand where bundles stand (desktop_entries_linux.cpp).
#include <vector>

#include "domain/records.h"
#include "indexing/platform/macos.h"

namespace tarvell::indexing::platform {

// Appends one record per application entry under `settings.roots`, first
// folder winning for each desktop-file id: the entry file as path, the
// localised Name, the id without ".desktop" as bundle id, no version. With an
// icon cache, the entry's icon is drawn into "<AppId>.png" there once.
void scan_desktop_entries(const ScannerSettings& settings, std::vector<domain::Application>& out);

}  // namespace tarvell::indexing::platform
