/*
 * Reads a theme description, from TOML text or from a value handed over by Lua, and lays it over a
 * Theme. Both sources become one JSON model and go through read_root, read_section and
 * read_struct, which fill a ThemeFile whose unset optionals mean "not given". Reading is strict:
 * the first value of a wrong type fails the whole file, with its line and column when it came from
 * TOML. Applying is lenient: an unusable colour, weight or keyword keeps the value already in the
 * Theme and is logged. Since reading finishes before applying starts, a failed file changes
 * nothing.
 */
#include "ui/theme_file.h"

#include "base/toml_edit.h"
#include "base/log.h"
#include "base/text.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>
#include <vector>

namespace tarvell::ui {

namespace {

// The log target of the warnings given while applying.
constexpr const char* kTarget = "tarvell_ui::theme";

using Err = std::string;
using Positions = std::unordered_map<const JsonValue*, toml::source_position>;

// Which form is being read: the two differ in error positions and in how
// extra elements of a positional array are treated.
struct Ctx {
  // It also decides the root: read_root takes a positional array only when this is false.
  bool toml = false;
  // Not owned, and null when there is no source text. The keys are addresses of nodes in the JSON
  // tree, so the map is of use only while that tree stays where it is.
  const Positions* positions = nullptr;
};

std::string quoted(const std::string& s) { return text::debug_quoted(s); }

std::string float_text(double d) {
  // NaN and the infinities go first: their text has no dot or exponent, so the code below could
  // turn inf into inf.0.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  // A whole number would read like an integer in an error text, so 5 becomes 5.0. A text with a
  // dot or an exponent, such as 1e+30, stays as it is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// How a found value is named in type errors.
std::string describe(const JsonValue& v) {
  // Scalars are named with their value, arrays and tables by kind only, so the text stays short
  // however large the value is.
  switch (v.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case JsonValue::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case JsonValue::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case JsonValue::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case JsonValue::value_t::string: return "string " + quoted(v.get<std::string>());
    case JsonValue::value_t::array: return "sequence";
    default: return "map";
  }
}

Err at(const Ctx& cx, const JsonValue& v, std::string message) {
  if (cx.toml && cx.positions) {
    auto it = cx.positions->find(&v);
    if (it != cx.positions->end() && it->second.line > 0)
      return fmt::format("{} at line {}, column {}", message, it->second.line, it->second.column);
  }
  return message;
}

Err invalid_type(const Ctx& cx, const JsonValue& v, std::string_view expected) {
  return at(cx, v, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

using Result = std::expected<void, Err>;

// Like the readers below, writes to out only on success. An out that stays empty later tells apply
// to leave the Theme's value alone.
Result read_string(const Ctx& cx, const JsonValue& v, std::optional<std::string>& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(cx, v, "a string"));
  out = v.get<std::string>();
  return {};
}

Result read_f32(const Ctx& cx, const JsonValue& v, std::optional<float>& out) {
  // A width written as 800 is an integer, so integers count as f32 too. Above 2^24 a float no
  // longer holds every whole number: 16777217 becomes 16777216.
  if (v.is_number_integer() || v.is_number_unsigned()) {
    out = v.is_number_unsigned() ? static_cast<float>(v.get<std::uint64_t>())
                                 : static_cast<float>(v.get<std::int64_t>());
    return {};
  }
  // Only the kind is checked here. NaN and the infinities pass, so whoever applies the value has
  // to deal with them.
  if (v.is_number_float()) {
    out = static_cast<float>(v.get<double>());
    return {};
  }
  return std::unexpected(invalid_type(cx, v, "f32"));
}

Result read_u64(const Ctx& cx, const JsonValue& v, std::optional<std::uint64_t>& out, std::string_view name) {
  // The unsigned test must come first, because is_number_integer is true for unsigned values as
  // well. Read as signed, 2^63 would turn negative and be refused.
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // A negative number has the right type but a wrong value, hence the other wording: -1 gives
    // "invalid value: integer `-1`, expected usize" for max_results.
    if (i < 0) return std::unexpected(at(cx, v, fmt::format("invalid value: integer `{}`, expected {}", i, name)));
    out = static_cast<std::uint64_t>(i);
    return {};
  }
  // Floats end here even when whole: 5.0 is refused, not rounded.
  return std::unexpected(invalid_type(cx, v, name));
}

Result read_bool(const Ctx& cx, const JsonValue& v, std::optional<bool>& out) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(cx, v, "a boolean"));
  out = v.get<bool>();
  return {};
}

// Takes a colour string or a table with from, to and an optional angle. The colour texts are not
// parsed here, so a bad colour does not fail the file; apply_fill deals with it later.
Result read_fill(const Ctx& cx, const JsonValue& v, std::optional<FillFile>& out) {
  if (v.is_string()) {
    out = FillFile{FillFile::Solid{v.get<std::string>()}};
    return {};
  }
  if (v.is_object()) {
    auto from = v.find("from"), to = v.find("to"), angle = v.find("angle");
    // The checks against end() stand before the type checks, since a missing key must not be
    // dereferenced.
    bool ok = from != v.end() && to != v.end() && from->is_string() && to->is_string();
    std::optional<float> a;
    // A null angle counts as absent, but an angle of another type fails the whole fill instead of
    // being left out.
    if (ok && angle != v.end() && !angle->is_null()) {
      if (angle->is_number()) a = static_cast<float>(angle->get<double>());
      else ok = false;
    }
    if (ok) {
      out = FillFile{FillFile::Gradient{from->get<std::string>(), to->get<std::string>(), a}};
      return {};
    }
  }
  // Every failure gets this one text, whether the kind is wrong, a stop is missing or the angle is
  // no number.
  return std::unexpected(at(cx, v, "data did not match any variant of untagged enum FillFile"));
}

// One key of a section: its name and the reader that stores its value. The name is a view, so it
// has to point at text that lives as long as the static tables below, such as a literal.
template <class T>
struct Field {
  std::string_view name;
  // The reader gets the whole struct and not one member, which lets an entry such as menu_shadow
  // bring its own code.
  std::function<Result(const Ctx&, const JsonValue&, T&)> read;
};

// This helper and the four after it bind a key to a member through a member pointer. The lambda
// keeps only that pointer, so one static table serves every struct that is read.
template <class T>
Field<T> str(std::string_view n, std::optional<std::string> T::*m) {
  return {n, [m](const Ctx& cx, const JsonValue& v, T& t) { return read_string(cx, v, t.*m); }};
}
template <class T>
Field<T> f32(std::string_view n, std::optional<float> T::*m) {
  return {n, [m](const Ctx& cx, const JsonValue& v, T& t) { return read_f32(cx, v, t.*m); }};
}
// expected is the type name shown in errors. The lambda keeps it as a view, so pass a literal.
template <class T>
Field<T> u64(std::string_view n, std::optional<std::uint64_t> T::*m, std::string_view expected = "u64") {
  return {n, [m, expected](const Ctx& cx, const JsonValue& v, T& t) { return read_u64(cx, v, t.*m, expected); }};
}
template <class T>
Field<T> flag(std::string_view n, std::optional<bool> T::*m) {
  return {n, [m](const Ctx& cx, const JsonValue& v, T& t) { return read_bool(cx, v, t.*m); }};
}
template <class T>
Field<T> fill(std::string_view n, std::optional<FillFile> T::*m) {
  return {n, [m](const Ctx& cx, const JsonValue& v, T& t) { return read_fill(cx, v, t.*m); }};
}

// A table read key by key, or (positional form) an array of the values in
// declaration order. Unknown keys are ignored; null counts as absent.
template <class T>
Result read_struct(const Ctx& cx, const JsonValue& v, std::string_view name, const std::vector<Field<T>>& fields,
                   T& out) {
  if (v.is_object()) {
    // The first bad value ends the read and may leave out half filled. That does no harm, because
    // read_root then drops its ThemeFile and returns the error alone.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->is_null()) continue;
      auto f = std::find_if(fields.begin(), fields.end(), [&](const Field<T>& x) { return x.name == it.key(); });
      if (f == fields.end()) continue;
      if (auto r = f->read(cx, *it, out); !r) return r;
    }
    return {};
  }
  if (v.is_array()) {
    // The array must reach every field, with null for those not given. Three values for FontFile's
    // seven fields are read and then fail at the fourth with "invalid length 3, expected struct
    // FontFile with 7 elements"; a wrong type among the three is reported first.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.size())
        return std::unexpected(
            at(cx, v, fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), name,
                                  fields.size())));
      if (v[i].is_null()) continue;
      if (auto r = fields[i].read(cx, v[i], out); !r) return r;
    }
    // Surplus elements are ignored in TOML and refused in other values. The check comes last, so a
    // type error in a known field takes precedence.
    if (!cx.toml && v.size() > fields.size())
      return std::unexpected(
          at(cx, v, fmt::format("invalid length {}, expected fewer elements in array", v.size())));
    return {};
  }
  return std::unexpected(invalid_type(cx, v, fmt::format("struct {}", name)));
}

