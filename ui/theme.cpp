/*
 * Builds the two built-in themes from six palette colours each and supplies the steps that lay
 * optional values over single theme fields. with_palette stores the palette and the fixed colours,
 * then derive_components spreads the palette over the component fields. Colour text goes through
 * parse_hex, which checks it and hands bytes to from_bytes for the conversion to HSLA. The apply
 * functions share one rule: an absent value changes nothing, and a bad one is logged while the
 * field keeps what it had.
 */
#include "ui/theme.h"

#include "base/log.h"
#include "base/text.h"

#include <algorithm>
#include <cmath>

namespace tarvell::ui {

namespace {
constexpr const char* kTarget = "tarvell_ui::theme";

constexpr HslaColor hsla(float deg, float s, float l, float a) { return {deg / 360.0f, s, l, a}; }

Theme with_palette(HslaColor background, HslaColor surface, HslaColor border, HslaColor text, HslaColor muted,
                   HslaColor accent) {
  Theme t;
  t.background = background;
  t.surface = surface;
  t.border = border;
  t.text = text;
  t.muted = muted;
  t.accent = accent;
  // From here to the hints, nothing is derived from the palette, so running derive_components
  // again leaves these values alone.
  t.toast_error = hsla(4, 1, 0.61f, 1);
  t.scrim = hsla(0, 0, 0, 0.45f);
  t.icon_placeholder = hsla(0, 0, 1, 0.22f);
  t.menu_shadow = MenuShadow{hsla(0, 0, 0, 0.35f), 0, 6, 24, 0};
  t.recent_icon = domain::Icon::from_name("clock");
  t.actions_label = Label("⇥");
  t.enter_hint = Label("↵");
  // Runs after the palette is stored because it reads those fields; earlier it would derive from
  // default colours.
  Theme::derive_components(t);
  return t;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Standard RGB to HSL. For ff8000 the maximum is 1 and the minimum 0, so l is 0.5, s is 1 / (2 -
// 1) = 1, and h is 0.502 / 6, about 0.084 of a turn or 30 degrees.
HslaColor from_bytes(int r8, int g8, int b8, int a8) {
  float r = r8 / 255.0f, g = g8 / 255.0f, b = b8 / 255.0f;
  float mx = std::max({r, g, b}), mn = std::min({r, g, b});
  float l = (mx + mn) / 2;
  float d = mx - mn;
  float s = 0;
  // Black and white would divide by zero here, so they keep saturation 0.
  if (l != 0 && l != 1) s = l < 0.5f ? d / (2 * l) : d / (2 - 2 * l);
  float h = 0;
  if (d != 0) {
    if (mx == r) {
      float x = std::fmod((g - b) / d, 6.0f);
      // fmod keeps the sign of its first operand. For ff0080 it gives -0.502, which becomes 5.498
      // and a hue of about 0.916.
      if (x < 0) x += 6;
      h = x / 6;
    } else if (mx == g) {
      h = ((b - r) / d + 2) / 6;
    } else {
      h = ((r - g) / d + 4) / 6;
    }
  }
  return {h, s, l, a8 / 255.0f};
}
}  // namespace

const std::shared_ptr<const std::string>& Label::empty() {
  // The string is shared by default-made labels and is never freed, so it outlives labels held in
  // static objects at exit.
  static const auto* e = new std::shared_ptr<const std::string>(std::make_shared<const std::string>());
  return *e;
}

gui::Fill Fill::to_gui() const {
  if (is_solid()) return std::get<0>(v).to_rgba();
  const auto& g = std::get<1>(v);
  return gui::LinearGradient{g.angle, g.from.to_rgba(), g.to.to_rgba()};
}

Theme Theme::dark() {
  return with_palette(hsla(220, 0.15f, 0.09f, 0.6f), hsla(220, 0.1f, 0.16f, 0.92f), hsla(0, 0, 1, 0.1f),
                      hsla(0, 0, 0.96f, 0.96f), hsla(0, 0, 1, 0.55f), hsla(211, 1, 0.52f, 1));
}

Theme Theme::light() {
  return with_palette(hsla(0, 0, 1, 0.55f), hsla(0, 0, 1, 0.8f), hsla(0, 0, 0, 0.09f), hsla(0, 0, 0.1f, 0.98f),
                      hsla(0, 0, 0, 0.48f), hsla(211, 1, 0.5f, 1));
}

Theme Theme::named(std::string_view name) {
  if (name == "dark") return dark();
  if (name == "light") return light();
  log::warn(kTarget, "unknown theme; falling back to dark", {{"name", name}});
  return dark();
}

// Overwrites whatever the components held, so it has to come before values meant for single
// components. A later palette change reaches them only through another call.
void Theme::derive_components(Theme& t) {
  t.selection = Fill::solid(t.accent.with_alpha(0.3f));
  t.selection_text = t.text.with_alpha(1.0f);
  // Alpha 0 keeps the background's hue but draws nothing until a layer sets a visible colour.
  t.row_background = t.background.with_alpha(0.0f);
  t.row_hover = t.text.with_alpha(0.07f);
  t.input_selection = t.accent.with_alpha(0.35f);
  for (HslaColor Theme::*m : {&Theme::input_placeholder, &Theme::caret_dim, &Theme::section_header,
                              &Theme::toast_http, &Theme::badge_text, &Theme::pin_text})
    t.*m = t.muted;
  t.caret = t.accent;
  for (Fill Theme::*m : {&Theme::menu_selection, &Theme::progress, &Theme::toggle_track_on})
    t.*m = Fill::solid(t.accent);
  for (HslaColor Theme::*m : {&Theme::menu_background, &Theme::toast_background, &Theme::button_background,
                              &Theme::badge_background, &Theme::pin_background, &Theme::toggle_knob_off})
    t.*m = t.surface;
  for (HslaColor Theme::*m : {&Theme::menu_selection_text, &Theme::input_text, &Theme::button_text})
    t.*m = t.text;
  for (HslaColor Theme::*m :
       {&Theme::progress_track, &Theme::button_border, &Theme::badge_border, &Theme::toggle_track_off})
    t.*m = t.border;
  t.toggle_knob_on = t.background;
}

namespace theme {

std::optional<HslaColor> parse_hex(std::string_view text) {
  // Text that is not valid UTF-8 skips the trim. It must contain a byte of 0x80 or above, so the
  // loop below rejects it.
  std::string_view s = text::is_valid_utf8(text) ? text::trim(text) : text;
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  // Two digits as one byte, or -1 if either is no hex digit: "7f" gives 7 * 16 + 15 = 127. The
  // caller has checked the length, so i + 1 stays in range.
  auto pair = [&](std::size_t i) {
    int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
    return (hi < 0 || lo < 0) ? -1 : hi * 16 + lo;
  };
  int r = 0, g = 0, b = 0, a = 255;
  switch (s.size()) {
    case 3: {
      int d[3];
      for (int i = 0; i < 3; ++i) {
        d[i] = hex_digit(s[i]);
        if (d[i] < 0) return std::nullopt;
      }
      // Multiplying by 17 repeats the digit: "a" is 10 and becomes 170, the same as "aa".
      r = d[0] * 17, g = d[1] * 17, b = d[2] * 17;
      break;
    }
    case 6:
    case 8:
      r = pair(0), g = pair(2), b = pair(4);
      if (s.size() == 8) a = pair(6);
      if (r < 0 || g < 0 || b < 0 || a < 0) return std::nullopt;
      break;
    default:
      // Four digits, or nothing left after the "#" signs, end up here too.
      return std::nullopt;
  }
  return from_bytes(r, g, b, a);
}

void apply_color(const std::optional<std::string>& value, HslaColor& field) {
  if (!value) return;
  if (auto c = parse_hex(*value)) {
    field = *c;
  } else {
    log::warn(kTarget, "invalid theme color, keeping default", {{"value", *value}});
  }
}

void apply_px(std::string_view key, std::optional<float> value, float& field) {
  if (!value) return;
  float v = *value;
  // NaN is not below zero, so the finite check is what stops it. Zero is accepted.
  if (std::isfinite(v) && !(v < 0)) {
    field = v;
  } else {
    log::warn(kTarget, "invalid theme size, keeping default", {{"key", key}, {"value", v}});
  }
}

void apply_min_px(std::string_view key, std::optional<float> value, float& field, float minimum) {
  if (!value) return;
  // A value equal to the minimum passes. NaN compares false here and is turned away by apply_px.
  if (*value < minimum) {
    log::warn(kTarget, "theme size below minimum, keeping default", {{"key", key}, {"value", *value}, {"min", minimum}});
    return;
  }
  apply_px(key, value, field);
}

void apply_chip(std::string_view key, const std::optional<std::string>& icon, const std::optional<std::string>& label,
                std::optional<domain::Icon>& icon_field, Label& label_field) {
  // A label given alone replaces the icon as well. When both are given, the icon text below
  // decides: empty clears it, a known name sets it, and an unknown name keeps the old icon beside
  // the new label.
  if (label && !icon) icon_field.reset();
  if (label) label_field = Label(*label);
  if (icon) {
    if (icon->empty()) {
      icon_field.reset();
    } else if (auto found = domain::Icon::from_name(*icon)) {
      icon_field = found;
    } else {
      log::warn(kTarget, "unknown theme icon, keeping the current one", {{"key", key}, {"icon", *icon}});
    }
  }
}

}  // namespace theme
}  // namespace tarvell::ui
