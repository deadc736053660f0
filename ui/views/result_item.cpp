/*
 * Builds the element for one row of the result list, for an application, an indexed file or a
 * plugin row. The render function picks the colours and padding, then adds the icon, the text or
 * plugin widget, and the trailing chips from left to right. Colours and sizes come from the theme,
 * and a surface with a skin is drawn with it in place of the plain fill. The progress ring is
 * computed as points first and stroked later, when its canvas paints.
 */
#include "ui/views/result_item.h"

#include "base/text.h"
#include "ui/icons.h"
#include "ui/surface_fill.h"

#include <algorithm>
#include <cmath>

namespace tarvell::ui::result_item {
namespace {

constexpr float kTwoPi = 6.2831855f;

gui::Rgba rgba(HslaColor c) { return c.to_rgba(); }

// The slot itself is tested first because the second test dereferences it.
bool has_skin(const Theme& t, Surface s) { return t.skins[s] && *t.skins[s]; }

gui::Element chip_box(const Theme& theme) {
  return gui::div().flex_none().pad_x(theme.button_pad_x).rounded(theme.button_radius).relative();
}

// Plugin rows must have an icon here, since it is dereferenced unchecked; render skips the column
// for those without one. The final std::get throws if the item holds anything but the three
// handled types.
gui::Element icon_column(const domain::RankedItem& item, const Theme& theme, const views::IconMap& icons,
                         views::PathCache& paths) {
  const float size = theme.icon_size;
  if (auto* app = std::get_if<domain::Application>(&item)) {
    // A stored icon path counts only while the file exists; otherwise the lookup falls back to the
    // icon mapped to the application's own path.
    if (app->icon_path && views::path_exists_cached(paths, *app->icon_path))
      return gui::img(gui::ImagePath{*app->icon_path}).size(size).flex_none();
    return system_icon(app->path, theme, icons);
  }
  if (auto* file = std::get_if<domain::IndexedFile>(&item)) return system_icon(file->path, theme, icons);
  const auto& row = std::get<domain::PluginRow>(item);
  if (row.icon->is_product_mark()) return gui::img(icons::app_icon()).size(size).flex_none();
  return gui::div()
      .size(size)
      .flex_row()
      .flex_none()
      .items_center()
      .justify_center()
      .child(icons::glyph(*row.icon, theme.muted, glyph_size(size)));
}

// Gives "/home" for "/home/a.txt", and an empty string for a bare "a.txt" or for the root "/",
// which have no parent worth showing.
std::string parent_hint(const std::filesystem::path& path) {
  if (!path.has_relative_path() || !path.has_parent_path()) return {};
  return text::from_utf8_lossy(path.parent_path().native());
}

}  // namespace

// The explicit id wins, then the first action's key, then the plugin value, which rows of one
// plugin have in common.
std::string row_key(const domain::PluginRow& row) {
  if (row.id) return *row.id;
  if (!row.actions.empty()) return row.actions.front().invocation.key();
  return row.plugin;
}

bool is_conversation(const domain::PluginRow& row) { return row.id && *row.id == kConversationId; }

// A 28 unit icon box gives an 18 unit glyph.
float glyph_size(float icon_size) { return std::round(icon_size * 0.64285713f); }
// A ring of size 20 gets a stroke of 2.8; below roughly 7.2 the floor of 1 takes over.
float ring_stroke(float progress_size) { return std::max(progress_size * 0.14f, 1.0f); }
// Centres the ring within the row's right padding: padding 20 and ring 12 leave 4. A ring wider
// than the padding sits flush at 0.
float ring_right_inset(float pad_x, float progress_size) { return std::max(0.f, (pad_x - progress_size) / 2); }

// A missing entry and an entry without a path both give a placeholder of the same size, so the
// text beside it does not shift.
gui::Element system_icon(const std::filesystem::path& path, const Theme& theme, const views::IconMap& icons) {
  auto it = icons.find(path);
  if (it != icons.end() && it->second) return gui::img(gui::ImagePath{*it->second}).size(theme.icon_size).flex_none();
  return gui::div().size(theme.icon_size).flex_none().bg(gui::Fill(rgba(theme.icon_placeholder)));
}

gui::Element row_chip(const std::optional<domain::Icon>& icon, const std::string& label, const Theme& theme) {
  const bool skinned = has_skin(theme, Surface::Button);
  // The ink must follow the same skin test as the fill, or text meant for the plain background
  // would land on a skin.
  const HslaColor ink = skinned ? theme.button_text : theme.pin_text;
  auto chip = chip_box(theme).flex_row().items_center().gap(theme.font.pin_size * 0.4f).min_h(
      gui::px(theme.font.pin_size * 1.618f));
  chip = skin::fill(std::move(chip), theme.skins, Surface::Button, gui::Corners<float>::all(theme.button_radius),
                    theme.pin_background);
  chip.text_size(theme.font.pin_size).text_color(rgba(ink));
  if (icon) chip.child(icons::glyph(*icon, ink, theme.font.pin_size * 1.2f));
  if (!label.empty()) chip.child(gui::text(label));
  return chip;
}

gui::Element shortcut_chip(const std::string& text, const Theme& theme) {
  const bool skinned = has_skin(theme, Surface::Button);
  auto chip = chip_box(theme).pad_y(theme.button_pad_y * 0.5f);
  chip = skin::fill(std::move(chip), theme.skins, Surface::Button, gui::Corners<float>::all(theme.button_radius),
                    theme.button_background);
  return std::move(chip)
      .text_size(theme.font.label_size)
      .text_color(rgba(skinned ? theme.button_text : theme.muted))
      .child(gui::text(text));
}

gui::PathBuilder RingPath::path() const {
  gui::PathBuilder b;
  if (points.empty()) return b;
  b.move_to(points.front());
  for (std::size_t i = 1; i < points.size(); ++i) b.line_to(points[i]);
  return b;
}

// Approximates an arc by straight segments; start and sweep are fractions of a full turn. A sweep
// of 0.25 gives 12 segments and 13 points, a full turn 48 and 49.
std::optional<RingPath> ring_path(gui::Rect bounds, float width, float start, float sweep) {
  // Written as a negation so that NaN is rejected along with zero and negative sweeps.
  if (!(sweep > 0)) return std::nullopt;
  // Taking off the stroke width keeps the outer edge of the stroke within the bounds.
  const float r = (std::min(bounds.w, bounds.h) - width) * 0.5f;
  const gui::Point c{bounds.x + bounds.w * 0.5f, bounds.y + bounds.h * 0.5f};
  // Zero is the top of the circle, and with y growing downwards, larger values run clockwise.
  auto at = [&](float t) { return gui::Point{c.x + std::sin(kTwoPi * t) * r, c.y - std::cos(kTwoPi * t) * r}; };
  const int n = std::max(static_cast<int>(std::ceil(sweep * 48)), 1);
  RingPath p;
  p.width = width;
  p.points.reserve(static_cast<std::size_t>(n) + 1);
  p.points.push_back(at(start));
  for (int i = 1; i <= n; ++i) p.points.push_back(at(start + sweep * static_cast<float>(i) / static_cast<float>(n)));
  return p;
}

gui::Element progress_ring(const Theme& theme, RunningTask task, float pad_x) {
  const float stroke = ring_stroke(theme.progress_size);
  auto track_color = gui::Fill(rgba(theme.progress_track));
  auto arc_fill = theme.progress.to_gui();
  // The window's opacity reaches these strokes through the painter.
  auto paint = [=](gui::Rect b, gui::Painter& p, gui::Window&) {
    if (auto track = ring_path(b, stroke, 0, 1)) p.stroke_path(track->path(), stroke, track_color);
    if (auto arc = ring_path(b, stroke, task.start, task.sweep)) p.stroke_path(arc->path(), stroke, arc_fill);
  };
  // Absolute placement takes the ring out of the row's flex layout and relies on the row being
  // relative.
  return gui::div()
      .absolute()
      .top(0)
      .bottom(0)
      .right(ring_right_inset(pad_x, theme.progress_size))
      .flex_row()
      .items_center()
      .child(gui::div().size(theme.progress_size).flex_none().child(gui::canvas(paint).size_full()));
}

gui::Element render(const Inputs& in, const views::IconMap& icons, Lent& lent) {
  const Theme& theme = *in.theme;
  const domain::RankedItem& item = in.row->item;
  const auto* plugin = std::get_if<domain::PluginRow>(&item);
  const bool conv = plugin && is_conversation(*plugin);
  const float pad_x = theme.row_pad_x * (conv ? 2.f : 1.f);
  const float pad_y = theme.row_pad_y * (conv ? 2.f : 1.f);
  // A selected conversation row keeps normal text and background; it is marked by the accent edge
  // below instead.
  const bool highlighted = in.selected && !conv;
  const Surface surface = in.selected ? Surface::Selection : Surface::Row;

  auto row = gui::div()
                 .flex_row()
                 .relative()
                 .items_center()
                 .gap(theme.row_gap)
                 .pad_x(pad_x)
                 .pad_y(pad_y)
                 .text_color(rgba(highlighted ? theme.selection_text : theme.text))
                 .rounded(conv && in.conversation_captured ? 0.f : theme.row_radius);
  // Conversation rows take the plain background even when the theme has a skin for the surface.
  if (conv || !has_skin(theme, surface))
    row.bg(highlighted ? theme.selection.to_gui() : gui::Fill(rgba(theme.row_background)));
  else
    row.child(skin::layer(*theme.skins[surface], gui::Corners<float>::all(theme.row_radius)));
  if (conv && in.selected && !in.conversation_captured)
    row.border(gui::Edges<float>{0, 0, 0, 2}, rgba(theme.accent));
  if (!in.selected && !conv) row.hover_bg(gui::Fill(rgba(theme.row_hover)));

  if (!plugin || plugin->icon) row.child(icon_column(item, theme, icons, lent.paths));

  if (auto* app = std::get_if<domain::Application>(&item)) {
    // One line, cut without a mark.
    row.child(gui::div().flex_1().min_w_0().overflow_hidden().child(gui::text(app->display_name).whitespace_nowrap()));
  } else if (auto* file = std::get_if<domain::IndexedFile>(&item)) {
    // Scales the existing alpha rather than replacing it, so an alpha of 0.5 becomes 0.36.
    HslaColor hint = in.selected ? theme.selection_text.with_alpha(theme.selection_text.a * 0.72f) : theme.muted;
    row.child(gui::div()
                  .flex_col()
                  .flex_1()
                  .min_w_0()
                  .child(gui::text(file->name).truncate())
                  .child(gui::text(parent_hint(file->path))
                             .truncate()
                             .text_size(theme.font.small_size)
                             .text_color(rgba(hint))));
  } else {
    unsigned counter = 0;
    // The flag is set on a copy so that this row's selection state does not carry over to the
    // caller's next row.
    Lent row_lent = lent;
    row_lent.on_selection = highlighted;
    row.child(gui::div().flex_1().min_w_0().child(widget::render(plugin->widget, theme, plugin->plugin,
                                                                 row_key(*plugin), counter, in.widget_focus, row_lent)));
  }

  if (in.pin != PinState::None) {
    const bool pinned = in.pin == PinState::Pinned;
    const auto& icon = pinned ? theme.pin_icon : theme.recent_icon;
    const auto& label = pinned ? theme.pin_label : theme.recent_label;
    // A theme that supplies neither icon nor label for the state gets no chip, rather than an
    // empty one.
    if (icon || !label.empty_text()) row.child(row_chip(icon, label.str(), theme));
  }
  // Needs the same pad_x as the row, including the doubling for conversations, to stay centred in
  // the padding.
  if (in.task) row.child(progress_ring(theme, *in.task, pad_x));
  if (in.actions && !conv && (theme.actions_icon || !theme.actions_label.empty_text()))
    row.child(row_chip(theme.actions_icon, theme.actions_label.str(), theme));
  if (in.shortcut) row.child(shortcut_chip(*in.shortcut, theme));
  return row;
}

}  // namespace tarvell::ui::result_item
