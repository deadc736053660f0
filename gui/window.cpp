/*
 * Turns a tree of elements into pixels and routes input back to it. draw() runs the stages in a
 * fixed order: render() builds and resolves the tree if needed, layout() places it, prepaint()
 * collects hitboxes, listeners and id maps, paint_node() draws, and end_frame() drops state that
 * went unused. The dispatch methods walk the lists gathered by the last draw, which hold raw
 * pointers into the current tree. Change requests only set flags and ask the host for a frame.
 * State that must outlive a tree is kept in the window under hashed keys.
 */
#include "gui/window.h"

#include "gui/layout.h"

#include <QGuiApplication>
#include <QPainter>
#include <QStyleHints>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarvell::gui {

namespace {

// The order of the arguments matters, so a path of ids and the same ids reversed are hashed
// differently.
uint64_t mix(uint64_t h, uint64_t v) {
  // splitmix-style combination; ids only need to be well spread.
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0x7fb5d329728ea185ULL;
  h ^= h >> 27;
  return h;
}
// The common start of the id paths in render() and global_id_of(); the two must agree or lookups
// by id would find nothing.
constexpr uint64_t kRootPath = 0x51ed270b27d1c3a5ULL;

uint64_t str_hash(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// Decides which nodes get a hitbox and a place in listeners_. Pointer dispatch walks only that
// list, so a new kind of pointer listener has to be added here or it is not called on nodes that
// have nothing else from this list.
bool has_pointer_behaviour(const Node& n) {
  return !n.mouse_down.empty() || !n.mouse_up.empty() || !n.mouse_move.empty() || !n.scroll_wheel.empty() ||
         !n.click.empty() || n.style.hover_background || n.style.cursor || n.style.occlude ||
         n.on_link_click || n.style.overflow_y == Overflow::Scroll || n.style.overflow_x == Overflow::Scroll;
}

// Without a QGuiApplication there are no style hints to ask, so a fixed interval is used.
int double_click_interval_ms() {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    return app->styleHints()->mouseDoubleClickInterval();
  return 400;
}
int double_click_distance() {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    return app->styleHints()->mouseDoubleClickDistance();
  return 5;
}

}  // namespace

// The leading 1, 2 and 3 keep the kinds of id apart, so the string "7" and the number 7 are hashed
// from different starts.
uint64_t ElementId::hash() const {
  if (auto* s = std::get_if<std::string>(&v)) return mix(1, str_hash(*s));
  if (auto* p = std::get_if<std::pair<std::string, uint64_t>>(&v)) return mix(mix(2, str_hash(p->first)), p->second);
  return mix(3, std::get<uint64_t>(v));
}

// The pair ("row", 3) reads "row:3".
std::string ElementId::text() const {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* p = std::get_if<std::pair<std::string, uint64_t>>(&v)) return p->first + ":" + std::to_string(p->second);
  return std::to_string(std::get<uint64_t>(v));
}

// Folds the ids just as resolve() does. Nodes without an id add nothing there, so the path lists
// only the ancestors that have one, outermost first.
uint64_t global_id_of(std::initializer_list<ElementId> path) {
  uint64_t h = kRootPath;
  for (const auto& id : path) h = mix(h, id.hash());
  return h;
}

// Id 0 means no focus, so a handle with id 0 is not focused even when focused() is 0 as well.
bool FocusHandle::is_focused(const Window& w) const { return id_ != 0 && w.focused() == id_; }

// Lays the set fields over the inherited style and keeps the rest. The size has to be settled
// before the line height, which is resolved against the new t.size rather than the inherited one.
TextStyle TextStyleRefinement::apply(TextStyle t, float rem) const {
  if (color) t.color = *color;
  if (size) {
    if (auto v = size->resolve(t.size, rem)) t.size = *v;
  }
  if (families) t.font.families = *families;
  // A weight of 1000 becomes 900.
  if (weight) t.font.weight = std::clamp(*weight, 100.f, 900.f);
  if (italic) t.font.italic = *italic;
  // Auto removes an inherited line height instead of keeping it.
  if (line_height) {
    if (line_height->kind == Length::Kind::Auto)
      t.line_height.reset();
    else
      t.line_height = line_height->resolve(t.size, rem);
  }
  if (truncate) t.truncate = *truncate;
  if (nowrap) t.nowrap = *nowrap;
  return t;
}

// ---------------------------------------------------------------------------
// Builders

Element div() { return Element(NodeKind::Div); }

Element text(std::string s) {
  Element e(NodeKind::Text);
  e.node().text = std::move(s);
  return e;
}

Element styled_text(std::string s, std::vector<TextRun> runs) {
  Element e(NodeKind::Text);
  e.node().text = std::move(s);
  e.node().runs = std::move(runs);
  return e;
}

// The position of a range in `ranges` is the number that on_link_click receives. The id is needed
// too: a press is matched to its release by global id.
Element interactive_text(ElementId id, std::string s, std::vector<TextRun> runs, std::vector<ByteRange> ranges) {
  Element e = styled_text(std::move(s), std::move(runs));
  e.node().id = std::move(id);
  e.node().link_ranges = std::move(ranges);
  return e;
}

