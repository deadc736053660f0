/*
 * Feeds font data and family substitutes into Qt's process-wide font tables, and separately fills
 * fontconfig's own cache from a background thread.
 */
#include "gui/fonts.h"

#include <QFont>
#include <QFontDatabase>
#include <fontconfig/fontconfig.h>
#include <pthread.h>

#include <thread>

namespace tarvell::gui {

// An empty list is an error, not a success with nothing done. Qt returns a negative id for data it
// cannot use; the loop goes on after one, so two failures read "A, B".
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

void warm_font_config() {
  std::thread([] {
    // Linux allows thread names of at most 15 characters.
    pthread_setname_np(pthread_self(), "tv-font-warm");
    // fontconfig keeps what it read for the process; Qt's font database
    // then finds the configuration loaded and the font list cached.
    if (FcInit() != FcTrue) return;
    FcPattern* all = FcPatternCreate();
    FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, FC_STYLE, FC_FILE, nullptr);
    if (all && fields) {
      // The list is freed at once, since only the side effect of reading it is wanted.
      if (FcFontSet* fonts = FcFontList(nullptr, all, fields)) FcFontSetDestroy(fonts);
    }
    if (fields) FcObjectSetDestroy(fields);
    if (all) FcPatternDestroy(all);
  }).detach();
}

}  // namespace tarvell::gui