// The order of the entries is the positional form: color, x, y, blur, spread. This goes for the
// other tables too: moving an entry changes what existing arrays mean, and adding one makes arrays
// of the old length fail.
const std::vector<Field<ShadowFile>>& shadow_fields() {
  static const std::vector<Field<ShadowFile>> f = {
      str("color", &ShadowFile::color), f32("x", &ShadowFile::x), f32("y", &ShadowFile::y),
      f32("blur", &ShadowFile::blur), f32("spread", &ShadowFile::spread)};
  return f;
}

const std::vector<Field<ColorsFile>>& color_fields() {
  using C = ColorsFile;
  // Most entries are plain colour strings. The fill entries also take a gradient table, so their
  // members must be optional FillFile values.
  static const std::vector<Field<C>> f = {
      str("background", &C::background),
      str("surface", &C::surface),
      str("border", &C::border),
      str("text", &C::text),
      str("muted", &C::muted),
      str("accent", &C::accent),
      fill("selection", &C::selection),
      str("selection_text", &C::selection_text),
      str("row_background", &C::row_background),
      str("row_hover", &C::row_hover),
      str("input_placeholder", &C::input_placeholder),
      str("caret", &C::caret),
      str("caret_dim", &C::caret_dim),
      str("input_selection", &C::input_selection),
      str("section_header", &C::section_header),
      str("menu_background", &C::menu_background),
      fill("menu_selection", &C::menu_selection),
      str("menu_selection_text", &C::menu_selection_text),
      str("input_text", &C::input_text),
      str("toast_background", &C::toast_background),
      str("toast_http", &C::toast_http),
      str("toast_error", &C::toast_error),
      fill("progress", &C::progress),
      str("progress_track", &C::progress_track),
      str("button_background", &C::button_background),
      str("button_border", &C::button_border),
      str("button_text", &C::button_text),
      str("badge_background", &C::badge_background),
      str("badge_border", &C::badge_border),
      str("badge_text", &C::badge_text),
      str("pin_background", &C::pin_background),
      str("pin_text", &C::pin_text),
      fill("toggle_track_on", &C::toggle_track_on),
      str("toggle_track_off", &C::toggle_track_off),
      str("toggle_knob_on", &C::toggle_knob_on),
      str("toggle_knob_off", &C::toggle_knob_off),
      str("scrim", &C::scrim),
      str("icon_placeholder", &C::icon_placeholder),
      {"menu_shadow",
       [](const Ctx& cx, const JsonValue& v, C& c) -> Result {
         // Read into a local first, so menu_shadow is set only when the whole shadow was valid.
         ShadowFile s;
         if (auto r = read_struct(cx, v, "ShadowFile", shadow_fields(), s); !r) return r;
         c.menu_shadow = s;
         return {};
       }},
  };
  return f;
}