Element img(ImageSource src) {
  Element e(NodeKind::Image);
  e.node().image = std::move(src);
  return e;
}

// Neither growing nor shrinking keeps an icon at its own size in a crowded or roomy row.
Element svg(std::string asset_path) {
  Element e(NodeKind::Svg);
  e.node().svg_path = std::move(asset_path);
  e.node().style.grow = 0;
  e.node().style.shrink = 0;
  return e;
}

Element canvas(CanvasFn paint) {
  Element e(NodeKind::Canvas);
  e.node().canvas = std::move(paint);
  return e;
}

Element custom(std::unique_ptr<CustomElement> c) {
  Element e(NodeKind::Custom);
  e.node().custom = std::move(c);
  return e;
}

// ---------------------------------------------------------------------------
// Window

Window::Window(App& app, std::unique_ptr<WindowHost> host, Options opts)
    : app_(app), host_(std::move(host)), opts_(std::move(opts)) {
  app_.add_window(this);
  if (host_) {
    host_->attach(this);
    host_->set_kind(opts_.kind, app_.activation_policy());
  }
}

// The shared flag is cleared first. Deferred activation callbacks and subscriptions hold a copy of
// it and may run after the window is gone; they check it before touching the window.
Window::~Window() {
  *alive_ = false;
  app_.remove_window(this);
  tree_.reset();
}

// Rebuilds the tree at the next draw; request_repaint() keeps the tree and only lays it out and
// paints it again.
void Window::request_frame() {
  needs_render_ = true;
  schedule();
}

void Window::request_repaint() {
  needs_layout_ = true;
  schedule();
}

void Window::schedule() {
  if (host_) host_->request_frame();
}

// The host's size wins; the size in the options counts only for a window without a host.
Size Window::size() const { return host_ ? host_->size() : opts_.size; }

// Infinity and NaN become 1 rather than the upper limit; finite sides are held between 1 and
// 16384.
void Window::resize(Size s) {
  // A theme may ask for any size; the backing store may not follow it.
  s.w = std::clamp(std::isfinite(s.w) ? s.w : 1.f, 1.f, 16384.f);
  s.h = std::clamp(std::isfinite(s.h) ? s.h : 1.f, 1.f, 16384.f);
  opts_.size = s;
  if (host_) host_->resize(s);
  request_frame();
}

// Observers are deferred, not called here, so one may unsubscribe or the window may be destroyed
// before its turn; both flags are checked at that later time. The frame requested at the end also
// restarts animations, which end_frame() lets rest while the window is inactive.
void Window::set_active(bool active) {
  if (active == active_) return;
  active_ = active;
  auto alive = alive_;
  for (auto& o : activation_observers_) {
    auto obs = o;
    app_.defer([this, obs, active, alive] {
      if (*alive && obs->alive) obs->fn(active, *this);
    });
  }
  request_frame();
}

void Window::activate() {
  if (host_) host_->activate();
}
void Window::show() {
  if (host_) host_->show();
}
void Window::hide() {
  if (host_) host_->hide();
  // A hidden window sees no leave event; the pointer it knew is gone all the same.
  dispatch_mouse_leave();
}
bool Window::visible() const { return host_ ? host_->visible() : true; }
void Window::set_fade(bool on) {
  if (host_) host_->set_fade(on);
}
void Window::set_background_appearance(BackgroundAppearance a) {
  if (host_) host_->set_background_appearance(a);
}

float Window::line_height() const {
  if (tree_) return tree_->text_style.resolved_line_height();
  return opts_.text_style.resolved_line_height();
}

void Window::set_a11y_active(bool on) {
  if (on == a11y_active_) return;
  a11y_active_ = on;
  request_frame();
}

void Window::focus(const FocusHandle& h) {
  if (focused_ == h.id()) return;
  focused_ = h.id();
  request_frame();
}

// draw() clears input_ before painting, so the focused field has to register its handler again in
// every frame. Calls for a handle without focus are ignored.
void Window::handle_input(const FocusHandle& focus, Rect bounds, std::shared_ptr<InputHandler> handler) {
  if (!focus.is_focused(*this)) return;
  input_ = std::move(handler);
  input_bounds_ = bounds;
}

// Clearing o->alive also stops a call that set_active() has already deferred. The list itself is
// touched only if the window still exists, since the subscription may outlive it.
Subscription Window::observe_activation(std::function<void(bool, Window&)> f) {
  auto o = std::make_shared<Observer>(Observer{std::move(f)});
  activation_observers_.push_back(o);
  auto alive = alive_;
  return Subscription([this, o, alive] {
    o->alive = false;
    if (*alive) std::erase(activation_observers_, o);
  });
}

void Window::preview_file(const std::filesystem::path& path, const std::string& close_action) {
  if (!can_preview()) return;
  preview_->preview(path, app_.bindings_for_action(close_action));
}

// ---------------------------------------------------------------------------
// Frame

