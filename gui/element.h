/*
 * Gives views a fluent way to describe what they show as a tree of nodes. Each Element owns one
 * Node; its setters write style, content and handlers into that node, and adding a child moves the
 * child's node into the parent's list, so a finished tree is owned from its root down. The window
 * then fills in the frame data of each Node, such as its inherited text style and its bounds.
 * State that must outlast one tree is held outside it, in shared handles such as ScrollHandle, or
 * is named by an id or key.
 */
#pragma once
// Elements: the immediate-mode tree a view's render builds, with its style
// (a flexbox subset, box decoration, inherited text style) and its handlers.
#include "gui/events.h"
#include "gui/geometry.h"
#include "gui/image.h"
#include "gui/keys.h"
#include "gui/text.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarvell::gui {

// Used here only by reference, so a declaration is enough and their full definitions need not be
// included.
class Painter;
class Window;
struct Node;
using Duration = std::chrono::nanoseconds;

// ---------------------------------------------------------------------------
// Style

struct Length {
  // The kind decides how value is read: as pixels, as hundredths of a base or as a multiple of the
  // rem size. Auto ignores value when resolving, though the defaulted equality still compares it.
  enum class Kind { Auto, Px, Pct, Rem };
  // A Length left unset is Auto and not zero, which is why fields that must start at zero are
  // given px(0).
  Kind kind = Kind::Auto;
  float value = 0;
  static Length automatic() { return {}; }
  static Length px(float v) { return {Kind::Px, v}; }
  static Length pct(float v) { return {Kind::Pct, v}; }  // 0..100
  static Length rem(float v) { return {Kind::Rem, v}; }
  bool is_auto() const { return kind == Kind::Auto; }
  // Px for Auto-free lengths; `base` for percentages (none: unresolved).
  std::optional<float> resolve(std::optional<float> base, float rem) const {
    // With a base of 300, pct(50) gives 150; with a rem of 16, rem(1.5) gives 24 whatever the
    // base. Auto and a percentage without a base both give nothing, so a caller that must tell
    // them apart has to look at kind.
    switch (kind) {
      case Kind::Auto: return std::nullopt;
      case Kind::Px: return value;
      case Kind::Rem: return value * rem;
      case Kind::Pct:
        if (!base) return std::nullopt;
        return *base * value / 100;
    }
    // Reached only when kind holds a value outside the enum; it keeps each path returning
    // something.
    return std::nullopt;
  }
  friend bool operator==(const Length&, const Length&) = default;
};
inline Length px(float v) { return Length::px(v); }
inline Length pct(float v) { return Length::pct(v); }
inline Length rems(float v) { return Length::rem(v); }

enum class FlexDirection { Row, Column };
enum class Align { Start, Center, End, Stretch };
enum class Justify { Start, Center, End, SpaceBetween };
enum class Position { Relative, Absolute };
enum class Overflow { Visible, Hidden, Scroll };
enum class CursorStyle { Arrow, IBeam, Pointer };
enum class ObjectFit { Fill, ScaleDown };

// The settled form of a text style: size and line height are plain pixels here, while the
// refinement below may still hold units and unset fields.
struct TextStyle {
  Rgba color{0, 0, 0, 1};
  float size = 16;  // px
  Font font{{".SystemUIFont"}, 400, false};
  std::optional<float> line_height;  // px; default size * kLineHeightFactor
  bool truncate = false;             // one line, cut with an ellipsis
  bool nowrap = false;
  // Without an explicit line height the result follows the font size, so doubling size doubles it
  // too. An explicit one stays at its pixel value whatever the size.
  float resolved_line_height() const { return line_height ? *line_height : size * kLineHeightFactor; }
};

// What one element changes in the text style it inherits. Unset is distinct from false, so a child
// can say italic(false) under an italic parent, which a plain bool could not express.
struct TextStyleRefinement {
  std::optional<Rgba> color;
  std::optional<Length> size;
  std::optional<std::vector<std::string>> families;
  std::optional<float> weight;
  std::optional<bool> italic;
  std::optional<Length> line_height;  // Pct is relative to the font size
  std::optional<bool> truncate, nowrap;
  // Takes the base by value, so the caller's style stays as it was. The rem size is needed because
  // size and line_height may be in rem, while TextStyle holds pixels.
  TextStyle apply(TextStyle base, float rem) const;
};