const std::vector<Field<FontFile>>& font_fields() {
  using F = FontFile;
  // All but the family are numbers, and a weight is read like a size; its range is enforced only
  // in apply.
  static const std::vector<Field<F>> f = {
      str("family", &F::family),         f32("size", &F::size),           f32("header_size", &F::header_size),
      f32("small_size", &F::small_size), f32("label_size", &F::label_size), f32("pin_size", &F::pin_size),
      f32("section_header_weight", &F::section_header_weight)};
  return f;
}

const std::vector<Field<LayoutFile>>& layout_fields() {
  using L = LayoutFile;
  // Listing a key here only reads it. Each entry also needs its line in ThemeFile::apply, or the
  // value is accepted and then has no effect.
  static const std::vector<Field<L>> f = {
      f32("window_width", &L::window_width),
      f32("window_height", &L::window_height),
      f32("icon_size", &L::icon_size),
      f32("row_pad_x", &L::row_pad_x),
      f32("row_pad_y", &L::row_pad_y),
      f32("row_radius", &L::row_radius),
      f32("row_gap", &L::row_gap),
      f32("input_row_height", &L::input_row_height),
      u64("max_results", &L::max_results, "usize"),
      u64("row_hint_hold_ms", &L::row_hint_hold_ms),
      str("row_hint", &L::row_hint),
      str("pin_icon", &L::pin_icon),
      str("recent_icon", &L::recent_icon),
      str("pin_label", &L::pin_label),
      str("recent_label", &L::recent_label),
      str("actions_icon", &L::actions_icon),
      str("actions_label", &L::actions_label),
      str("enter_hint", &L::enter_hint),
      flag("section_titles", &L::section_titles),
      f32("section_header_pad_top", &L::section_header_pad_top),
      f32("section_header_pad_bottom", &L::section_header_pad_bottom),
      f32("toggle_track_width", &L::toggle_track_width),
      f32("toggle_track_height", &L::toggle_track_height),
      f32("toggle_knob_size", &L::toggle_knob_size),
      f32("toggle_padding", &L::toggle_padding),
      f32("button_pad_x", &L::button_pad_x),
      f32("button_pad_y", &L::button_pad_y),
      f32("button_radius", &L::button_radius),
      f32("widget_row_gap", &L::widget_row_gap),
      f32("widget_column_gap", &L::widget_column_gap),
      f32("table_gap", &L::table_gap),
      f32("menu_width", &L::menu_width),
      f32("menu_pad_x", &L::menu_pad_x),
      f32("menu_pad_y", &L::menu_pad_y),
      f32("menu_radius", &L::menu_radius),
      f32("toast_pad_y", &L::toast_pad_y),
      f32("progress_size", &L::progress_size),
      f32("caret_width", &L::caret_width),
      u64("caret_blink_ms", &L::caret_blink_ms),
      flag("caret_fade", &L::caret_fade),
      u64("caret_blink_timeout_ms", &L::caret_blink_timeout_ms),
      f32("window_radius", &L::window_radius),
      f32("row_inset", &L::row_inset),
      f32("window_inset", &L::window_inset),
      f32("menu_inset", &L::menu_inset),
      str("window_background", &L::window_background),
      flag("window_fade", &L::window_fade),
  };
  return f;
}