void Window::render() {
  // Without a root callback there is no tree, and draw() leaves the surface unpainted.
  if (!root_render_) {
    tree_.reset();
    return;
  }
  ++renders_;
  Element root = root_render_();
  tree_ = root.release();
  resolve(*tree_, nullptr, kRootPath, opts_.text_style);
  needs_render_ = false;
  needs_layout_ = true;
}

// Works from parent to child, because text style and id path are inherited. path_hash is passed by
// value: a node with an id extends it for its own subtree only, and a node without one hands its
// parent's value on unchanged.
void Window::resolve(Node& n, Node* parent, uint64_t path_hash, const TextStyle& inherited) {
  n.parent = parent;
  if (n.id) {
    path_hash = mix(path_hash, n.id->hash());
    n.global_id = path_hash;
  }
  n.text_style = n.style.text.apply(inherited, rem_size());
  // A custom element may change its style here, so this comes before base_style is taken.
  if (n.custom) {
    LayoutCx lcx(*this, n.text_style);
    n.custom->request_layout(n.style, lcx);
  }
  // An icon with neither side set becomes 16 by 16; with one side set, the other stays auto.
  if (n.kind == NodeKind::Svg && n.style.width.is_auto() && n.style.height.is_auto()) {
    n.style.width = px(16);
    n.style.height = px(16);
  }
  // The style before any spring is applied. reapply_springs() starts from this copy at each
  // layout, so animated values do not pile up.
  n.base_style = n.style;
  for (auto& c : n.children) resolve(*c, &n, path_hash, n.text_style);
}

void Window::reapply_springs(Node& n) {
  if (!n.springs.empty()) {
    Style s = n.base_style;
    Instant now = app_.now();
    for (auto& sp : n.springs) {
      // With an id the key stays the same when the tree is rebuilt, so the motion goes on; without
      // one it is tied to the node's address.
      uint64_t key = mix(n.global_id ? n.global_id : reinterpret_cast<uintptr_t>(&n), str_hash(sp.key));
      auto& st = element_state<SpringState>(key);
      // A spring seen for the first time starts at rest on its target, so an element does not
      // animate as it appears.
      if (!st.started) {
        st = {sp.target, 0, sp.target, now, true};
      }
      st.target = sp.target;
      // A gap of more than a second counts as one second, which bounds the number of steps below
      // to about a thousand.
      float dt = std::clamp(std::chrono::duration<float>(now - st.last).count(), 0.f, 1.f);
      st.last = now;
      const auto& pr = sp.params;
      // Negative stiffness or damping counts as 0, and the mass is kept above 0 because it is a
      // divisor.
      float k = std::max(pr.stiffness, 0.f), c = std::max(pr.damping, 0.f), m = std::max(pr.mass, 1e-3f);
      // Splits the time into equal steps of about 1 ms at most: 16.5 ms give 17 steps. Small steps
      // keep stiff springs from overshooting wildly after a slow frame.
      int steps = static_cast<int>(std::ceil(dt / 0.001f));
      float h = steps > 0 ? dt / static_cast<float>(steps) : 0;
      for (int i = 0; i < steps; ++i) {
        float a = (-k * (st.value - st.target) - c * st.velocity) / m;
        // The velocity is updated first and the new one moves the value; this order is steadier
        // for springs than using the old velocity.
        st.velocity += a * h;
        st.value += st.velocity * h;
      }
      float rest = pr.rest;
      // At rest only when both distance and speed are small. The speed limit scales with the
      // spring's natural frequency: rest 0.01, stiffness 100 and mass 1 allow a speed of 0.1.
      if (std::abs(st.value - st.target) <= rest && std::abs(st.velocity) <= rest * std::sqrt(k / m)) {
        st.value = st.target;
        st.velocity = 0;
      } else {
        animating_ = true;
      }
      if (sp.apply) sp.apply(s, st.value);
    }
    n.style = s;
  }
  for (auto& c : n.children) reapply_springs(*c);
}

void Window::layout() {
  if (!tree_) return;
  // Reset here and set again by springs still moving, or later by repeating icons while painting.
  animating_ = false;
  reapply_springs(*tree_);
  LayoutEnv env;
  env.text = &app_.text_system();
  env.images = &app_.images();
  env.rem = rem_size();
  // dispatch_scroll_wheel() builds its key in the same way; the two must match so that the wheel
  // moves the offset used by the layout.
  env.scroll_state = [this](Node& n) -> ScrollHandle::State& {
    uint64_t key = mix(n.global_id ? n.global_id : reinterpret_cast<uintptr_t>(&n), 0x5c);
    return element_state<ScrollHandle::State>(key);
  };
  layout_tree(*tree_, size(), env);
  if (tree_->style.width.is_auto()) tree_->bounds.w = std::max(tree_->bounds.w, 0.f);
  needs_layout_ = false;
}

