#pragma once
// Adding font files to the text system, and family substitutions, so that a
// theme naming a family we do not ship gets a stand-in.
#include <QByteArray>

#include <expected>
#include <span>
#include <string>

namespace tarvell::gui {

struct FontData {
  std::string name;  // for the error text
  QByteArray bytes;
};

// Adds every font in one call; on failure the error names each font that
// could not be added (the others stay added).
std::expected<void, std::string> add_fonts(std::span<const FontData> fonts);
// Text asking for `family` uses `substitute`.
void add_family_substitution(const std::string& family, const std::string& substitute);

// Reads the system's font configuration and font list on a thread of its
// own, which ends when it has. The text system otherwise reads them when the
// first fonts are added, in the way of the first frame; started beside the
// making of the Qt application, they are ready by then. Touches no Qt.
void warm_font_config();

}  // namespace tarvell::gui