// Keeps the values as they are, null included, without looking into them. They are interpreted in
// apply, entry by entry, so an odd image value does not fail the file here. There is no positional
// form for this section.
Result read_images(const Ctx& cx, const JsonValue& v, ThemeFile& out) {
  if (!v.is_object()) return std::unexpected(invalid_type(cx, v, "a map"));
  for (auto it = v.begin(); it != v.end(); ++it) out.images[it.key()] = *it;
  return {};
}

// An unknown section gives success and is ignored. A known section that is null is a type error,
// unlike a null key inside a section, which read_struct skips.
Result read_section(const Ctx& cx, std::string_view key, const JsonValue& v, ThemeFile& out) {
  if (key == "colors") return read_struct(cx, v, "ColorsFile", color_fields(), out.colors);
  if (key == "font") return read_struct(cx, v, "FontFile", font_fields(), out.font);
  if (key == "layout") return read_struct(cx, v, "LayoutFile", layout_fields(), out.layout);
  if (key == "images") return read_images(cx, v, out);
  return {};
}

// Builds the result in a local and returns it only when every section was read, so a caller never
// sees part of a file.
std::expected<ThemeFile, Err> read_root(const Ctx& cx, const JsonValue& v) {
  ThemeFile out;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (auto r = read_section(cx, it.key(), *it, out); !r) return std::unexpected(r.error());
    return out;
  }
  if (v.is_array() && !cx.toml) {
    static constexpr std::string_view kOrder[] = {"colors", "font", "layout", "images"};
    // This bound keeps i inside kOrder. Fewer than four sections are fine here, unlike in
    // read_struct: an array of one value sets the colours only, and an empty one sets nothing.
    if (v.size() > 4)
      return std::unexpected(at(cx, v, fmt::format("invalid length {}, expected fewer elements in array", v.size())));
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto r = read_section(cx, kOrder[i], v[i], out); !r) return std::unexpected(r.error());
    return out;
  }
  return std::unexpected(invalid_type(cx, v, "struct ThemeFile"));
}

