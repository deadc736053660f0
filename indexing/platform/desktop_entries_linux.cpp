#include "indexing/platform/desktop_entries.h"

#include <sys/stat.h>

#include "base/desktop_entry.h"
#include "base/drop_notice.h"
#include "base/log.h"

namespace tarvell::indexing::platform {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tarvell_indexing::platform::desktop_entries";
constexpr int kIconSize = 128;
constexpr std::string_view kSuffix = ".desktop";

// The icon path of one entry: the cached PNG (drawn now when missing), or,
// without a cache, the image file the Icon value names.
std::optional<fs::path> entry_icon(const ScannerSettings& s, FileIconRenderer& icons, const desktop::DesktopEntry& e) {
  const std::string icon = e.value("Icon").value_or("");
  if (icon.empty()) return std::nullopt;
  // Names that could climb out of the theme folders are no icon at all.
  if (icon.front() != '/' && (icon.find('/') != std::string::npos || icon.find("..") != std::string::npos))
    return std::nullopt;
  if (!s.icon_cache) return icons.locate_icon(icon, kIconSize);
  const fs::path target = *s.icon_cache / (domain::AppId::from_path(e.path).to_string() + ".png");
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) return target;
  auto file = icons.locate_icon(icon, kIconSize);
  if (!file) return std::nullopt;
  auto png = icons.render_file_png(*file, kIconSize);
  if (!png || png->empty() || !write_icon_file(target, *png)) return std::nullopt;
  return target;
}

}  // namespace

void scan_desktop_entries(const ScannerSettings& s, std::vector<domain::Application>& out) {
  std::shared_ptr<FileIconRenderer> icons = s.icon_renderer ? s.icon_renderer : make_desktop_icon_renderer();
  const std::vector<std::string> desktops = desktop::current_desktops();
  desktop::for_each_application(
      s.roots,
      [&](const desktop::DesktopEntry& e) {
        forget_drop(e.path);
        if (auto why = desktop::menu_exclusion(e, desktops)) {
          log::debug(kTarget, "skipping desktop entry", {{"path", e.path.string()}, {"reason", *why}});
          return true;
        }
        std::string id = e.id.substr(0, e.id.size() - kSuffix.size());
        out.push_back(domain::Application::create(e.path, e.name(), std::move(id), entry_icon(s, *icons, e),
                                                  std::nullopt));
        return true;
      },
      desktop::messages_locale_name(),
      [](const fs::path& path, const std::string& error) {
        log::debug(kTarget, "skipping desktop entry", {{"path", path.string()}, {"error", error}});
        // And told once while it stays so; the reader's text leads with the path.
        std::string_view reason = error;
        if (const std::string lead = path.string() + ": "; reason.starts_with(lead)) reason.remove_prefix(lead.size());
        tell_drop(kTarget, "desktop entry could not be read", path, reason);
      });
}

}  // namespace tarvell::indexing::platform
