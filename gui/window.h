#pragma once
// A window: the frame cycle (render, layout, prepaint, paint), per-id element
// state, hitboxes with occlusion, mouse/key/wheel dispatch with capture and
// bubble, focus and key contexts, the text-input slot, springs and repeating
// animations, and the accessibility snapshot.
#include "gui/app.h"
#include "gui/element.h"
#include "gui/input_handler.h"
#include "gui/paint.h"

#include <QImage>

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class QPainter;
class QWindow;

namespace tarvell::gui {

enum class BackgroundAppearance { Opaque, Transparent, Blurred };

// The platform side of a window. `Window` works without one (headless).
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual void attach(Window* w) = 0;
  virtual void request_frame() = 0;
  virtual Size size() const = 0;
  virtual float scale_factor() const = 0;
  virtual void resize(Size s) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
  virtual void activate() = 0;
  virtual void set_cursor(CursorStyle) {}
  virtual void set_background_appearance(BackgroundAppearance) {}
  virtual void input_method_changed() {}
  // The top-left corner in the platform's window coordinates; hidden windows
  // keep theirs.
  virtual std::optional<Point> origin() const { return std::nullopt; }
  virtual void set_origin(Point) {}
  virtual void set_kind(WindowKind, ActivationPolicy) {}
  // With fade on, show and hide animate the opacity (about 150 ms).
  virtual void set_fade(bool) {}
  // The Qt window behind the host, for the platform layer.
  virtual QWindow* native_window() { return nullptr; }
  // After every frame the window drew.
  virtual void frame_drawn() {}
};

// The system's file previewer, where there is one.
class FilePreview {
 public:
  virtual ~FilePreview() = default;
  virtual bool available() const = 0;
  // Shows the file; a press of one of `closing_keys` (not a repeat) while the
  // preview has the keyboard closes it.
  virtual void preview(const std::filesystem::path& path, std::vector<Keystroke> closing_keys) = 0;
  virtual bool exists() const = 0;
  virtual bool is_key() const = 0;
  virtual void close() = 0;
};

struct A11yNode {
  A11yProps props;
  Rect bounds;
  int parent = -1;  // index in the snapshot
};

class LayoutCx {
 public:
  LayoutCx(Window& w, const TextStyle& ts) : window_(w), style_(ts) {}
  Window& window() { return window_; }
  const TextStyle& text_style() const { return style_; }
  float line_height() const { return style_.resolved_line_height(); }

 private:
  Window& window_;
  const TextStyle& style_;
};

class PaintCx {
 public:
  PaintCx(Window& w, Painter* p, const TextStyle& ts) : window_(w), painter_(p), style_(ts) {}
  Window& window() { return window_; }
  // Null during prepaint.
  Painter* painter() { return painter_; }
  const TextStyle& text_style() const { return style_; }
  float line_height() const { return style_.resolved_line_height(); }

 private:
  Window& window_;
  Painter* painter_;
  const TextStyle& style_;
};

uint64_t global_id_of(std::initializer_list<ElementId> path);

class Window {
 public:
  struct Options {
    Size size{750, 500};
    float scale = 1;
    TextStyle text_style;  // the root of the inherited text style
    WindowKind kind = WindowKind::Normal;
  };
  // Headless when `host` is null.
  Window(App& app, std::unique_ptr<WindowHost> host, Options opts);
  Window(App& app, std::unique_ptr<WindowHost> host) : Window(app, std::move(host), Options{}) {}
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  App& app() { return app_; }
  WindowHost* host() { return host_.get(); }

  template <class V>
  void set_root(Entity<V> root) {
    rendered_.clear();
    rendered_.insert(root.id());
    root_render_ = [this, root]() -> Element {
      return root.update(app_, [this](V& v, Cx<V>& cx) -> Element { return v.render(*this, cx); });
    };
    request_frame();
  }
  // Renders a child view; notifying it re-renders this window.
  template <class V>
  Element view(const Entity<V>& v) {
    rendered_.insert(v.id());
    return v.update(app_, [this](V& s, Cx<V>& cx) -> Element { return s.render(*this, cx); });
  }
  bool renders(uint64_t entity_id) const { return rendered_.count(entity_id) > 0; }

  // A new render at the next frame.
  void request_frame();
  // Lay out and paint the kept tree again, without a render.
  void request_repaint();
  bool frame_pending() const { return needs_render_ || needs_layout_ || needs_paint_; }

  // Runs a frame: render when asked, layout, prepaint, paint.
  void draw(QPainter& p);
  // A frame into a new image of the window's device size (tests, headless).
  QImage draw_image();

