/*
 * Exposes the plugin texts compiled in from the generated header as the two constants that
 * builtin.h declares. Nothing is copied: the rows and the SDK view point straight into the
 * embedded arrays, which last as long as the program.
 */
#include "plugins/builtin.h"

#include "plugins/builtin_files.h"  // generated from plugins/builtin/

#include <array>

namespace tarvell::plugins {
namespace {

// The last array element is taken to be a terminator and left out: "abc" binds as char[4] and
// gives a view of length 3. An array without a terminator would lose its last real character.
template <std::size_t N>
constexpr std::string_view text(const char (&bytes)[N]) {
  return {bytes, N - 1};
}

constexpr std::array kRows{
    BuiltinPlugin{"calculator", text(embedded::calculator_manifest), text(embedded::calculator_script)},
    BuiltinPlugin{"clock", text(embedded::clock_manifest), text(embedded::clock_script)},
    BuiltinPlugin{"showcase", text(embedded::showcase_manifest), text(embedded::showcase_script)},
    BuiltinPlugin{"settings", text(embedded::settings_manifest), text(embedded::settings_script)},
    BuiltinPlugin{"convert", text(embedded::convert_manifest), text(embedded::convert_script)},
    BuiltinPlugin{"currency", text(embedded::currency_manifest), text(embedded::currency_script)},
    BuiltinPlugin{"color", text(embedded::color_manifest), text(embedded::color_script)},
    BuiltinPlugin{"keys", text(embedded::keys_manifest), text(embedded::keys_script)},
    BuiltinPlugin{"chrome", text(embedded::chrome_manifest), text(embedded::chrome_script)},
    BuiltinPlugin{"theme", text(embedded::theme_manifest), text(embedded::theme_script)},
    BuiltinPlugin{"prefs", text(embedded::prefs_manifest), text(embedded::prefs_script)},
    BuiltinPlugin{"pin", text(embedded::pin_manifest), text(embedded::pin_script)},
};

}  // namespace

// Views kRows, so its row order is the order that readers of the table see.
const std::span<const BuiltinPlugin> BUILTIN_PLUGINS{kRows};
const std::string_view SDK_SOURCE = text(embedded::sdk_lua);

}  // namespace tarvell::plugins