struct Style {
  FlexDirection direction = FlexDirection::Column;  // a plain box stacks its children
  // An item may shrink but does not grow unless told to. flex_none sets both to 0. flex_1 sets
  // both to 1 with a basis of 0 px, so by flexbox rules two such items share 300 px as 150 each,
  // whatever their content.
  float grow = 0, shrink = 1;
  Length basis;
  // All six start as Auto. For the minimums this differs from zero, hence min_w_0, which sets
  // px(0) explicitly instead of leaving the field alone.
  Length width, height, min_width, min_height, max_width, max_height;
  Edges<Length> padding{px(0), px(0), px(0), px(0)};
  Edges<Length> margin{px(0), px(0), px(0), px(0)};
  Edges<float> border_widths;
  Rgba border_color{0, 0, 0, 0};
  Position position = Position::Relative;
  Edges<Length> inset;  // Auto where not given
  Align align_items = Align::Stretch;
  // Unset leaves the placement to the parent's align_items; a value here overrides it for this one
  // item.
  std::optional<Align> align_self;
  Justify justify = Justify::Start;
  Length gap_x = px(0), gap_y = px(0);
  Overflow overflow_x = Overflow::Visible, overflow_y = Overflow::Visible;
  Corners<float> radii;
  std::optional<Fill> background;
  std::vector<BoxShadow> shadows;
  float opacity = 1;
  // A refinement and not a full TextStyle, so that fields the element does not set can still come
  // from its ancestors.
  TextStyleRefinement text;
  std::optional<Fill> hover_background;
  std::optional<CursorStyle> cursor;
  bool occlude = false;
  ObjectFit object_fit = ObjectFit::Fill;
};

// ---------------------------------------------------------------------------
// Ids, focus, scroll, a11y

struct ElementId {
  // Equality looks at which form is held as well as at its content, so the string "1" and the
  // number 1 are different ids.
  std::variant<std::string, std::pair<std::string, uint64_t>, uint64_t> v;
  // Lets a string literal be passed straight to the id setter; going through std::string would
  // take two user-defined conversions, which the language does not chain.
  ElementId(const char* s) : v(std::string(s)) {}
  ElementId(std::string s) : v(std::move(s)) {}
  ElementId(std::string s, uint64_t i) : v(std::pair{std::move(s), i}) {}
  ElementId(uint64_t i) : v(i) {}
  // Takes plain int literals. Without it a literal 0 would be ambiguous between the pointer and
  // the uint64_t constructor. A negative number wraps, so -1 becomes the largest uint64_t value.
  ElementId(int i) : v(static_cast<uint64_t>(i)) {}
  uint64_t hash() const;
  std::string text() const;
  friend bool operator==(const ElementId&, const ElementId&) = default;
};

// Shared by id; copies name the same focus target.
class FocusHandle {
 public:
  // A default handle carries id 0, which valid reports as no target, so 0 must not be handed out
  // as a real id. All default handles compare equal.
  FocusHandle() = default;
  explicit FocusHandle(uint64_t id) : id_(id) {}
  uint64_t id() const { return id_; }
  bool valid() const { return id_ != 0; }
  // The handle stores nothing but an id, so whether it has the focus is a question for a given
  // window.
  bool is_focused(const Window& w) const;
  friend bool operator==(const FocusHandle&, const FocusHandle&) = default;

 private:
  uint64_t id_ = 0;
};