// Visits a parent before its children and siblings in order, the order of painting. Read
// backwards, the lists therefore run from the topmost node down, which hit testing and bubbling
// rely on.
void Window::prepaint(Node& n, Rect clip) {
  n.clip = clip;
  if (n.global_id) by_id_[n.global_id] = &n;
  if (n.focus) focus_nodes_[n.focus->id()] = &n;
  if (n.style.hover_background) has_hover_styles_ = true;
  if (has_pointer_behaviour(n)) {
    n.hitbox = true;
    // Cut to the clip, so the part of a node scrolled out of view does not take the pointer.
    hitboxes_.push_back({&n, n.bounds.intersect(clip)});
    listeners_.push_back(&n);
  } else {
    n.hitbox = false;
  }
  if (n.custom) {
    PaintCx pcx(*this, nullptr, n.text_style);
    n.custom->prepaint(n.bounds, pcx);
  }
  Rect child_clip = clip;
  if (n.style.overflow_x != Overflow::Visible || n.style.overflow_y != Overflow::Visible) {
    Rect b = n.bounds;
    Rect c = clip;
    // Each axis is cut on its own, so content may spill sideways yet be clipped in height. With a
    // clip from 0 to 100, a box from 80 to 150 leaves 80 to 100; one starting at 120 leaves a
    // width of 0, not a negative one.
    if (n.style.overflow_x != Overflow::Visible) {
      c.x = std::max(clip.x, b.x);
      c.w = std::max(0.f, std::min(clip.right(), b.right()) - c.x);
    }
    if (n.style.overflow_y != Overflow::Visible) {
      c.y = std::max(clip.y, b.y);
      c.h = std::max(0.f, std::min(clip.bottom(), b.bottom()) - c.y);
    }
    child_clip = c;
  }
  for (auto& ch : n.children) prepaint(*ch, child_clip);
}

// Goes from the topmost hitbox down and collects those under the pointer. An occluding node is
// still hovered itself but hides what lies below it. Without a pointer position the set stays
// empty and the cursor returns to the arrow.
void Window::update_hover() {
  hovered_.clear();
  for (auto it = hitboxes_.rbegin(); mouse_ && it != hitboxes_.rend(); ++it) {
    if (!it->rect.contains(*mouse_)) continue;
    hovered_.insert(it->node);
    if (it->node->style.occlude) break;
  }
  CursorStyle c = CursorStyle::Arrow;
  for (auto it = hitboxes_.rbegin(); it != hitboxes_.rend(); ++it) {
    if (hovered_.count(it->node) && it->node->style.cursor) {
      c = *it->node->style.cursor;
      break;
    }
  }
  if (c != cursor_) {
    cursor_ = c;
    if (host_) host_->set_cursor(c);
  }
}

