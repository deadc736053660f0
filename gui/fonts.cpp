#include "gui/fonts.h"

#include <QFont>
#include <QFontDatabase>

namespace tarvell::gui {

std::expected<void, std::string> add_fonts(std::span<const FontData> fonts) {
  std::string failed;
  if (fonts.empty()) return std::unexpected(std::string("no fonts were embedded"));
  for (const auto& f : fonts) {
    if (QFontDatabase::addApplicationFontFromData(f.bytes) >= 0) continue;
    if (!failed.empty()) failed += ", ";
    failed += f.name;
  }
  if (!failed.empty()) return std::unexpected("could not add the font(s): " + failed);
  return {};
}

void add_family_substitution(const std::string& family, const std::string& substitute) {
  QFont::insertSubstitution(QString::fromStdString(family), QString::fromStdString(substitute));
}

}  // namespace tarvell::gui
