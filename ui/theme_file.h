#pragma once
// One theme layer as written: the TOML text of theme.toml (or a named theme)
// and the JSON-like value a Lua theme produces, read into one record in which
// every key is optional. The readers check shapes and types only; values are
// checked when the layer is applied (ThemeFile::apply).
#include "ui/skin.h"
#include "ui/theme.h"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarvell::ui {

struct FillFile {
  struct Solid {
    std::string color;
  };
  struct Gradient {
    std::string from, to;
    std::optional<float> angle;
  };
  std::variant<Solid, Gradient> v;
};

struct ShadowFile {
  std::optional<std::string> color;
  std::optional<float> x, y, blur, spread;
};

struct ColorsFile {
  std::optional<std::string> background, surface, border, text, muted, accent;
  std::optional<FillFile> selection;
  std::optional<std::string> selection_text, row_background, row_hover, input_placeholder, caret, caret_dim,
      input_selection, section_header, menu_background;
  std::optional<FillFile> menu_selection;
  std::optional<std::string> menu_selection_text, input_text, toast_background, toast_http, toast_error;
  std::optional<FillFile> progress;
  std::optional<std::string> progress_track, button_background, button_border, button_text, badge_background,
      badge_border, badge_text, pin_background, pin_text;
  std::optional<FillFile> toggle_track_on;
  std::optional<std::string> toggle_track_off, toggle_knob_on, toggle_knob_off, scrim, icon_placeholder;
  std::optional<ShadowFile> menu_shadow;
};

struct FontFile {
  std::optional<std::string> family;
  std::optional<float> size, header_size, small_size, label_size, pin_size, section_header_weight;
};

struct LayoutFile {
  std::optional<float> window_width, window_height, icon_size, row_pad_x, row_pad_y, row_radius, row_gap,
      input_row_height;
  std::optional<std::uint64_t> max_results, row_hint_hold_ms;
  std::optional<std::string> row_hint, pin_icon, recent_icon, pin_label, recent_label, actions_icon, actions_label,
      enter_hint;
  std::optional<bool> section_titles;
  std::optional<float> section_header_pad_top, section_header_pad_bottom, toggle_track_width, toggle_track_height,
      toggle_knob_size, toggle_padding, button_pad_x, button_pad_y, button_radius, widget_row_gap, widget_column_gap,
      table_gap, menu_width, menu_pad_x, menu_pad_y, menu_radius, toast_pad_y, progress_size, caret_width;
  std::optional<std::uint64_t> caret_blink_ms;
  std::optional<bool> caret_fade;
  std::optional<std::uint64_t> caret_blink_timeout_ms;
  std::optional<float> window_radius, row_inset, window_inset, menu_inset;
  std::optional<std::string> window_background;
  std::optional<bool> window_fade;
};

struct ThemeFile {
  ColorsFile colors;
  FontFile font;
  LayoutFile layout;
  std::map<std::string, JsonValue> images;  // raw values, by key (byte order)

  // TOML text; errors carry the line and column.
  static std::expected<ThemeFile, std::string> from_toml(std::string_view text);
  // The value of a Lua theme.
  static std::expected<ThemeFile, std::string> from_value(const JsonValue& value);

  // Lays the layer over `theme`; bad values warn and keep the current value.
  static void apply(const ThemeFile& file, Theme& theme);
};

namespace theme {
void apply_fill(const std::optional<FillFile>& value, Fill& field);
}

}  // namespace tarvell::ui