// Paints back to front: shadows, background, own content, children, then the border. Opacity is
// pushed first and popped last so that it covers the whole subtree.
void Window::paint_node(Node& n, Painter& p, int a11y_parent) {
  const Style& st = n.style;
  bool has_opacity = st.opacity < 1;
  if (has_opacity) p.push_opacity(st.opacity);
  if (a11y_active_ && n.a11y) {
    a11y_.push_back({*n.a11y, n.bounds, a11y_parent});
    // Children refer to this entry by its index; nodes without accessibility data pass on the
    // index of their nearest listed ancestor, or -1.
    a11y_parent = static_cast<int>(a11y_.size()) - 1;
  }
  for (const auto& s : st.shadows) p.paint_shadow(n.bounds, st.radii, s);
  std::optional<Fill> bg = st.background;
  if (st.hover_background && hovered(&n)) bg = st.hover_background;
  bool clips = st.overflow_x != Overflow::Visible || st.overflow_y != Overflow::Visible;
  if (bg) p.fill_quad(n.bounds, st.radii, *bg);

  switch (n.kind) {
    case NodeKind::Text: {
      Rect cb = n.bounds;
      float pl = st.padding.left.resolve(std::nullopt, rem_size()).value_or(0) + st.border_widths.left;
      float pt = st.padding.top.resolve(std::nullopt, rem_size()).value_or(0) + st.border_widths.top;
      Point o{cb.x + pl, cb.y + pt};
      if (n.truncated) n.truncated->paint(p.qt(), o, n.text_style.resolved_line_height());
      if (n.wrapped) n.wrapped->paint(p.qt(), o);
      break;
    }
    case NodeKind::Image: {
      if (!n.image) break;
      auto& e = app_.images().get(*n.image);
      if (e.state != ImageCache::State::Ready) break;
      Rect dst = n.bounds;
      if (st.object_fit == ObjectFit::ScaleDown && e.intrinsic.w > 0 && e.intrinsic.h > 0) {
        // The factor is at most 1, so small images are not enlarged. A 200 by 100 image in a 100
        // by 100 box gets 0.5 and is drawn 100 by 50, moved down by 25 to the middle.
        float s = std::min({1.f, dst.w / e.intrinsic.w, dst.h / e.intrinsic.h});
        float w = e.intrinsic.w * s, h = e.intrinsic.h * s;
        dst = {dst.x + (dst.w - w) / 2, dst.y + (dst.h - h) / 2, w, h};
      }
      if (!e.image.isNull()) {
        p.draw_image(e.image, {0, 0, static_cast<float>(e.image.width()), static_cast<float>(e.image.height())}, dst,
                     st.radii);
      } else if (!e.svg.isEmpty()) {
        // Rasterised at the drawn size, bounded by what is visible.
        Rect vis = dst.intersect(n.clip).intersect({0, 0, size().w, size().h});
        if (vis.empty()) break;
        float sc = scale_factor();
        QSize full(static_cast<int>(std::ceil(dst.w * sc)), static_cast<int>(std::ceil(dst.h * sc)));
        if (full.width() <= 4096 && full.height() <= 4096) {
          // Rasters are kept per size in device pixels, so a new size or scale factor gets a sharp
          // one of its own.
          uint64_t k = mix(static_cast<uint64_t>(full.width()), static_cast<uint64_t>(full.height()));
          auto it = e.svg_rasters.find(k);
          if (it == e.svg_rasters.end()) it = e.svg_rasters.emplace(k, ImageCache::rasterize_svg(e.svg, full)).first;
          p.draw_image(it->second, {0, 0, static_cast<float>(full.width()), static_cast<float>(full.height())}, dst,
                       st.radii);
        }
      }
      break;
    }
    case NodeKind::Svg: {
      const QByteArray* doc = app_.asset_svg(n.svg_path);
      if (!doc) break;
      Rect dst = n.bounds;
      Rect vis = dst.intersect(n.clip).intersect({0, 0, size().w, size().h});
      if (vis.empty()) break;
      float sc = scale_factor();
      int dw = static_cast<int>(std::ceil(dst.w * sc)), dh = static_cast<int>(std::ceil(dst.h * sc));
      if (dw > 4096 || dh > 4096 || dw <= 0 || dh <= 0) break;  // absurd glyph sizes draw nothing
      // The colour is not part of the key: the raster serves as a mask and is tinted when drawn,
      // so icons of several colours share one.
      uint64_t key = mix(mix(str_hash(n.svg_path), static_cast<uint64_t>(dw)), static_cast<uint64_t>(dh));
      auto it = svg_cache_.find(key);
      if (it == svg_cache_.end()) it = svg_cache_.emplace(key, ImageCache::rasterize_svg(*doc, QSize(dw, dh))).first;
      // Marks the raster as used in this frame; end_frame() drops the others.
      svg_used_.insert(key);
      bool transformed = n.repeat.has_value();
      if (transformed) {
        uint64_t rkey = mix(n.global_id ? n.global_id : reinterpret_cast<uintptr_t>(&n), str_hash(n.repeat->key));
        auto& rs = element_state<RepeatState>(rkey);
        Instant now = app_.now();
        if (!rs.started) rs = {now, true};
        // The phase runs from 0 up to but not including 1 and then starts over: an elapsed count
        // of 2500 with a period count of 1000 gives 0.5. A period of 0 stays at phase 0.
        float t = 0;
        if (n.repeat->period.count() > 0)
          t = static_cast<float>((now - rs.start).count() % n.repeat->period.count()) /
              static_cast<float>(n.repeat->period.count());
        Transform tr;
        if (n.repeat->apply) n.repeat->apply(tr, t);
        n.transform = tr;
        if (active_) animating_ = true;
        p.qt().save();
        // Moving the centre to the origin and back makes the icon turn and scale about its middle.
        // The rotation is in radians, while QPainter takes degrees.
        QPointF c(dst.x + dst.w / 2, dst.y + dst.h / 2);
        p.qt().translate(c);
        p.qt().rotate(tr.rotation * 180.0 / 3.14159265358979);
        p.qt().scale(tr.scale, tr.scale);
        p.qt().translate(-c);
      }
      p.draw_mask(it->second, dst, n.text_style.color);
      if (transformed) p.qt().restore();
      break;
    }
    case NodeKind::Canvas:
      if (n.canvas) n.canvas(n.bounds, p, *this);
      break;
    case NodeKind::Custom: {
      PaintCx pcx(*this, &p, n.text_style);
      n.custom->paint(n.bounds, pcx);
      break;
    }
    case NodeKind::Div: break;
  }

  // The same cut as for child_clip in prepaint(); if the two differed, children would be hit where
  // they are not seen, or the reverse.
  if (clips) {
    Rect cb = n.bounds;
    Rect c = n.clip;
    if (st.overflow_x != Overflow::Visible) {
      c.x = std::max(c.x, cb.x);
      c.w = std::max(0.f, std::min(n.clip.right(), cb.right()) - c.x);
    }
    if (st.overflow_y != Overflow::Visible) {
      c.y = std::max(c.y, cb.y);
      c.h = std::max(0.f, std::min(n.clip.bottom(), cb.bottom()) - c.y);
    }
    // A rounded box clips to its rounded shape.
    if (!(st.radii == Corners<float>{}) && st.overflow_x != Overflow::Visible && st.overflow_y != Overflow::Visible)
      p.push_clip(cb, st.radii);
    else
      p.push_clip(c);
  }
  for (auto& ch : n.children) paint_node(*ch, p, a11y_parent);
  if (clips) p.pop_clip();
  // The border lies above the children, as a frame.
  p.paint_border(n.bounds, st.radii, st.border_widths, st.border_color);
  if (has_opacity) p.pop_opacity();
}