  Size size() const;
  void resize(Size s);
  float scale_factor() const { return host_ ? host_->scale_factor() : opts_.scale; }
  bool is_active() const { return active_; }
  // From the host (or a test): the window became active or inactive.
  void set_active(bool active);
  void activate();
  void show();
  void hide();
  bool visible() const;
  void set_background_appearance(BackgroundAppearance a);
  WindowKind kind() const { return opts_.kind; }
  void set_fade(bool on);
  float rem_size() const { return kRemSize; }
  // The line height of the root text style.
  float line_height() const;
  bool a11y_active() const { return a11y_active_; }
  void set_a11y_active(bool on);
  std::vector<A11yNode> a11y_snapshot() const { return a11y_; }

  // Focus
  void focus(const FocusHandle& h);
  void blur() { focused_ = 0; }
  uint64_t focused() const { return focused_; }

  // During paint: the focused text field registers as the input handler.
  void handle_input(const FocusHandle& focus, Rect bounds, std::shared_ptr<InputHandler> handler);
  InputHandler* input_handler() { return input_.get(); }
  Rect input_bounds() const { return input_bounds_; }

  // During paint: window-wide mouse listeners, cleared every frame.
  void on_mouse_move(MouseMoveFn f) { window_move_.push_back(std::move(f)); }
  void on_mouse_up(MouseUpFn f) { window_up_.push_back(std::move(f)); }

  // Activation observers, run as deferred effects.
  Subscription observe_activation(std::function<void(bool, Window&)> f);

  // Dispatch (from the host; events use the last frame's hitboxes).
  void dispatch_mouse_down(MouseDownEvent ev);  // the click count is the layer's own
  void dispatch_mouse_up(MouseUpEvent ev);
  void dispatch_mouse_move(MouseMoveEvent ev);
  void dispatch_scroll_wheel(ScrollWheelEvent ev);
  // The pointer left the window (or the window was hidden): nothing stays
  // hovered until the next move, and the cursor is the arrow again.
  void dispatch_mouse_leave();
  // True when a binding, listener or the input handler consumed it.
  bool dispatch_key_down(KeyDownEvent ev);
  void dispatch_modifiers_changed(Modifiers mods);
  void dispatch_input_method(const QInputMethodEvent& ev);
  Modifiers modifiers() const { return mods_; }
  std::optional<Point> mouse_position() const { return mouse_; }

  // Queries on the last frame.
  std::optional<Rect> bounds_of(uint64_t global_id) const;
  std::optional<Rect> bounds_of(std::initializer_list<ElementId> path) const { return bounds_of(global_id_of(path)); }
  bool is_hovered(uint64_t global_id) const;
  CursorStyle cursor() const { return cursor_; }
  size_t frame_count() const { return frames_; }
  size_t render_count() const { return renders_; }
  bool animating() const { return animating_; }

  // File preview
  void set_file_preview(std::shared_ptr<FilePreview> p) { preview_ = std::move(p); }
  bool can_preview() const { return preview_ && preview_->available(); }
  void preview_file(const std::filesystem::path& path, const std::string& close_action);
  FilePreview* file_preview() { return preview_.get(); }

  // Per-id element state, dropped at the end of a frame that did not touch it.
  template <class S>
  S& element_state(uint64_t key) {
    auto& slot = states_[key];
    slot.touched = true;
    if (!slot.value.has_value() || slot.value.type() != typeid(S)) slot.value = S{};
    return std::any_cast<S&>(slot.value);
  }
  size_t element_state_count() const { return states_.size(); }

  const TextStyle& root_text_style() const { return opts_.text_style; }
  Node* root_node() { return tree_.get(); }

 private:
  struct Hitbox {
    Node* node;
    Rect rect;  // clipped
  };
  struct SpringState {
    float value = 0, velocity = 0, target = 0;
    Instant last{};
    bool started = false;
  };
  struct RepeatState {
    Instant start{};
    bool started = false;
  };
  struct Pending {
    uint64_t id;
    Node* node;
    MouseDownEvent down;
    std::optional<size_t> link;
  };

  void render();
  void resolve(Node& n, Node* parent, uint64_t path_hash, const TextStyle& inherited);
  void reapply_springs(Node& n);
  void layout();
  void prepaint(Node& n, Rect clip);
  void paint_node(Node& n, Painter& p, int a11y_parent);
  void update_hover();
  bool hovered(const Node* n) const { return hovered_.count(n) > 0; }
  std::vector<Node*> focus_path();
  std::optional<size_t> link_at(const Node& n, Point p) const;
  void end_frame();
  void schedule();