// TOML values carried into the JSON model. Non-finite floats stay numbers
// (an infinite gradient angle is read and then replaced by 180); inside
// [images] they become null. Date-times become a table, which no image value
// accepts.
JsonValue to_json(const toml::node& n, bool in_images) {
  // in_images is handed down unchanged, so the rule for non-finite numbers reaches values at any
  // depth below [images].
  if (auto t = n.as_table()) {
    JsonValue o = JsonValue::object();
    for (auto&& [k, v] : *t) o[std::string(k.str())] = to_json(v, in_images);
    return o;
  }
  if (auto a = n.as_array()) {
    JsonValue arr = JsonValue::array();
    for (auto&& v : *a) arr.push_back(to_json(v, in_images));
    return arr;
  }
  if (auto s = n.as_string()) return JsonValue(s->get());
  if (auto i = n.as_integer()) return JsonValue(i->get());
  if (auto f = n.as_floating_point()) {
    double d = f->get();
    // A default-built JsonValue is null.
    if (in_images && !std::isfinite(d)) return JsonValue();
    return JsonValue(d);
  }
  if (auto b = n.as_boolean()) return JsonValue(b->get());
  // What is left is a date, a time or a date-time. Since it becomes a table, a date given for a
  // colour fails with "invalid type: map, expected a string".
  std::string text;
  if (auto d = n.as_date()) text = fmt::format("{}", fmt::streamed(d->get()));
  else if (auto tm = n.as_time()) text = fmt::format("{}", fmt::streamed(tm->get()));
  else if (auto dt = n.as_date_time()) text = fmt::format("{}", fmt::streamed(dt->get()));
  JsonValue o = JsonValue::object();
  o["$__toml_private_datetime"] = text;
  return o;
}

// Walks the TOML tree and its JSON copy side by side and notes where each value began. Call it
// only once the JSON tree is complete: growing an array can move its elements, and the addresses
// noted here would then be stale.
void record_positions(const toml::node& n, const JsonValue& j, Positions& out) {
  out[&j] = n.source().begin;
  if (auto t = n.as_table()) {
    if (!j.is_object()) return;
    for (auto&& [k, v] : *t) {
      // Looked up by key and not by position, as the two tables need not keep their keys in the
      // same order.
      auto it = j.find(std::string(k.str()));
      if (it != j.end()) record_positions(v, *it, out);
    }
  } else if (auto a = n.as_array()) {
    if (!j.is_array()) return;
    for (std::size_t i = 0; i < a->size() && i < j.size(); ++i) record_positions(*a->get(i), j[i], out);
  }
}

}  // namespace

// Parses, converts and records positions before anything is read. Syntax errors come back as the
// parser's own text; type errors come from the shared readers.
std::expected<ThemeFile, std::string> ThemeFile::from_toml(std::string_view text) {
  auto parsed = toml_edit::read_table(text);
  if (!parsed) return std::unexpected(parsed.error());
  toml::table table = std::move(*parsed);
  JsonValue root = JsonValue::object();
  // Only the top-level key images switches the flag on; a table of that name deeper in the file is
  // converted like any other.
  for (auto&& [k, v] : table) root[std::string(k.str())] = to_json(v, k.str() == "images");
  Positions positions;
  // A second pass, after root has all its members, so the addresses stay valid until read_root is
  // done. The root itself gets no position and needs none: it is an object, so it cannot fail the
  // type check.
  for (auto&& [k, v] : table) {
    auto it = root.find(std::string(k.str()));
    if (it != root.end()) record_positions(v, *it, positions);
  }
  return read_root(Ctx{true, &positions}, root);
}

