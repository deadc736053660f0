/*
 * Turns a plugin's widget tree into elements, anew for each frame. The walk is recursive, and
 * buttons and toggles take numbers from the caller's counter in the order they are visited, so
 * focus and element ids name the same control while the tree keeps its shape. What has to outlast
 * a frame lives in the lent caches: parsed markdown, images by buffer, and the shared pulse and
 * text reveal of MotionFrame, where widgets also note that they are animating. Times and stamps
 * are read from those caches, so the frame must have been begun on them before rendering. Click
 * and paint callbacks own copies of their data, as they run after the render returns.
 */
#include "ui/views/widget.h"

#include "base/hash.h"
#include "base/text.h"
#include "gui/app.h"
#include "gui/paint.h"
#include "gui/window.h"
#include "ui/icons.h"
#include "ui/surface_fill.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

namespace tarvell::ui::widget {
namespace {

namespace w = domain::widget;
using std::chrono::duration;

constexpr float kTwoPi = 6.2831855f;
constexpr float kImageMaxHeight = 160;
// So much more than the rest that they give up less than a hair, which
// would already wrap a text laid out at its own width.
constexpr float kLastTextShrink = 1e6f;

gui::Rgba rgba(HslaColor c) { return c.to_rgba(); }

// Subtraction that stops at 0: sat_sub(3, 5) is 0, where the unsigned difference would wrap to a
// huge length.
std::size_t sat_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Takes the difference of two instants and gives it in fractional seconds.
float seconds(gui::Instant d) { return duration<float>(d).count(); }

gui::Element placeholder(std::string text, const Theme& theme) {
  return gui::div().text_color(rgba(theme.muted)).child(gui::text(std::move(text)));
}

// The colour is chosen in falling priority: the label's own hex value, muted, then, for a pulsing
// label, the theme's text colour. Without any of these none is set and the label inherits its
// row's, such as the selected row's text colour.
gui::Element label(const w::Label& l, const Theme& theme, MotionFrame& motion) {
  auto box = gui::div();
  if (l.bold) box.font_weight(700);
  if (l.small) box.text_size(theme.font.small_size);
  std::optional<HslaColor> color;
  // A string that does not parse leaves the colour empty, so the choices below still apply.
  if (l.color) color = theme::parse_hex(*l.color);
  if (!color && l.muted) color = theme.muted;
  // The pulse scales an alpha, so it needs a definite colour and cannot work on an inherited one.
  if (!color && l.pulse) color = theme.text;
  if (l.pulse) {
    // The first pulsing label sets the epoch and later ones reuse it, so all of them rise and fall
    // in step.
    if (!motion.pulse_epoch) motion.pulse_epoch = motion.now;
    float k = 1;
    // A clock reading before the epoch keeps full strength instead of feeding a negative time into
    // the wave.
    if (motion.now >= *motion.pulse_epoch) {
      float t = seconds(motion.now - *motion.pulse_epoch);
      // A cosine with a period of 1.4 seconds between 1 and 0.4: full at 0, 0.7 at 0.35 s, 0.4 at
      // 0.7 s, and full again at 1.4 s.
      k = 0.4f + 0.6f * (std::cos(kTwoPi * t / 1.4f) + 1) / 2;
    }
    color = color->with_alpha(color->a * k);
    // Noted on each frame that draws the label, since a pulse has no end of its own.
    motion.pulse_used = true;
    motion.animating = true;
  }
  if (color) box.text_color(rgba(*color));
  return std::move(box).child(gui::text(l.text));
}

gui::Element button(const w::Button& b, const Theme& theme, const std::string& plugin, const std::string& key,
                    unsigned& counter, std::optional<unsigned> focus, Lent& lent) {
  // Counted whether or not there is a focus, as the number also goes into the id. A counter that
  // starts at 0 makes the first control 1.
  const unsigned n = ++counter;
  const bool focused = focus == n;
  // The slot must be filled and must hold a picture; either one missing means the plain style.
  const bool skinned = theme.skins[Surface::Button] && *theme.skins[Surface::Button];
  // The border keeps its width of 1 in each state and only changes colour, down to fully
  // transparent on a skin. Gaining focus therefore does not move the label.
  gui::Rgba border = focused ? rgba(theme.accent) : skinned ? gui::Rgba{0, 0, 0, 0} : rgba(theme.button_border);
  auto radii = gui::Corners<float>::all(theme.button_radius);
  auto box = gui::div()
                 .id("pw-btn-" + key + "-" + std::to_string(n))
                 .a11y({.role = gui::A11yRole::Button, .label = b.label})
                 .pad_x(theme.button_pad_x)
                 .pad_y(theme.button_pad_y)
                 .rounded(radii)
                 .relative();
  // Done before the label is added, so that a skin lies beneath the text.
  box = skin::fill(std::move(box), theme.skins, Surface::Button, radii, theme.button_background);
  // The tree outlives this frame (clicks go against it), so the callback is copied.
  return std::move(box)
      .border(1, border)
      .text_color(rgba(theme.button_text))
      .child(gui::text(b.label))
      .on_click([fn = lent.view.on_button, plugin, cb = b.callback, pick = b.pick_folders](const gui::ClickEvent&,
                                                                                          gui::EventCx& cx) {
        // Without this the click would travel on to the row around the button and count as a click
        // on the row too.
        cx.stop_propagation();
        // The callback may be unset, and calling an empty std::function throws.
        if (fn) fn(plugin, cb, pick);
      });
}

gui::Element toggle(const w::Toggle& t, const Theme& theme, const std::string& plugin, const std::string& key,
                    unsigned& counter, std::optional<unsigned> focus, Lent& lent) {
  auto track = gui::div()
                   .w(theme.toggle_track_width)
                   .h(theme.toggle_track_height)
                   .flex_none()
                   .rounded(9999)
                   .p(theme.toggle_padding)
                   .flex_row()
                   .items_center()
                   .bg(t.value ? theme.toggle_track_on.to_gui() : gui::Fill(rgba(theme.toggle_track_off)))
                   .child(gui::div()
                              .size(theme.toggle_knob_size)
                              .flex_none()
                              .rounded(9999)
                              .bg(gui::Fill(rgba(t.value ? theme.toggle_knob_on : theme.toggle_knob_off))));
  // The knob's place comes from the track's alignment alone: at the end when on, at the start when
  // off.
  if (t.value)
    track.justify_end();
  else
    track.justify_start();
  // On the selection fill an accent track all but vanishes: a ring in the
  // selected row's text colour keeps its shape in sight.
  if (lent.on_selection) track.shadow(gui::BoxShadow{rgba(theme.selection_text), {0, 0}, 0, 1.5f});
  // Shares the sequence with the buttons, so two buttons followed by a toggle are 1, 2 and 3.
  const unsigned n = ++counter;
  auto el = gui::div()
                .id("pw-toggle-" + key + "-" + std::to_string(n))
                .a11y({.role = gui::A11yRole::Switch, .label = t.label, .toggled = t.value})
                .flex_row()
                .items_center()
                .gap(gui::rems(0.75f))
                .child(gui::text(t.label))
                .child(std::move(track));
  if (focus == n) el.border(1, rgba(theme.accent)).rounded(theme.button_radius);
  // The value to report is fixed when the toggle is drawn, and nothing is flipped here. Two clicks
  // on the same drawn toggle both report the same value, and the knob moves once a tree with the
  // new value is rendered.
  return std::move(el).on_click(
      [fn = lent.view.on_toggle, plugin, cb = t.callback, next = !t.value](const gui::ClickEvent&, gui::EventCx& cx) {
        cx.stop_propagation();
        if (fn) fn(plugin, cb, next);
      });
}

gui::Element table(const w::Table& t, const Theme& theme) {
  auto row_of = [&](const std::vector<std::string>& cells, bool header) {
    auto r = gui::div().flex_row().gap(theme.table_gap);
    for (const auto& c : cells) {
      // Rows are laid out independently; the columns line up because the cells of a row share its
      // width equally. A row with fewer cells than the others gets wider ones and falls out of
      // line.
      auto cell = gui::div().flex_1().child(gui::text(c));
      if (header) cell.text_color(rgba(theme.muted));
      r.child(std::move(cell));
    }
    return r;
  };
  // The header row is there even without headers: it keeps the gap above the first row.
  auto box = gui::div().flex_col().gap(theme.widget_column_gap).child(row_of(t.headers, true));
  for (const auto& r : t.rows) box.child(row_of(r, false));
  return box;
}

gui::Element icon(const w::Icon& i, const Theme& theme) {
  // The minimum width holds the place open when there is no icon, so neighbouring text stays where
  // it would be with one.
  auto box = gui::div().flex_row().flex_none().items_center().min_w(gui::px(theme.font.size));
  if (i.icon) box.child(icons::glyph(*i.icon, i.muted ? theme.muted : theme.text, theme.font.size));
  return box;
}

// Paints the commands in list order, later ones on top, with coordinates counted from the top left
// of the bounds.
void paint_canvas(const std::vector<domain::CanvasCmd>& cmds, const std::string& family, gui::Rect bounds,
                  gui::Painter& p, gui::Window& window) {
  const gui::Point o = bounds.origin();
  // A missing colour and one that does not parse both come back empty. Lines and texts are then
  // skipped, while shapes lose just that fill or stroke.
  auto color_of = [](const std::optional<std::string>& s) -> std::optional<gui::Rgba> {
    if (!s) return std::nullopt;
    if (auto c = theme::parse_hex(*s)) return c->to_rgba();
    return std::nullopt;
  };
  auto quad = [&](gui::Rect r, float radius, const std::optional<std::string>& fill,
                  const std::optional<std::string>& stroke) {
    std::optional<gui::Fill> f;
    if (auto c = color_of(fill)) f = gui::Fill(*c);
    auto s = color_of(stroke);
    // Without a stroke the edges have zero width, so the transparent colour passed along is never
    // seen.
    p.paint_quad(r, gui::Corners<float>::all(radius), f, s ? gui::Edges<float>::all(1) : gui::Edges<float>{},
                 s.value_or(gui::Rgba{0, 0, 0, 0}));
  };
  for (const auto& cmd : cmds) {
    if (auto* l = std::get_if<domain::canvas::Line>(&cmd.kind)) {
      auto c = color_of(l->color);
      if (!c) continue;
      gui::PathBuilder path;
      path.move_to(o + gui::Point{l->x1, l->y1}).line_to(o + gui::Point{l->x2, l->y2});
      // A width below 0.5, zero and negative included, is raised so that the line stays visible.
      p.stroke_path(path, std::max(l->width, 0.5f), gui::Fill(*c));
    } else if (auto* r = std::get_if<domain::canvas::Rect>(&cmd.kind)) {
      quad({o.x + r->x, o.y + r->y, r->w, r->h}, 0, r->fill, r->stroke);
    } else if (auto* ci = std::get_if<domain::canvas::Circle>(&cmd.kind)) {
      // A circle is a square with its corners rounded by the radius: centre (90, 45) and radius 16
      // give a square of 32 starting at (74, 29).
      quad({o.x + ci->cx - ci->r, o.y + ci->cy - ci->r, 2 * ci->r, 2 * ci->r}, ci->r, ci->fill, ci->stroke);
    } else if (auto* t = std::get_if<domain::canvas::Text>(&cmd.kind)) {
      auto c = color_of(t->color);
      if (!c) continue;
      gui::TextRun run;
      // The run is measured in bytes and has to cover the whole text.
      run.len = t->text.size();
      run.font.families = {family};
      run.color = *c;
      auto line = window.app().text_system().shape_line(t->text, t->size, std::span(&run, 1));
      p.draw_line(line, o + gui::Point{t->x, t->y}, t->size * 1.2f);
    }
  }
}

gui::Element canvas(const w::Canvas& c, const Theme& theme) {
  // The commands are copied because painting happens after this function has returned, when the
  // widget may be gone.
  auto cmds = std::make_shared<const std::vector<domain::CanvasCmd>>(c.commands);
  // Drawn in the row's font; nothing clips it to its box.
  return gui::div().w(c.width).h(c.height).flex_none().child(
      gui::canvas([cmds, family = theme.font.family](gui::Rect b, gui::Painter& p, gui::Window& win) {
        paint_canvas(*cmds, family, b, p, win);
      }).size_full());
}

// Weight of the reveal's tail after the text has caught up: 0 for the first 0.3 s, then easing out
// to 1 over the next quarter second. At 0.425 s, d is 0.125 and o is 0.5, which gives 0.75; from
// 0.55 s on it stays at 1.
float tail_weight(const Reveal& r, gui::Instant now) {
  if (!r.caught_up_at()) return 0;
  float d = std::max(0.f, seconds(now - *r.caught_up_at()) - 0.3f);
  float o = std::min(4 * d, 1.f);
  return o * (2 - o);
}

// Renders the parsed blocks, faded in along one reveal that all markdown widgets of the frame
// share. A source with reveal_from drives that reveal; one without it may take over a reveal left
// by a streamed text, and otherwise shows in full.
gui::Element markdown_widget(const w::Markdown& md, const Theme& theme, Lent& lent, unsigned n) {
  MotionFrame& motion = lent.motion;
  const MdBlocks blocks = lent.markdown.blocks(md.source);
  // L counts source bytes, T the text left once the markup is parsed away. The reveal works in the
  // units of T.
  const std::size_t L = md.source.size();
  std::size_t T = 0;
  for (const auto& b : *blocks) T += markdown::text_len(b);

  std::optional<RevealRamp> ramp;
  if (md.reveal_from) {
    // Source positions become text positions by counting back from the end. With L = 100, T = 90
    // and stream_len = 80, 20 bytes lie beyond the streamed part, so target is 70; a reveal_from
    // of 50 gives a floor of 40. The floor is capped so that it never passes the target.
    const std::size_t target = md.stream_len ? sat_sub(T, sat_sub(L, *md.stream_len)) : T;
    const std::size_t floor = std::min(sat_sub(T, sat_sub(L, *md.reveal_from)), target);
    if (!motion.reveal) motion.reveal.emplace(floor, motion.now);
    Reveal& r = *motion.reveal;
    const std::size_t P = md.stream_len && *md.stream_len < L ? *md.stream_len : L;
    r.source_len = P;
    // Remembers the streamed part by length and hash, so that the settled version of the same text
    // can be recognised later.
    r.source_hash = xxh3_64(std::string_view(md.source).substr(0, P));
    r.advance(floor, target, motion.now);
    motion.reveal_used = true;
    const float tail = tail_weight(r, motion.now);
    // More frames are needed while text is still hidden, while chunks remain, or while the tail
    // has yet to reach full weight. Revealed text is counted in fractions of a unit, hence kScale,
    // and the product is taken in 64 bits.
    if (r.revealed() < static_cast<std::uint64_t>(target) * Reveal::kScale || r.chunk_count() > 0 ||
        (r.caught_up_at() && tail < 1))
      motion.animating = true;
    ramp = r.ramp(target, motion.now, tail);
  } else if (motion.reveal && !motion.agent_running && !motion.reveal_used) {
    // The settled version of text that was streaming finishes its reveal.
    Reveal& r = *motion.reveal;
    // The settled text may be longer but has to begin with the remembered part. The length test
    // comes first, so a shorter text is ruled out before hashing.
    const bool same = L >= r.source_len &&
                      xxh3_64(std::string_view(md.source).substr(0, r.source_len)) == r.source_hash;
    // A text that does not match leaves the reveal alone: another markdown widget in the frame may
    // be the one it belongs to.
    if (same) {
      // Resumes only if the reveal was last advanced within half a second. After a longer gap it
      // is dropped and the text appears whole, instead of starting to move again.
      if (motion.now - r.last_tick() <= std::chrono::milliseconds(500)) {
        // The text is final now, so the target is all of it and the floor no longer matters.
        r.advance(0, T, motion.now);
        if (r.revealed() < static_cast<std::uint64_t>(T) * Reveal::kScale || r.chunk_count() > 0) {
          motion.reveal_used = true;
          motion.animating = true;
          ramp = r.ramp(T, motion.now, 1);
        } else {
          motion.reveal.reset();
        }
      } else {
        motion.reveal.reset();
      }
    }
  }

  // Scoped by its place among the row's markdown widgets, so that the links
  // of two of them in one row keep ids of their own.
  auto box = gui::div().id(gui::ElementId("pw-md", n)).flex_col().w_full().gap(gui::rems(0.25f));
  // Running position in the text of all blocks together, the same scale as the ramp's breakpoints.
  std::size_t start = 0;
  for (std::size_t i = 0; i < blocks->size(); ++i) {
    const MdBlock& b = (*blocks)[i];
    const std::size_t end = start + markdown::text_len(b);
    std::optional<markdown::Fade> fade;
    // With a first breakpoint at 70 and blocks of 40 and 50, the first ends at 40 and is drawn
    // plain; the second ends at 90 and fades, with 40 as its offset into the whole text.
    if (ramp && end > ramp->pairs[0].breakpoint) fade.emplace(markdown::Fade{*ramp, start});
    box.child(markdown::render_block(b, i, fade, theme));
    start = end;
  }
  return box;
}

}  // namespace

// Goes by the leading bytes alone, so a match says what to try decoding as, not that decoding will
// succeed.
std::optional<gui::ImageFormat> recognize_image(std::span<const std::uint8_t> b) {
  auto starts = [&](std::string_view sig, std::size_t at = 0) {
    // The size is checked before the compare, so short or empty input simply fails to match.
    return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
  };
  if (starts("\x89PNG")) return gui::ImageFormat::Png;
  if (starts("\xFF\xD8\xFF")) return gui::ImageFormat::Jpeg;
  // RIFF is a container that other formats, such as WAV, use as well, so the tag at byte 8 has to
  // agree.
  if (b.size() >= 12 && starts("RIFF") && starts("WEBP", 8)) return gui::ImageFormat::Webp;
  if (starts("GIF8")) return gui::ImageFormat::Gif;
  if (starts("BM")) return gui::ImageFormat::Bmp;
  // SVG is text without a fixed signature. The start is decoded lossily because the cut at 256
  // bytes may split a character.
  std::string head = text::from_utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(b.data()), std::min<std::size_t>(b.size(), 256)));
  std::string_view t = text::trim_start(head);
  // An XML declaration is enough, though the document may be something else; the failed decode
  // then shows in render_image.
  if (t.starts_with("<svg") || t.starts_with("<?xml")) return gui::ImageFormat::Svg;
  return std::nullopt;
}

