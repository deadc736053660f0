#pragma once
// The composed appearance of the launcher window, the two built-in themes,
// and the application of theme layers (theme.toml texts and theme.lua values)
// over a theme.
#include "domain/records.h"
#include "gui/geometry.h"
#include "ui/skin.h"

#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarvell::ui {

struct ThemeFile;

// Hue as a fraction of a full turn; saturation, lightness, alpha in 0..1.
// Equal only when all four components are identical bit for bit.
struct HslaColor {
  float h = 0, s = 0, l = 0, a = 1;
  HslaColor with_alpha(float alpha) const { return {h, s, l, alpha}; }
  gui::Rgba to_rgba() const { return gui::hsla_to_rgba({h, s, l, a}); }
  friend bool operator==(const HslaColor& x, const HslaColor& y) {
    return std::bit_cast<std::uint32_t>(x.h) == std::bit_cast<std::uint32_t>(y.h) &&
           std::bit_cast<std::uint32_t>(x.s) == std::bit_cast<std::uint32_t>(y.s) &&
           std::bit_cast<std::uint32_t>(x.l) == std::bit_cast<std::uint32_t>(y.l) &&
           std::bit_cast<std::uint32_t>(x.a) == std::bit_cast<std::uint32_t>(y.a);
  }
};

struct Gradient {
  float angle = 180;  // degrees, 0 up, clockwise
  HslaColor from, to;
};

// Solid or gradient, in this order.
struct Fill {
  std::variant<HslaColor, Gradient> v;
  Fill() = default;
  Fill(HslaColor c) : v(c) {}
  Fill(Gradient g) : v(g) {}
  static Fill solid(HslaColor c) { return Fill(c); }
  bool is_solid() const { return v.index() == 0; }
  gui::Fill to_gui() const;
  friend bool operator==(const Fill& x, const Fill& y) {
    if (x.v.index() != y.v.index()) return false;
    if (x.is_solid()) return std::get<0>(x.v) == std::get<0>(y.v);
    const auto& a = std::get<1>(x.v);
    const auto& b = std::get<1>(y.v);
    return a.angle == b.angle && a.from == b.from && a.to == b.to;
  }
};

// A short immutable text, shared between copies of a theme.
class Label {
 public:
  Label() : s_(empty()) {}
  Label(std::string_view s) : s_(std::make_shared<const std::string>(s)) {}
  Label(const char* s) : Label(std::string_view(s)) {}
  const std::string& str() const { return *s_; }
  bool empty_text() const { return s_->empty(); }
  friend bool operator==(const Label& a, const Label& b) { return *a.s_ == *b.s_; }

 private:
  static const std::shared_ptr<const std::string>& empty();
  std::shared_ptr<const std::string> s_;
};

enum class RowHint : std::uint8_t { Key, Keys, None };
enum class WindowBackground : std::uint8_t { Opaque, Blurred, Transparent };

struct MenuShadow {
  HslaColor color;
  float x = 0, y = 0, blur = 0, spread = 0;
  bool operator==(const MenuShadow&) const = default;
};

struct ThemeFont {
  std::string family = ".SystemUIFont";
  float size = 16;
  float header_size = 20;
  float small_size = 12;
  float label_size = 11;
  float pin_size = 10;
  float section_header_weight = 600;
  bool operator==(const ThemeFont&) const = default;
};

struct Theme {
  // Palette
  HslaColor background, surface, border, text, muted, accent;

  // Components (follow the palette unless a layer sets them)
  Fill selection;
  HslaColor selection_text, row_background, row_hover, input_placeholder, caret, caret_dim, input_selection,
      section_header, menu_background;
  Fill menu_selection;
  HslaColor menu_selection_text, input_text, toast_background, toast_http;
  Fill progress;
  HslaColor progress_track, button_background, button_border, button_text, badge_background, badge_border,
      badge_text, pin_background, pin_text;
  Fill toggle_track_on;
  HslaColor toggle_track_off, toggle_knob_on, toggle_knob_off;