// Building, layout and painting all happen here. A tree that nobody asked to rebuild is reused, so
// scrolling and springs cost a layout but no render.
void Window::draw(QPainter& qp) {
  if (needs_render_ || !tree_) render();
  if (needs_layout_) layout();
  ++frames_;
  // These hold raw pointers into the tree, which render() may just have replaced, so they are
  // emptied before prepaint() fills them again.
  hitboxes_.clear();
  listeners_.clear();
  by_id_.clear();
  focus_nodes_.clear();
  window_move_.clear();
  window_up_.clear();
  input_.reset();
  a11y_.clear();
  has_hover_styles_ = false;
  bool was_animating = animating_;
  Size sz = size();
  if (tree_) prepaint(*tree_, {0, 0, sz.w, sz.h});
  // Has to come between the two passes: it needs the new hitboxes, and paint_node() asks hovered()
  // for the hover background. It also corrects the hover when the layout moved under a resting
  // pointer.
  update_hover();
  Painter painter(qp, {0, 0, sz.w, sz.h}, scale_factor(), &shadows_);
  if (tree_) paint_node(*tree_, painter, -1);
  animating_ = animating_ || was_animating;
  needs_paint_ = false;
  end_frame();
  if (host_) {
    // Comes after painting, when the focused field has had its chance to register a handler.
    host_->input_method_changed();
    host_->frame_drawn();
  }
}

QImage Window::draw_image() {
  Size sz = size();
  float sc = scale_factor();
  // Sides are rounded up to whole device pixels: 100 by 50.5 at a scale of 2 gives 200 by 101. The
  // pixel ratio set below lets the painter keep working in logical units.
  QImage img(static_cast<int>(std::ceil(sz.w * sc)), static_cast<int>(std::ceil(sz.h * sc)),
             QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(sc);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    draw(p);
  }
  return img;
}

// Per-element state lasts only while it is used: an entry not touched since the previous call is
// erased, the others have their mark cleared for the next frame.
void Window::end_frame() {
  for (auto it = states_.begin(); it != states_.end();) {
    if (!it->second.touched) {
      it = states_.erase(it);
    } else {
      it->second.touched = false;
      ++it;
    }
  }
  std::erase_if(svg_cache_, [&](const auto& kv) { return !svg_used_.count(kv.first); });
  svg_used_.clear();
  app_.images().end_frame();
  if (animating_ && active_) {
    // Only the layout is repeated, which is where springs advance; the tree is not rebuilt for an
    // animation step.
    needs_layout_ = true;
    schedule();
  }
}

// The bounds are those of the last draw; an id that was not in that tree gives none.
std::optional<Rect> Window::bounds_of(uint64_t id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second->bounds;
}

bool Window::is_hovered(uint64_t id) const {
  auto it = by_id_.find(id);
  return it != by_id_.end() && hovered_.count(it->second);
}

// ---------------------------------------------------------------------------
// Dispatch

std::optional<size_t> Window::link_at(const Node& n, Point p) const {
  // Truncated text has no wrapped lines, so its links cannot be hit.
  if (n.link_ranges.empty() || !n.wrapped) return std::nullopt;
  float pl = n.style.padding.left.resolve(std::nullopt, kRemSize).value_or(0);
  float pt = n.style.padding.top.resolve(std::nullopt, kRemSize).value_or(0);
  Point local{p.x - n.bounds.x - pl, p.y - n.bounds.y - pt};
  const WrappedText& wt = *n.wrapped;
  if (local.y < 0 || local.y >= wt.size.h) return std::nullopt;
  size_t li = static_cast<size_t>(local.y / wt.line_height);
  if (li >= wt.lines.size()) return std::nullopt;
  const auto& line = wt.lines[li];
  if (local.x < 0 || local.x >= line.width) return std::nullopt;
  // Takes the character under the pointer, not the nearest boundary, so the right half of a link's
  // last letter still belongs to the link.
  size_t idx = wt.line_starts[li] + line.index_for_x(local.x);
  for (size_t i = 0; i < n.link_ranges.size(); ++i)
    if (idx >= n.link_ranges[i].start && idx < n.link_ranges[i].end) return i;
  return std::nullopt;
}