std::optional<std::string> image_extension(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz", while ".png", "name." and "name" give none: a leading dot marks a
  // hidden file and not an extension.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  // Lowers ASCII letters only, independent of the locale, so "PNG" matches the list of known
  // extensions.
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The comparison is exact and the list is lower case, so callers pass what image_extension
// returns.
bool is_image_extension(std::string_view ext) {
  static constexpr std::array<std::string_view, 22> kKnown = {
      "ff",  "jpg", "png", "gif", "tif", "tga", "dds",  "bmp",  "ico",  "hdr",  "exr",
      "pbm", "pam", "ppm", "pgm", "qoi", "svg", "avif", "jpeg", "webp", "tiff", "farbfeld"};
  return std::find(kKnown.begin(), kKnown.end(), ext) != kKnown.end();
}

// A path need not be valid UTF-8, so it is made printable first.
std::string missing_image_text(const std::filesystem::path& path) {
  return "[missing image " + text::from_utf8_lossy(path.native()) + "]";
}

std::string unsupported_image_text(const std::optional<std::string>& ext) {
  return "[unsupported image format ." + (ext ? *ext : std::string("?")) +
         "; decodes png, jpeg, gif, webp, svg, bmp, ico, tiff\u2026]";
}

// A file is judged by its existence and extension, bytes in memory by their content. Anything that
// cannot be shown becomes a muted line of text, so the widget never vanishes silently.
gui::Element render_image(const w::Image& image, const Theme& theme, views::PathCache& paths, ImageCache& cache) {
  auto image_element = [](gui::ImageSource src) {
    // Natural size, scaled down (never up) to the height cap; a stretching parent does not widen it.
    return gui::img(std::move(src)).max_h(gui::px(kImageMaxHeight)).flex_none().self_align(gui::Align::Start);
  };
  if (auto* path = std::get_if<std::filesystem::path>(&image.image)) {
    // Goes through the path cache, as this runs on the UI thread for each frame.
    if (!views::path_exists_cached(paths, *path)) return placeholder(missing_image_text(*path), theme);
    auto ext = image_extension(*path);
    if (!ext || !is_image_extension(*ext)) return placeholder(unsupported_image_text(ext), theme);
    return image_element(gui::ImagePath{*path});
  }
  const domain::ImageBytes& bytes = std::get<domain::ImageBytes>(image.image);
  if (!bytes) return placeholder(std::string(kUnrecognizedImage), theme);
  // The buffer's address is the quick key, which spares hashing the bytes on each frame. The entry
  // stores the buffer next to its picture.
  const auto key = reinterpret_cast<std::uintptr_t>(bytes.get());
  ImageEntry* entry = nullptr;
  if (auto it = cache.entries.find(key); it != cache.entries.end()) {
    entry = &it->second;
    // Marks the entry as used in the current frame.
    entry->stamp = cache.stamp;
  } else {
    const std::uint64_t h =
        xxh3_64(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    std::optional<gui::ImageSource> src;
    // A flag of its own, because a match may carry an empty source: bytes already found
    // unrecognisable are not examined again.
    bool found = false;
    for (const auto& [k, e] : cache.entries) {
      // The hash only narrows the search; the full compare keeps two different pictures with equal
      // hashes apart. A plugin that sends the same bytes in a new buffer thus gets the source
      // already in use.
      if (e.hash == h && e.bytes && *e.bytes == *bytes) {
        src = e.image;
        found = true;
        break;
      }
    }
    if (!found) {
      if (auto fmt = recognize_image(*bytes)) src = gui::ImageBytes{bytes, *fmt};
    }
    // The pointer is taken after the insertion, once the scan over the entries is done.
    entry = &(cache.entries[key] = ImageEntry{bytes, h, std::move(src), cache.stamp});
  }
  // Bytes the layer could not decode (or refused: a header declaring a huge
  // picture) read as unrecognised too.
  if (!entry->image || cache.decoded().get(*entry->image).state == gui::ImageCache::State::Failed)
    return placeholder(std::string(kUnrecognizedImage), theme);
  return image_element(*entry->image);
}

namespace {

// `markdowns` counts the markdown widgets drawn so far in the row.
gui::Element render_tree(const domain::PluginWidget& widget, const Theme& theme, const std::string& plugin,
                         const std::string& row_key, unsigned& counter, std::optional<unsigned> focus, Lent& lent,
                         unsigned& markdowns) {
  // Containers recurse with the same counter and markdown count, so numbering runs depth first
  // through the whole row, not per container.
  return std::visit(
      [&](const auto& k) -> gui::Element {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, w::Label>) {
          return label(k, theme, lent.motion);
        } else if constexpr (std::is_same_v<K, w::Button>) {
          return button(k, theme, plugin, row_key, counter, focus, lent);
        } else if constexpr (std::is_same_v<K, w::Toggle>) {
          return toggle(k, theme, plugin, row_key, counter, focus, lent);
        } else if constexpr (std::is_same_v<K, w::Row>) {
          // A row's label and controls share one line, centred on it.
          auto box = gui::div().flex_row().items_center().gap(theme.widget_row_gap);
          if (k.spread) box.w_full().justify_between();
          for (std::size_t i = 0; i < k.children.size(); ++i) {
            const auto& c = k.children[i];
            auto el = render_tree(c, theme, plugin, row_key, counter, focus, lent, markdowns);
            // In a spread row each child gets a wrapper that may shrink below its content's width,
            // and the rule for the last text does not apply.
            if (k.spread) {
              box.child(gui::div().min_w_0().child(std::move(el)));
            } else if (std::holds_alternative<w::Label>(c.kind) && i + 1 == k.children.size() && i > 0) {
              // Too long a row wraps its last text (a hint after a title),
              // not every text on it: it gives up its width before the rest.
              box.child(std::move(el).flex_shrink(kLastTextShrink).min_w_0());
            } else {
              box.child(std::move(el));
            }
          }
          return box;
        } else if constexpr (std::is_same_v<K, w::Column>) {
          auto box = gui::div().flex_col().w_full().gap(theme.widget_column_gap);
          // Children are rendered in list order, which is also the order of their control numbers.
          for (const auto& c : k.children)
            box.child(render_tree(c, theme, plugin, row_key, counter, focus, lent, markdowns));
          return box;
        } else if constexpr (std::is_same_v<K, w::Table>) {
          return table(k, theme);
        } else if constexpr (std::is_same_v<K, w::Image>) {
          return render_image(k, theme, lent.paths, lent.images);
        } else if constexpr (std::is_same_v<K, w::Icon>) {
          return icon(k, theme);
        } else if constexpr (std::is_same_v<K, w::Canvas>) {
          return canvas(k, theme);
        } else {
          // The one kind left is markdown. It takes the count before the increment, so the first
          // in a row gets 0.
          return markdown_widget(k, theme, lent, markdowns++);
        }
      },
      widget.kind);
}

}  // namespace

gui::Element render(const domain::PluginWidget& widget, const Theme& theme, const std::string& plugin,
                    const std::string& row_key, unsigned& counter, std::optional<unsigned> focus, Lent& lent) {
  // Starts afresh for each call, whereas the control counter belongs to the caller and is left at
  // the number of the last control.
  unsigned markdowns = 0;
  return render_tree(widget, theme, plugin, row_key, counter, focus, lent, markdowns);
}

}  // namespace tarvell::ui::widget