// The way in for Lua results: no positions, positional arrays allowed at the root, and surplus
// elements refused.
std::expected<ThemeFile, std::string> ThemeFile::from_value(const JsonValue& value) {
  return read_root(Ctx{false, nullptr}, value);
}

namespace theme {

// An absent value or an unreadable colour leaves field as it was, so the layer below shows
// through.
void apply_fill(const std::optional<FillFile>& value, Fill& field) {
  if (!value) return;
  if (auto s = std::get_if<FillFile::Solid>(&value->v)) {
    if (auto c = parse_hex(s->color)) field = Fill::solid(*c);
    else log::warn(kTarget, "invalid theme color, keeping default", {{"value", s->color}});
    return;
  }
  const auto& g = std::get<FillFile::Gradient>(value->v);
  auto from = parse_hex(g.from), to = parse_hex(g.to);
  // Both stops must parse. One good stop is not mixed with an old one, since the field may hold a
  // solid colour with no stops to keep.
  if (!from || !to) {
    log::warn(kTarget, "invalid gradient stop, keeping default", {{"from", g.from}, {"to", g.to}});
    return;
  }
  // A missing, NaN or infinite angle becomes 180; any other number is taken as it is.
  float angle = g.angle && std::isfinite(*g.angle) ? *g.angle : 180.0f;
  field = Fill(Gradient{angle, *from, *to});
}

}  // namespace theme