void Window::dispatch_mouse_down(MouseDownEvent ev) {
  mouse_ = ev.pos;
  pressed_ = ev.button;
  update_hover();
  // The click count: presses of one button in quick succession, close together.
  Instant now = app_.now();
  int count = 1;
  // Each press is compared with the one before it, not with the first, so a steady series counts
  // 1, 2, 3 and on. Another button, a pause or a larger distance starts again at 1.
  if (last_down_ && last_down_->button == ev.button &&
      now - last_down_->at <= std::chrono::milliseconds(double_click_interval_ms()) &&
      std::abs(ev.pos.x - last_down_->pos.x) <= double_click_distance() &&
      std::abs(ev.pos.y - last_down_->pos.y) <= double_click_distance())
    count = last_down_->count + 1;
  last_down_ = LastDown{now, ev.pos, ev.button, count};
  ev.click_count = count;

  // Candidates for a click are noted before listeners run. The global id is kept because the tree
  // may be rebuilt before the release; nodes without an id get no click.
  pending_clicks_.clear();
  for (Node* n : listeners_) {
    if (!hovered(n)) continue;
    if (!n->click.empty() && n->global_id) pending_clicks_.push_back({n->global_id, n, ev, std::nullopt});
    if (n->on_link_click) {
      if (auto li = link_at(*n, ev.pos)) pending_clicks_.push_back({n->global_id, n, ev, li});
    }
  }
  app_.begin_update();
  EventCx cx(app_, *this, DispatchPhase::Capture);
  // Capture runs from the outer nodes inwards and can stop the event before the inner ones see it;
  // the bubble pass below goes the other way.
  for (Node* n : listeners_) {
    if (!hovered(n)) continue;
    for (auto& l : n->mouse_down)
      if (l.phase == DispatchPhase::Capture && (!l.button || *l.button == ev.button) && cx.propagating()) l.fn(ev, cx);
  }
  cx.set_phase(DispatchPhase::Bubble);
  for (auto it = listeners_.rbegin(); it != listeners_.rend() && cx.propagating(); ++it) {
    Node* n = *it;
    if (!hovered(n)) continue;
    for (auto& l : n->mouse_down)
      if (l.phase == DispatchPhase::Bubble && (!l.button || *l.button == ev.button) && cx.propagating()) l.fn(ev, cx);
  }
  app_.end_update();
}

void Window::dispatch_mouse_up(MouseUpEvent ev) {
  mouse_ = ev.pos;
  pressed_.reset();
  update_hover();
  if (last_down_) ev.click_count = last_down_->count;
  app_.begin_update();
  EventCx cx(app_, *this, DispatchPhase::Bubble);
  // Window-wide listeners run first and wherever the pointer is; stopping propagation in one does
  // not keep the others from running.
  for (auto& f : window_up_) f(ev, cx);
  for (auto it = listeners_.rbegin(); it != listeners_.rend() && cx.propagating(); ++it) {
    Node* n = *it;
    bool over = hovered(n);
    for (auto& l : n->mouse_up) {
      if (l.button && *l.button != ev.button) continue;
      // An ordinary listener needs the pointer over its node, an outside listener needs it
      // elsewhere.
      if (l.outside == over) continue;
      if (cx.propagating()) l.fn(ev, cx);
    }
  }
  // A click is a press and a release over the same element; links need the
  // press and the release in the same range.
  auto pending = std::move(pending_clicks_);
  pending_clicks_.clear();
  // A context of its own, so a mouse_up listener that stops propagation does not suppress the
  // click.
  EventCx ccx(app_, *this, DispatchPhase::Bubble);
  for (auto it = pending.rbegin(); it != pending.rend() && ccx.propagating(); ++it) {
    // Looks the node up again by id instead of using the pointer from the press. The click is
    // dropped if the node has gone, is no longer hovered, or another button was released.
    auto found = by_id_.find(it->id);
    if (found == by_id_.end() || !hovered(found->second) || it->down.button != ev.button) continue;
    Node* n = found->second;
    if (it->link) {
      auto li = link_at(*n, ev.pos);
      if (li && *li == *it->link && n->on_link_click) n->on_link_click(*li, ccx);
      continue;
    }
    ClickEvent ce{it->down, ev};
    for (auto& f : n->click)
      if (ccx.propagating()) f(ce, ccx);
  }
  app_.end_update();
}

void Window::dispatch_mouse_move(MouseMoveEvent ev) {
  mouse_ = ev.pos;
  // The platform says which buttons are held; its word wins over the press
  // remembered here, whose release may have happened outside the window.
  // Only a headless caller may leave the buttons out.
  if (!ev.pressed && !host_) ev.pressed = pressed_;
  auto before = hovered_;
  update_hover();
  app_.begin_update();
  EventCx cx(app_, *this, DispatchPhase::Bubble);
  for (auto& f : window_move_) f(ev, cx);
  for (auto it = listeners_.rbegin(); it != listeners_.rend() && cx.propagating(); ++it) {
    Node* n = *it;
    if (!hovered(n)) continue;
    for (auto& f : n->mouse_move)
      if (cx.propagating()) f(ev, cx);
  }
  app_.end_update();
  // A repaint is needed only if some node has a hover background and the hovered set really
  // changed.
  if (has_hover_styles_ && before != hovered_) request_repaint();
}

void Window::dispatch_mouse_leave() {
  // With no position and nothing hovered there is nothing to clear.
  if (!mouse_ && hovered_.empty()) return;
  mouse_.reset();
  const bool had = !hovered_.empty();
  update_hover();
  if (has_hover_styles_ && had) request_repaint();
}