// The scroll state of one scrollable element, shared between a view and the
// element that tracks it. Offsets are zero or negative.
class ScrollHandle {
 public:
  // Copies point to the same State. A view should keep one handle and pass copies to track_scroll;
  // a handle made anew in each render would start at offset zero every time.
  ScrollHandle() : s_(std::make_shared<State>()) {}
  Point offset() const { return s_->offset; }
  // Stores the point as given, with no clamping here, so callers keep the sign rule themselves: a
  // y of -40 means scrolled down by 40 px.
  void set_offset(Point p) { s_->offset = p; }
  Size max_offset() const { return s_->max_offset; }
  Rect bounds() const { return s_->bounds; }
  // The least scroll that shows child `index`, applied at the next layout.
  void scroll_to_item(size_t index) { s_->pending_item = index; }
  // Also drops a pending item, which would otherwise move the view away from the top again at the
  // next layout.
  void scroll_to_top() { s_->offset.y = 0; s_->pending_item.reset(); }
  // Leaves a request and not an offset, because where the bottom lies depends on the content's
  // size, which is known once layout has run.
  void scroll_to_bottom() { s_->to_bottom = true; }
  // Compares identity, not position: two separate handles that both stand at zero are not the
  // same.
  bool same_as(const ScrollHandle& o) const { return s_ == o.s_; }

  struct State {
    Point offset;
    Size max_offset;
    Rect bounds;
    std::optional<size_t> pending_item;
    bool to_bottom = false;
  };
  // Gives write access even through a const handle, since const covers the pointer and not what it
  // points to. Changes made here are seen by all copies.
  State& state() const { return *s_; }

 private:
  std::shared_ptr<State> s_;
};

enum class A11yRole { None, ComboBox, ListBox, Option, Menu, MenuItem, Button, Switch, Text, Group };

struct A11yProps {
  A11yRole role = A11yRole::None;
  std::string label;
  std::optional<std::string> value{};
  // For these states unset is not the same as false: expanded set to false describes something
  // collapsed, while unset says nothing about expanding.
  std::optional<bool> expanded{}, selected{}, toggled{};
  std::optional<size_t> pos_in_set{}, set_size{};
  bool active_descendant = false;
  bool editable = false;
};

// By the usual spring formula the critical damping for these defaults is 2 * sqrt(220 * 1), about
// 29.7. The default of 28 lies just below, so such a spring overshoots its target only very
// slightly. Changing stiffness or mass alone shifts that balance.
struct SpringParams {
  float stiffness = 220, damping = 28, mass = 1, rest = 1.f / 112;
};

// A 2-D transform for repeating animations: rotation about the centre.
struct Transform {
  // The defaults are the identity, so an animation callback need set only the field it animates.
  float rotation = 0;  // radians
  float scale = 1;
};

// ---------------------------------------------------------------------------
// Custom elements

class LayoutCx;
class PaintCx;

// An escape hatch for elements that lay out and paint themselves. request_layout runs before any
// bounds exist and can only influence them through the style, so work that depends on the final
// size belongs in prepaint or paint. The virtual destructor is needed because a Node deletes the
// object through this base type.
class CustomElement {
 public:
  virtual ~CustomElement() = default;
  // Refines the element's style before layout (sizes in particular).
  virtual void request_layout(Style& style, LayoutCx& cx) = 0;
  virtual void prepaint(Rect bounds, PaintCx& cx) = 0;
  virtual void paint(Rect bounds, PaintCx& cx) = 0;
};

// ---------------------------------------------------------------------------
// Nodes and the builder

using MouseDownFn = std::function<void(const MouseDownEvent&, EventCx&)>;
using MouseUpFn = std::function<void(const MouseUpEvent&, EventCx&)>;
using MouseMoveFn = std::function<void(const MouseMoveEvent&, EventCx&)>;
using ScrollWheelFn = std::function<void(const ScrollWheelEvent&, EventCx&)>;
using ClickFn = std::function<void(const ClickEvent&, EventCx&)>;
using KeyDownFn = std::function<void(const KeyDownEvent&, EventCx&)>;
using ModifiersFn = std::function<void(const ModifiersChangedEvent&, EventCx&)>;
using ActionFn = std::function<void(EventCx&)>;
using CanvasFn = std::function<void(Rect bounds, Painter&, Window&)>;
using LinkClickFn = std::function<void(size_t range_index, EventCx&)>;

enum class NodeKind { Div, Text, Image, Svg, Canvas, Custom };

// Counts bytes and not characters, so behind a multi-byte character a range starts further along
// than its character index.
struct ByteRange {
  size_t start = 0, end = 0;
};