// Lays one file over t and leaves alone whatever the file does not give, so calling it for layer
// after layer builds up the theme. The order of the steps matters: the palette comes first, then
// the components derived from it, then the components the file names itself.
void ThemeFile::apply(const ThemeFile& file, Theme& t) {
  using namespace theme;
  // 1. Images
  for (const auto& [key, value] : file.images) skin::read_image_entry(t.images, key, value);

  // 2. Palette: components that still follow the palette move with it.
  const ColorsFile& c = file.colors;
  // Holds what the components would be if they followed the palette as it is before this file, so
  // it must be taken before the first palette colour changes.
  Theme old = t;
  Theme::derive_components(old);
  apply_color(c.background, t.background);
  apply_color(c.surface, t.surface);
  apply_color(c.border, t.border);
  apply_color(c.text, t.text);
  apply_color(c.muted, t.muted);
  apply_color(c.accent, t.accent);
  // Taken after all six palette colours are in, so it shows what the components become under the
  // new palette.
  Theme next = t;
  Theme::derive_components(next);
  // A component that equals its old derived value counts as following the palette. If the old
  // palette gives X and the new one Y, a component at X moves to Y, while one set to Z by an
  // earlier layer stays at Z. With no palette change the two are equal and nothing moves.
  for (auto m : kDerivedColors)
    if (t.*m == old.*m) t.*m = next.*m;
  for (auto m : kDerivedFills)
    if (t.*m == old.*m) t.*m = next.*m;

  // The file's own component colours come after the move, so they win even when one happens to
  // equal the old derived value.
  apply_fill(c.selection, t.selection);
  apply_color(c.selection_text, t.selection_text);
  apply_color(c.row_background, t.row_background);
  apply_color(c.row_hover, t.row_hover);
  apply_color(c.input_placeholder, t.input_placeholder);
  apply_color(c.caret, t.caret);
  apply_color(c.caret_dim, t.caret_dim);
  apply_color(c.input_selection, t.input_selection);
  apply_color(c.section_header, t.section_header);
  apply_color(c.menu_background, t.menu_background);
  apply_fill(c.menu_selection, t.menu_selection);
  apply_color(c.menu_selection_text, t.menu_selection_text);
  apply_color(c.input_text, t.input_text);
  apply_color(c.toast_background, t.toast_background);
  apply_color(c.toast_http, t.toast_http);
  apply_color(c.toast_error, t.toast_error);
  apply_fill(c.progress, t.progress);
  apply_color(c.progress_track, t.progress_track);
  apply_color(c.button_background, t.button_background);
  apply_color(c.button_border, t.button_border);
  apply_color(c.button_text, t.button_text);
  apply_color(c.badge_background, t.badge_background);
  apply_color(c.badge_border, t.badge_border);
  apply_color(c.badge_text, t.badge_text);
  apply_color(c.pin_background, t.pin_background);
  apply_color(c.pin_text, t.pin_text);
  apply_fill(c.toggle_track_on, t.toggle_track_on);
  apply_color(c.toggle_track_off, t.toggle_track_off);
  apply_color(c.toggle_knob_on, t.toggle_knob_on);
  apply_color(c.toggle_knob_off, t.toggle_knob_off);
  apply_color(c.scrim, t.scrim);
  apply_color(c.icon_placeholder, t.icon_placeholder);

  // 3. Menu shadow (a negative offset is refused like any size).
  if (c.menu_shadow) {
    // Each part is applied by itself, so a shadow that gives only blur keeps the colour and
    // offsets of the layer below.
    const ShadowFile& s = *c.menu_shadow;
    apply_color(s.color, t.menu_shadow.color);
    apply_px("menu_shadow.x", s.x, t.menu_shadow.x);
    apply_px("menu_shadow.y", s.y, t.menu_shadow.y);
    apply_px("menu_shadow.blur", s.blur, t.menu_shadow.blur);
    apply_px("menu_shadow.spread", s.spread, t.menu_shadow.spread);
  }

  // 4. Font
  const FontFile& f = file.font;
  // Taken as it stands, without a check that such a font exists.
  if (f.family) t.font.family = *f.family;
  apply_px("size", f.size, t.font.size);
  apply_px("header_size", f.header_size, t.font.header_size);
  apply_px("small_size", f.small_size, t.font.small_size);
  apply_px("label_size", f.label_size, t.font.label_size);
  apply_px("pin_size", f.pin_size, t.font.pin_size);
  if (f.section_header_weight) {
    float w = *f.section_header_weight;
    // The finite test is needed because clamp would let NaN through. Weights outside the range
    // move to its edge: 50 becomes 100 and 1000 becomes 900.
    if (std::isfinite(w)) t.font.section_header_weight = std::clamp(w, 100.0f, 900.0f);
    else log::warn(kTarget, "non-finite theme weight, keeping default", {{"key", "section_header_weight"}});
  }

  // 5. Layout
  const LayoutFile& l = file.layout;
  apply_px("window_radius", l.window_radius, t.window_radius);
  apply_px("row_inset", l.row_inset, t.row_inset);
  apply_px("window_inset", l.window_inset, t.window_inset);
  if (l.window_background) {
    const std::string& v = *l.window_background;
    // The words must match exactly, case included: "Opaque" is logged and the old value stays.
    if (v == "opaque") t.window_background = WindowBackground::Opaque;
    else if (v == "blurred") t.window_background = WindowBackground::Blurred;
    else if (v == "transparent") t.window_background = WindowBackground::Transparent;
    else log::warn(kTarget, "unknown window_background, keeping default", {{"value", v}});
  }
  if (l.window_fade) t.window_fade = *l.window_fade;
  // The window's two sizes are the only ones that pass a minimum, 200 wide and 80 high; the other
  // sizes use plain apply_px.
  apply_min_px("window_width", l.window_width, t.window_width, 200);
  apply_min_px("window_height", l.window_height, t.window_height, 80);
  apply_px("icon_size", l.icon_size, t.icon_size);
  apply_px("row_pad_x", l.row_pad_x, t.row_pad_x);
  apply_px("row_pad_y", l.row_pad_y, t.row_pad_y);
  apply_px("row_radius", l.row_radius, t.row_radius);
  apply_px("row_gap", l.row_gap, t.row_gap);
  apply_px("input_row_height", l.input_row_height, t.input_row_height);
  // Clamped rather than refused: 0 becomes 1 and 500 becomes 100. Clamping happens in 64 bits,
  // before the value is stored, so a huge number cannot wrap to a small one.
  if (l.max_results) t.max_results = std::clamp<std::uint64_t>(*l.max_results, 1, 100);
  // Taken without limits, zero included, as are the two caret times further down.
  if (l.row_hint_hold_ms) t.row_hint_hold_ms = *l.row_hint_hold_ms;
  if (l.row_hint) {
    const std::string& v = *l.row_hint;
    // Three fixed words again; any other text keeps the hint style of the layer below.
    if (v == "key") t.row_hint = RowHint::Key;
    else if (v == "keys") t.row_hint = RowHint::Keys;
    else if (v == "none") t.row_hint = RowHint::None;
    else log::warn(kTarget, "unknown theme row_hint (key, keys or none), keeping default", {{"value", v}});
  }
  // Icon and label go in together for each of the three chips, so a change to one call usually
  // belongs in the other two.
  apply_chip("pin_icon", l.pin_icon, l.pin_label, t.pin_icon, t.pin_label);
  apply_chip("recent_icon", l.recent_icon, l.recent_label, t.recent_icon, t.recent_label);
  apply_chip("actions_icon", l.actions_icon, l.actions_label, t.actions_icon, t.actions_label);
  // An empty text is still a given value and replaces the label; only an absent key keeps the old
  // one.
  if (l.enter_hint) t.enter_hint = Label(*l.enter_hint);
  if (l.section_titles) t.section_titles = *l.section_titles;
  apply_px("section_header_pad_top", l.section_header_pad_top, t.section_header_pad_top);
  apply_px("section_header_pad_bottom", l.section_header_pad_bottom, t.section_header_pad_bottom);
  apply_px("toggle_track_width", l.toggle_track_width, t.toggle_track_width);
  apply_px("toggle_track_height", l.toggle_track_height, t.toggle_track_height);
  apply_px("toggle_knob_size", l.toggle_knob_size, t.toggle_knob_size);
  apply_px("toggle_padding", l.toggle_padding, t.toggle_padding);
  apply_px("button_pad_x", l.button_pad_x, t.button_pad_x);
  apply_px("button_pad_y", l.button_pad_y, t.button_pad_y);
  apply_px("button_radius", l.button_radius, t.button_radius);
  apply_px("widget_row_gap", l.widget_row_gap, t.widget_row_gap);
  apply_px("widget_column_gap", l.widget_column_gap, t.widget_column_gap);
  apply_px("table_gap", l.table_gap, t.table_gap);
  apply_px("menu_width", l.menu_width, t.menu_width);
  apply_px("menu_pad_x", l.menu_pad_x, t.menu_pad_x);
  apply_px("menu_pad_y", l.menu_pad_y, t.menu_pad_y);
  apply_px("menu_inset", l.menu_inset, t.menu_inset);
  apply_px("menu_radius", l.menu_radius, t.menu_radius);
  apply_px("toast_pad_y", l.toast_pad_y, t.toast_pad_y);
  apply_px("progress_size", l.progress_size, t.progress_size);
  apply_px("caret_width", l.caret_width, t.caret_width);
  // Zero is a value like any other here: the test is whether the optional is set, not whether the
  // number is nonzero.
  if (l.caret_blink_ms) t.caret_blink_ms = *l.caret_blink_ms;
  if (l.caret_fade) t.caret_fade = *l.caret_fade;
  if (l.caret_blink_timeout_ms) t.caret_blink_timeout_ms = *l.caret_blink_timeout_ms;
}

// The theme is touched only after the whole text has been read, so on an error the caller can go
// on with the layers it already has.
std::expected<void, std::string> Theme::apply_toml_str(Theme& theme, std::string_view text) {
  auto file = ThemeFile::from_toml(text);
  if (!file) return std::unexpected(file.error());
  ThemeFile::apply(*file, theme);
  return {};
}

// The same promise for a value from Lua: an error leaves the theme as it was, and its text carries
// no line or column.
std::expected<void, std::string> Theme::apply_value(Theme& theme, const JsonValue& value) {
  auto file = ThemeFile::from_value(value);
  if (!file) return std::unexpected(file.error());
  ThemeFile::apply(*file, theme);
  return {};
}

}  // namespace tarvell::ui