void Window::dispatch_scroll_wheel(ScrollWheelEvent ev) {
  mouse_ = ev.pos;
  update_hover();
  app_.begin_update();
  EventCx cx(app_, *this, DispatchPhase::Bubble);
  for (auto it = listeners_.rbegin(); it != listeners_.rend() && cx.propagating(); ++it) {
    Node* n = *it;
    if (!hovered(n)) continue;
    for (auto& f : n->scroll_wheel)
      if (cx.propagating()) f(ev, cx);
    // The innermost hovered scroll container scrolls itself.
    bool sx = n->style.overflow_x == Overflow::Scroll, sy = n->style.overflow_y == Overflow::Scroll;
    if (cx.propagating() && (sx || sy)) {
      ScrollHandle::State& ss =
          n->scroll ? n->scroll->state()
                    : element_state<ScrollHandle::State>(
                          mix(n->global_id ? n->global_id : reinterpret_cast<uintptr_t>(n), 0x5c));
      Point d = ev.pixels(n->text_style.resolved_line_height());
      Point o = ss.offset;
      // Offsets run from -max_offset to 0. With a maximum of 300, an offset of -290 moved by -30
      // stops at -300.
      if (sx) o.x = std::clamp(o.x + d.x, -ss.max_offset.w, 0.f);
      if (sy) o.y = std::clamp(o.y + d.y, -ss.max_offset.h, 0.f);
      if (!(o == ss.offset)) {
        ss.offset = o;
        request_repaint();
      }
      // Reached at the end of the range as well, so an outer container does not start to scroll
      // when the inner one can go no further.
      cx.stop_propagation();
    }
  }
  app_.end_update();
}

// From the root to the focused node. If nothing is focused, or the focused node is not in the last
// drawn tree, the path is the root alone, so its key handlers still work.
std::vector<Node*> Window::focus_path() {
  std::vector<Node*> path;
  if (!tree_) return path;
  Node* n = tree_.get();
  auto it = focus_nodes_.find(focused_);
  if (focused_ && it != focus_nodes_.end()) n = it->second;
  for (; n; n = n->parent) path.push_back(n);
  std::reverse(path.begin(), path.end());
  return path;
}

bool Window::dispatch_key_down(KeyDownEvent ev) {
  mods_ = ev.keystroke.mods;
  auto path = focus_path();
  std::vector<std::string> contexts;
  for (Node* n : path)
    if (n->key_context) contexts.push_back(*n->key_context);
  app_.begin_update();
  // Ends the update on each of the returns below.
  struct End {
    App& a;
    ~End() { a.end_update(); }
  } end{app_};
  EventCx cx(app_, *this, DispatchPhase::Bubble);
  // A bound action goes to the innermost node on the path that handles it. If none does, the key
  // carries on to the key_down listeners as if it were unbound.
  if (auto action = app_.match_binding(ev.keystroke, contexts)) {
    for (auto it = path.rbegin(); it != path.rend(); ++it)
      for (auto& [name, fn] : (*it)->actions)
        if (name == *action) {
          fn(cx);
          return true;
        }
  }
  cx.set_phase(DispatchPhase::Capture);
  for (Node* n : path)
    for (auto& [fn, phase] : n->key_down)
      if (phase == DispatchPhase::Capture && cx.propagating()) fn(ev, cx);
  cx.set_phase(DispatchPhase::Bubble);
  for (auto it = path.rbegin(); it != path.rend() && cx.propagating(); ++it)
    for (auto& [fn, phase] : (*it)->key_down)
      if (phase == DispatchPhase::Bubble && cx.propagating()) fn(ev, cx);
  if (!cx.propagating()) return true;
  // An unconsumed printable key is typed into the focused field.
  const auto& ks = ev.keystroke;
  if (input_ && ks.key_char && !ks.mods.control && !ks.mods.platform) {
    bool control_char = false;
    // Keys such as Enter, Tab or Backspace carry control characters and are not typed. Bytes of
    // multi-byte UTF-8 characters are 0x80 or above and pass.
    for (unsigned char c : *ks.key_char)
      if (c < 0x20 || c == 0x7f) control_char = true;
    if (!control_char) {
      // A copy of the shared pointer keeps the handler alive should the call lead to input_ being
      // replaced.
      auto h = input_;
      h->replace_text_in_range(std::nullopt, *ks.key_char);
      return true;
    }
  }
  return false;
}

void Window::dispatch_modifiers_changed(Modifiers mods) {
  // Compared with what the last key press or change left behind, so a repeated report of the same
  // modifiers calls no listener.
  if (mods == mods_) return;
  mods_ = mods;
  auto path = focus_path();
  app_.begin_update();
  EventCx cx(app_, *this, DispatchPhase::Bubble);
  ModifiersChangedEvent ev{mods};
  for (auto it = path.rbegin(); it != path.rend() && cx.propagating(); ++it)
    for (auto& fn : (*it)->modifiers_changed)
      if (cx.propagating()) fn(ev, cx);
  app_.end_update();
}

void Window::dispatch_input_method(const QInputMethodEvent& ev) {
  // Without a focused field that registered in the last draw, composition events are dropped.
  if (!input_) return;
  auto h = input_;
  app_.begin_update();
  apply_input_method_event(*h, ev);
  app_.end_update();
}

}  // namespace tarvell::gui