// Can be moved but not copied, since children and custom are held by unique_ptr. Each child sits
// in its own heap allocation, so its address, and with it a raw parent pointer, stays valid while
// lists grow and elements move.
struct Node {
  NodeKind kind = NodeKind::Div;
  Style style;
  std::optional<ElementId> id;
  std::vector<std::unique_ptr<Node>> children;

  // Content
  std::string text;
  std::optional<std::vector<TextRun>> runs;  // styled text
  std::vector<ByteRange> link_ranges;        // interactive text
  // Receives an index into link_ranges, so the order of that list is part of the contract with the
  // handler. It is empty until set, and calling an empty std::function throws.
  LinkClickFn on_link_click;
  std::optional<ImageSource> image;
  std::string svg_path;
  CanvasFn canvas;
  std::unique_ptr<CustomElement> custom;

  // Behaviour
  struct MouseDown {
    std::optional<MouseButton> button;  // none: any
    MouseDownFn fn;
    // on_mouse_down and on_any_mouse_down leave this out and so get Bubble; capture_mouse_down
    // names Capture to be placed in the other phase.
    DispatchPhase phase = DispatchPhase::Bubble;
  };
  struct MouseUp {
    std::optional<MouseButton> button;
    MouseUpFn fn;
    // Tells the two release setters apart: on_mouse_up_out stores true, on_mouse_up stores false.
    bool outside = false;
  };
  // Handlers in these lists add up, as their setters append, so calling on_click twice keeps both.
  // Setters for single values, such as the focus handle or the width, replace what was there.
  std::vector<MouseDown> mouse_down;
  std::vector<MouseUp> mouse_up;
  std::vector<MouseMoveFn> mouse_move;
  std::vector<ScrollWheelFn> scroll_wheel;
  std::vector<ClickFn> click;
  std::vector<std::pair<KeyDownFn, DispatchPhase>> key_down;
  std::vector<ModifiersFn> modifiers_changed;
  std::vector<std::pair<std::string, ActionFn>> actions;
  std::optional<std::string> key_context;
  std::optional<FocusHandle> focus;
  std::optional<ScrollHandle> scroll;
  std::optional<A11yProps> a11y;
  // A node lasts no longer than its tree, so the moving value can't be kept here; the key names
  // the animation from one tree to the next. apply receives the style to change and a number.
  struct Spring {
    std::string key;
    float target = 0;
    SpringParams params;
    std::function<void(Style&, float)> apply;
  };
  std::vector<Spring> springs;
  struct Repeat {
    std::string key;
    Duration period{};
    std::function<void(Transform&, float)> apply;
  };
  // Holds one animation at most: a second animate_repeating replaces the first, whereas springs
  // collect in a list.
  std::optional<Repeat> repeat;

  // Frame data, filled by the window
  Node* parent = nullptr;
  uint64_t global_id = 0;  // hash of the id path; 0 without an id
  // Lets spring values be applied to the untouched style each time. Applied on top of an earlier
  // result, a relative change such as adding to a margin would pile up.
  Style base_style;        // before spring modifiers
  TextStyle text_style;    // resolved, inherited
  Rect bounds;             // border box in window coordinates
  // Runs from -1e9 to -1e9 + 2e9 = 1e9 on both axes, which in practice clips nothing. Finite
  // numbers keep edge arithmetic sound, where minus infinity plus infinity would give NaN.
  Rect clip{-1e9f, -1e9f, 2e9f, 2e9f};
  std::optional<WrappedText> wrapped;
  std::optional<ShapedLine> truncated;
  std::optional<Transform> transform;
  Point scroll_offset;
  bool hitbox = false;
};