  App& app_;
  std::unique_ptr<WindowHost> host_;
  Options opts_;
  std::function<Element()> root_render_;
  std::unordered_set<uint64_t> rendered_;
  std::unique_ptr<Node> tree_;
  bool needs_render_ = true, needs_layout_ = true, needs_paint_ = true;
  bool active_ = false;
  bool a11y_active_ = false;
  uint64_t focused_ = 0;
  Modifiers mods_;
  std::optional<Point> mouse_;
  std::optional<MouseButton> pressed_;

  // Per frame
  std::vector<Hitbox> hitboxes_;
  std::vector<Node*> listeners_;  // nodes with mouse listeners, in paint order
  std::unordered_set<const Node*> hovered_;
  std::unordered_map<uint64_t, Node*> by_id_;
  std::unordered_map<uint64_t, Node*> focus_nodes_;
  std::vector<MouseMoveFn> window_move_;
  std::vector<MouseUpFn> window_up_;
  std::shared_ptr<InputHandler> input_;
  Rect input_bounds_;
  std::vector<A11yNode> a11y_;
  CursorStyle cursor_ = CursorStyle::Arrow;
  bool animating_ = false;
  bool has_hover_styles_ = false;
  size_t frames_ = 0, renders_ = 0;

  struct StateSlot {
    std::any value;
    bool touched = false;
  };
  std::unordered_map<uint64_t, StateSlot> states_;
  std::vector<Pending> pending_clicks_;
  struct LastDown {
    Instant at{};
    Point pos;
    MouseButton button = MouseButton::Left;
    int count = 0;
  };
  std::optional<LastDown> last_down_;

  struct Observer {
    std::function<void(bool, Window&)> fn;
    bool alive = true;
  };
  std::vector<std::shared_ptr<Observer>> activation_observers_;
  std::shared_ptr<FilePreview> preview_;
  ShadowCache shadows_;
  std::unordered_map<uint64_t, QImage> svg_cache_;
  std::unordered_set<uint64_t> svg_used_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

template <class T>
template <class F>
Subscription Cx<T>::observe_window_activation(Window& window, F f) {
  App* app = &app_;
  WeakEntity<T> me = weak_entity();
  return window.observe_activation([app, me, f = std::move(f)](bool active, Window& w) {
    me.update(*app, [&](T& self, Cx<T>& cx) { f(self, active, w, cx); });
  });
}

// An input handler that forwards to a view, each call as an update of it.
// T implements the same operations with `(…, Window&, Cx<T>&)` appended.
template <class T>
class EntityInputHandler final : public InputHandler {
 public:
  EntityInputHandler(App& app, Window& w, WeakEntity<T> e) : app_(app), window_(w), e_(std::move(e)) {}
  void replace_text_in_range(std::optional<Range16> r, std::string_view t) override {
    e_.update(app_, [&](T& v, Cx<T>& cx) { v.replace_text_in_range(r, t, window_, cx); });
  }
  void replace_and_mark_text_in_range(std::optional<Range16> r, std::string_view t,
                                      std::optional<Range16> sel) override {
    e_.update(app_, [&](T& v, Cx<T>& cx) { v.replace_and_mark_text_in_range(r, t, sel, window_, cx); });
  }
  std::optional<std::string> text_for_range(Range16 r, Range16& adj) override {
    std::optional<std::string> out;
    e_.update(app_, [&](T& v, Cx<T>& cx) { out = v.text_for_range(r, adj, window_, cx); });
    return out;
  }
  std::optional<SelectedRange> selected_text_range() override {
    std::optional<SelectedRange> out;
    e_.update(app_, [&](T& v, Cx<T>& cx) { out = v.selected_text_range(window_, cx); });
    return out;
  }
  std::optional<Range16> marked_text_range() override {
    std::optional<Range16> out;
    e_.update(app_, [&](T& v, Cx<T>& cx) { out = v.marked_text_range(window_, cx); });
    return out;
  }
  void unmark_text() override {
    e_.update(app_, [&](T& v, Cx<T>& cx) { v.unmark_text(window_, cx); });
  }
  std::optional<Rect> bounds_for_range(Range16 r, Rect b) override {
    std::optional<Rect> out;
    e_.update(app_, [&](T& v, Cx<T>& cx) { out = v.bounds_for_range(r, b, window_, cx); });
    return out;
  }
  std::optional<size_t> character_index_for_point(Point p) override {
    std::optional<size_t> out;
    e_.update(app_, [&](T& v, Cx<T>& cx) { out = v.character_index_for_point(p, window_, cx); });
    return out;
  }

 private:
  App& app_;
  Window& window_;
  WeakEntity<T> e_;
};

}  // namespace tarvell::gui