  // Fixed colours
  HslaColor toast_error, scrim, icon_placeholder;
  MenuShadow menu_shadow;

  ThemeFont font;

  // Layout sizes
  float window_width = 720, window_height = 440, icon_size = 28, row_pad_x = 20, row_pad_y = 10, row_radius = 10,
        row_gap = 12, input_row_height = 56, section_header_pad_top = 10, section_header_pad_bottom = 4,
        toggle_track_width = 34, toggle_track_height = 18, toggle_knob_size = 14, toggle_padding = 2,
        button_pad_x = 10, button_pad_y = 4, button_radius = 8, widget_row_gap = 8, widget_column_gap = 4,
        table_gap = 12, menu_width = 440, menu_pad_x = 16, menu_pad_y = 8, menu_radius = 14, toast_pad_y = 4,
        progress_size = 12, caret_width = 2, window_radius = 18, row_inset = 8, window_inset = 0, menu_inset = 0;

  // Counts, times and switches
  std::uint64_t max_results = 12;
  std::uint64_t row_hint_hold_ms = 0;
  std::uint64_t caret_blink_ms = 1060;
  std::uint64_t caret_blink_timeout_ms = 4000;
  bool section_titles = false;
  bool caret_fade = true;
  bool window_fade = false;
  RowHint row_hint = RowHint::Key;
  WindowBackground window_background = WindowBackground::Blurred;

  // Row chips
  std::optional<domain::Icon> pin_icon{};
  Label pin_label{};
  std::optional<domain::Icon> recent_icon{};
  Label recent_label{};
  std::optional<domain::Icon> actions_icon{};
  Label actions_label{};
  Label enter_hint{};

  // Skins
  PerSurface<ImageSpec> images{};
  PerSurface<std::shared_ptr<const SkinImage>> skins{};

  static Theme dark();
  static Theme light();
  // "dark" or "light" (exact); any other name warns and gives dark.
  static Theme named(std::string_view name);
  // Overwrites the 29 components with their derivation from the palette.
  static void derive_components(Theme& theme);

  // Lays one layer over the theme; on a reading error the theme is untouched
  // and the reader's error text comes back.
  static std::expected<void, std::string> apply_toml_str(Theme& theme, std::string_view text);
  static std::expected<void, std::string> apply_value(Theme& theme, const JsonValue& value);

  bool operator==(const Theme&) const = default;
};

// The 25 derived colours and 4 fills, by member, in the [colors] order.
inline constexpr std::array<HslaColor Theme::*, 25> kDerivedColors = {
    &Theme::selection_text,    &Theme::row_background,   &Theme::row_hover,         &Theme::input_placeholder,
    &Theme::caret,             &Theme::caret_dim,        &Theme::input_selection,   &Theme::section_header,
    &Theme::menu_background,   &Theme::menu_selection_text, &Theme::input_text,     &Theme::toast_background,
    &Theme::toast_http,        &Theme::progress_track,   &Theme::button_background, &Theme::button_border,
    &Theme::button_text,       &Theme::badge_background, &Theme::badge_border,      &Theme::badge_text,
    &Theme::pin_background,    &Theme::pin_text,         &Theme::toggle_track_off,  &Theme::toggle_knob_on,
    &Theme::toggle_knob_off};
inline constexpr std::array<Fill Theme::*, 4> kDerivedFills = {&Theme::selection, &Theme::menu_selection,
                                                               &Theme::progress, &Theme::toggle_track_on};

namespace theme {

// "#rgb", "#rrggbb", "#rrggbbaa" (any number of leading "#", blanks trimmed).
std::optional<HslaColor> parse_hex(std::string_view text);

void apply_color(const std::optional<std::string>& value, HslaColor& field);
void apply_px(std::string_view key, std::optional<float> value, float& field);
void apply_min_px(std::string_view key, std::optional<float> value, float& field, float minimum);
void apply_chip(std::string_view key, const std::optional<std::string>& icon, const std::optional<std::string>& label,
                std::optional<domain::Icon>& icon_field, Label& label_field);

}  // namespace theme
}  // namespace tarvell::ui