// Move-only owner of a Node under construction. The constructor always allocates one, so setters
// use n_ without a check; after a move or a release it is null and the element must not be touched
// except to assign a new one.
class Element {
 public:
  explicit Element(NodeKind k = NodeKind::Div) : n_(std::make_unique<Node>()) { n_->kind = k; }
  Element(Element&&) noexcept = default;
  Element& operator=(Element&&) noexcept = default;
  Node& node() { return *n_; }
  // Gives up the node and leaves this element empty. child and children call it on elements they
  // took by value, so callers must move named elements in.
  std::unique_ptr<Node> release() { return std::move(n_); }

// Writes each setter twice. The & form serves a named element; the && form keeps a chain on a
// temporary an rvalue, so that div().p(4) can be returned or passed to child although Element
// can't be copied. The result refers to the same temporary, so it must be moved into an Element
// before the full expression ends. The body is variadic because it may contain commas outside
// parentheses.
#define TARVELL_GUI_SET(name, params, ...) \
  Element& name params& {                   \
    __VA_ARGS__;                            \
    return *this;                           \
  }                                         \
  Element&& name params&& {                 \
    __VA_ARGS__;                            \
    return std::move(*this);                \
  }
  // Flex
  TARVELL_GUI_SET(flex_row, (), n_->style.direction = FlexDirection::Row)
  TARVELL_GUI_SET(flex_col, (), n_->style.direction = FlexDirection::Column)
  TARVELL_GUI_SET(flex_grow, (float g = 1), n_->style.grow = g)
  TARVELL_GUI_SET(flex_shrink, (float s = 1), n_->style.shrink = s)
  TARVELL_GUI_SET(flex_shrink_0, (), n_->style.shrink = 0)
  TARVELL_GUI_SET(flex_basis, (Length l), n_->style.basis = l)
  TARVELL_GUI_SET(flex_1, (), (n_->style.grow = 1, n_->style.shrink = 1, n_->style.basis = px(0)))
  TARVELL_GUI_SET(flex_none, (), (n_->style.grow = 0, n_->style.shrink = 0))
  TARVELL_GUI_SET(gap, (Length l), (n_->style.gap_x = l, n_->style.gap_y = l))
  TARVELL_GUI_SET(gap, (float v), (n_->style.gap_x = px(v), n_->style.gap_y = px(v)))
  TARVELL_GUI_SET(items_start, (), n_->style.align_items = Align::Start)
  TARVELL_GUI_SET(items_center, (), n_->style.align_items = Align::Center)
  TARVELL_GUI_SET(items_end, (), n_->style.align_items = Align::End)
  TARVELL_GUI_SET(items_stretch, (), n_->style.align_items = Align::Stretch)
  TARVELL_GUI_SET(self_align, (Align a), n_->style.align_self = a)
  TARVELL_GUI_SET(justify_start, (), n_->style.justify = Justify::Start)
  TARVELL_GUI_SET(justify_center, (), n_->style.justify = Justify::Center)
  TARVELL_GUI_SET(justify_end, (), n_->style.justify = Justify::End)
  TARVELL_GUI_SET(justify_between, (), n_->style.justify = Justify::SpaceBetween)
  // Box
  TARVELL_GUI_SET(w, (Length l), n_->style.width = l)
  TARVELL_GUI_SET(w, (float v), n_->style.width = px(v))
  TARVELL_GUI_SET(h, (Length l), n_->style.height = l)
  TARVELL_GUI_SET(h, (float v), n_->style.height = px(v))
  TARVELL_GUI_SET(size, (float v), (n_->style.width = px(v), n_->style.height = px(v)))
  TARVELL_GUI_SET(size_full, (), (n_->style.width = pct(100), n_->style.height = pct(100)))
  TARVELL_GUI_SET(w_full, (), n_->style.width = pct(100))
  TARVELL_GUI_SET(h_full, (), n_->style.height = pct(100))
  TARVELL_GUI_SET(min_w, (Length l), n_->style.min_width = l)
  TARVELL_GUI_SET(min_h, (Length l), n_->style.min_height = l)
  TARVELL_GUI_SET(max_w, (Length l), n_->style.max_width = l)
  TARVELL_GUI_SET(max_h, (Length l), n_->style.max_height = l)
  TARVELL_GUI_SET(min_w_0, (), n_->style.min_width = px(0))
  TARVELL_GUI_SET(p, (float v), n_->style.padding = Edges<Length>::all(px(v)))
  TARVELL_GUI_SET(p, (Length v), n_->style.padding = Edges<Length>::all(v))
  TARVELL_GUI_SET(pad_x, (float v), (n_->style.padding.left = px(v), n_->style.padding.right = px(v)))
  TARVELL_GUI_SET(pad_y, (float v), (n_->style.padding.top = px(v), n_->style.padding.bottom = px(v)))
  TARVELL_GUI_SET(padding, (Edges<Length> e), n_->style.padding = e)
  TARVELL_GUI_SET(m, (float v), n_->style.margin = Edges<Length>::all(px(v)))
  TARVELL_GUI_SET(margin, (Edges<Length> e), n_->style.margin = e)
  TARVELL_GUI_SET(ml, (float v), n_->style.margin.left = px(v))
  TARVELL_GUI_SET(mr, (float v), n_->style.margin.right = px(v))
  TARVELL_GUI_SET(mt, (float v), n_->style.margin.top = px(v))
  TARVELL_GUI_SET(mb, (float v), n_->style.margin.bottom = px(v))
  // Position
  TARVELL_GUI_SET(relative, (), n_->style.position = Position::Relative)
  TARVELL_GUI_SET(absolute, (), n_->style.position = Position::Absolute)
  TARVELL_GUI_SET(inset, (float v), n_->style.inset = Edges<Length>::all(px(v)))
  TARVELL_GUI_SET(top, (float v), n_->style.inset.top = px(v))
  TARVELL_GUI_SET(right, (float v), n_->style.inset.right = px(v))
  TARVELL_GUI_SET(bottom, (float v), n_->style.inset.bottom = px(v))
  TARVELL_GUI_SET(left, (float v), n_->style.inset.left = px(v))
  TARVELL_GUI_SET(overflow_hidden, (), (n_->style.overflow_x = Overflow::Hidden, n_->style.overflow_y = Overflow::Hidden))
  TARVELL_GUI_SET(overflow_x, (Overflow o), n_->style.overflow_x = o)
  TARVELL_GUI_SET(overflow_y, (Overflow o), n_->style.overflow_y = o)
  // Decoration
  TARVELL_GUI_SET(border, (Edges<float> e, Rgba c), (n_->style.border_widths = e, n_->style.border_color = c))
  TARVELL_GUI_SET(border, (float v, Rgba c), (n_->style.border_widths = Edges<float>::all(v), n_->style.border_color = c))
  TARVELL_GUI_SET(rounded, (float r), n_->style.radii = Corners<float>::all(r))
  TARVELL_GUI_SET(rounded, (Corners<float> c), n_->style.radii = c)
  TARVELL_GUI_SET(bg, (Fill f), n_->style.background = f)
  TARVELL_GUI_SET(shadow, (BoxShadow s), n_->style.shadows.push_back(s))
  TARVELL_GUI_SET(opacity, (float o), n_->style.opacity = o)
  TARVELL_GUI_SET(hover_bg, (Fill f), n_->style.hover_background = f)
  TARVELL_GUI_SET(cursor, (CursorStyle c), n_->style.cursor = c)
  TARVELL_GUI_SET(occlude, (), n_->style.occlude = true)
  TARVELL_GUI_SET(object_fit, (ObjectFit f), n_->style.object_fit = f)
  // Text style, inherited by the subtree
  TARVELL_GUI_SET(text_color, (Rgba c), n_->style.text.color = c)
  TARVELL_GUI_SET(text_size, (Length l), n_->style.text.size = l)
  TARVELL_GUI_SET(text_size, (float v), n_->style.text.size = px(v))
  TARVELL_GUI_SET(font_family, (std::vector<std::string> f), n_->style.text.families = std::move(f))
  TARVELL_GUI_SET(font_weight, (float w), n_->style.text.weight = w)
  TARVELL_GUI_SET(italic, (bool i = true), n_->style.text.italic = i)
  TARVELL_GUI_SET(line_height, (Length l), n_->style.text.line_height = l)
  TARVELL_GUI_SET(truncate, (), n_->style.text.truncate = true)
  TARVELL_GUI_SET(whitespace_nowrap, (), n_->style.text.nowrap = true)
  // Identity and behaviour
  TARVELL_GUI_SET(id, (ElementId i), n_->id = std::move(i))
  TARVELL_GUI_SET(key_context, (std::string c), n_->key_context = std::move(c))
  TARVELL_GUI_SET(track_focus, (FocusHandle h), n_->focus = h)
  TARVELL_GUI_SET(track_scroll, (ScrollHandle h), n_->scroll = std::move(h))
  TARVELL_GUI_SET(a11y, (A11yProps p), n_->a11y = std::move(p))
  TARVELL_GUI_SET(on_mouse_down, (MouseButton b, MouseDownFn f), n_->mouse_down.push_back({b, std::move(f)}))
  TARVELL_GUI_SET(on_any_mouse_down, (MouseDownFn f), n_->mouse_down.push_back({std::nullopt, std::move(f)}))
  TARVELL_GUI_SET(capture_mouse_down, (MouseDownFn f),
                  n_->mouse_down.push_back({std::nullopt, std::move(f), DispatchPhase::Capture}))
  TARVELL_GUI_SET(on_mouse_up, (MouseButton b, MouseUpFn f), n_->mouse_up.push_back({b, std::move(f), false}))
  TARVELL_GUI_SET(on_mouse_up_out, (MouseButton b, MouseUpFn f), n_->mouse_up.push_back({b, std::move(f), true}))
  TARVELL_GUI_SET(on_mouse_move, (MouseMoveFn f), n_->mouse_move.push_back(std::move(f)))
  TARVELL_GUI_SET(on_scroll_wheel, (ScrollWheelFn f), n_->scroll_wheel.push_back(std::move(f)))
  TARVELL_GUI_SET(on_click, (ClickFn f), n_->click.push_back(std::move(f)))
  TARVELL_GUI_SET(on_key_down, (KeyDownFn f), n_->key_down.push_back({std::move(f), DispatchPhase::Bubble}))
  TARVELL_GUI_SET(capture_key_down, (KeyDownFn f), n_->key_down.push_back({std::move(f), DispatchPhase::Capture}))
  TARVELL_GUI_SET(on_modifiers_changed, (ModifiersFn f), n_->modifiers_changed.push_back(std::move(f)))
  TARVELL_GUI_SET(on_action, (std::string name, ActionFn f), n_->actions.push_back({std::move(name), std::move(f)}))
  TARVELL_GUI_SET(animate_spring, (std::string key, float target, SpringParams p, std::function<void(Style&, float)> f),
                  n_->springs.push_back({std::move(key), target, p, std::move(f)}))
  TARVELL_GUI_SET(animate_repeating, (std::string key, Duration period, std::function<void(Transform&, float)> f),
                  n_->repeat = Node::Repeat{std::move(key), period, std::move(f)})
  TARVELL_GUI_SET(on_link_click, (LinkClickFn f), n_->on_link_click = std::move(f))
  TARVELL_GUI_SET(child, (Element c), n_->children.push_back(c.release()))
  TARVELL_GUI_SET(children, (std::vector<Element> cs),
                  for (auto& c : cs) n_->children.push_back(c.release()))
#undef TARVELL_GUI_SET

  // A style change that has no builder of its own.
  template <class F>
  Element&& with_style(F f) && {
    // f must take the Style by reference, or it would change a copy. This exists for rvalues only,
    // so a named element needs std::move, and the result must be stored again.
    f(n_->style);
    return std::move(*this);
  }

 private:
  std::unique_ptr<Node> n_;
};

// The functions from here on start a chain: each returns an Element by value, ready for the
// setters above.
Element div();
Element text(std::string s);
Element styled_text(std::string s, std::vector<TextRun> runs);
// Text with clickable byte ranges: a press and a release in the same range clicks it.
Element interactive_text(ElementId id, std::string s, std::vector<TextRun> runs, std::vector<ByteRange> ranges);
Element img(ImageSource src);
// An SVG asset, size x size, flex-none, tinted with the text colour.
Element svg(std::string asset_path);
// The function is kept in the node and called later with the final bounds, after render has
// returned, so it must not capture locals of render by reference.
Element canvas(CanvasFn paint);
// Takes ownership, so the object is destroyed with its node; what must survive into the next tree
// has to be kept elsewhere.
Element custom(std::unique_ptr<CustomElement> e);

}  // namespace tarvell::gui
