// The launcher view's record and lifecycle: construction, placement,
// activation, dismissal, reloads and the settings view.
#include "ui/views/launcher.h"

#include "base/log.h"
#include "ui/tarvell.h"

#include <algorithm>
#include <cmath>

namespace tarvell::ui::views {
namespace {

constexpr const char* kLogTarget = "tarvell_ui::launcher";
// The layer's host never lets a window grow past what any screen could show.
constexpr float kMaxWindowSide = 16384;

gui::BackgroundAppearance appearance_of(WindowBackground b) {
  switch (b) {
    case WindowBackground::Opaque: return gui::BackgroundAppearance::Opaque;
    case WindowBackground::Transparent: return gui::BackgroundAppearance::Transparent;
    case WindowBackground::Blurred: break;
  }
  // Blurred is also the answer for a value outside the three enumerators, so every path returns.
  return gui::BackgroundAppearance::Blurred;
}

// A NaN or infinite side becomes the 16384 limit and a larger one is cut to it: 20000 gives 16384,
// while 800 stays 800.
gui::Size window_size_of(const Theme& t) {
  auto side = [](float v) { return std::isfinite(v) ? std::min(v, kMaxWindowSide) : kMaxWindowSide; };
  return {side(t.window_width), side(t.window_height)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Placement

std::optional<Origin> placement(std::optional<Origin> saved, double w, double h,
                                std::span<const gui::RectD> screens, std::optional<gui::PointD> pointer) {
  // fmax/fmin drop a NaN operand, as the overlap test needs.
  if (saved) {
    auto [x0, y0] = *saved;
    for (const auto& s : screens) {
      double left = std::fmax(x0, s.x), bottom = std::fmax(y0, s.y);
      // A sliver is enough to keep the saved place. An 800 wide window saved at x 1900 on a 1920
      // wide screen spans 1900 to 1920 there and passes; saved at x 1920 it spans nothing and
      // fails the strict test.
      double right = std::fmin(x0 + w, s.x + s.w), top = std::fmin(y0 + h, s.y + s.h);
      if (left < right && bottom < top) return saved;
    }
  }
  if (!pointer) return std::nullopt;
  for (const auto& s : screens) {
    // Half-open on both axes, so a pointer on the edge shared by two adjoining screens belongs to
    // just one of them.
    if (s.x <= pointer->x && pointer->x < s.x + s.w && s.y <= pointer->y && pointer->y < s.y + s.h) {
      // On a 1920 by 1080 screen at (0, 0), an 800 by 400 window gets x 560 and y 900 - 400 = 500.
      // One 1000 high would get y -100, which is raised to the screen's bottom at 0.
      return Origin{s.x + (s.w - w) * 0.5, std::fmax(s.y + (s.h * 5) / 6 - h, s.y)};
    }
  }
  return std::nullopt;
}

// Each axis is judged alone: 0.9 on both is no move, exactly 1 on either is one.
bool moved_since(Origin now, Origin ref) {
  double dx = std::fabs(now.first - ref.first), dy = std::fabs(now.second - ref.second);
  // Written so that a NaN difference counts as moved.
  return !(dx < 1) || !(dy < 1);
}

// ---------------------------------------------------------------------------
// Construction and release

gui::Entity<LauncherView> LauncherView::create(AppDeps deps, bool resident, gui::Window& window, gui::App& app) {
  return app.new_entity<LauncherView>(
      [&](gui::Cx<LauncherView>& cx) { return LauncherView(std::move(deps), resident, window, cx); });
}

LauncherView::LauncherView(AppDeps d, bool res, gui::Window& window, gui::Cx<LauncherView>& cx)
    : deps(std::move(d)), theme(deps.theme), images(cx.app().images()), resident(res) {
  app_ = &cx.app();
  window_ = &window;
  // 1-2: the field shares the view's focus, so typed keys reach it.
  focus = cx.focus_handle();
  window.focus(focus);
  // `active` stays false here, so the first report of an active window counts as a fresh
  // activation in on_activation and starts the query.
  window_active = window.is_active();
  input = new_query_input(cx.app(), focus, theme);
  input.update(cx.app(), [&](QueryInput& q, gui::Cx<QueryInput>&) { q.window_active = window_active; });
  // 3-4
  field_sub_ = cx.subscribe<QueryInputEvent>(
      input, [](LauncherView& v, const QueryInputEvent& ev, gui::Cx<LauncherView>& c) { v.on_field_event(ev, c); });
  activation_sub_ = cx.observe_window_activation(
      window, [](LauncherView& v, bool now, gui::Window& w, gui::Cx<LauncherView>& c) { v.on_activation(now, w, c); });
  // 5-7
  keymap = deps.keymap;
  start_alert_pump(cx);
  can_preview = window.can_preview();
  saved_origin = deps.saved_origin;
  // 8
  bind_preview_keys(cx);
}

// Members without a line here, such as the focus, the scroll handle and the two subscriptions, are
// destroyed after this body in reverse order of declaration. A new member whose release order
// matters needs its own line at its place in the record.
LauncherView::~LauncherView() {
  // In the record's order, the dependencies first; C++ alone would go last to first.
  deps.release();
  theme.reset();
  keymap = Keymap{};
  input = {};
  batches.clear();
  rows.clear();
  selected_key.reset();
  menu.reset();
  if (cancel) cancel->cancel();
  cancel.reset();
  pump.reset();
  toasts.clear();
  tasks.clear();
  row_hint_timer.reset();
  refresh_timer.reset();
  agent_pump.reset();
  conversation.reset();
  alert_pump.reset();
  motion = MotionFrame{};
  chord_prefix.clear();
  pending_capture.reset();
  path_exists.clear();
  icons.clear();
  icons_pending.clear();
  markdown = MarkdownCache{};
  images.entries.clear();
}

// ---------------------------------------------------------------------------
// Handlers

void LauncherView::reset_selection() {
  // The key names the row across merges, so zeroing the index alone would leave the old row
  // remembered.
  selected_key.reset();
  selection_moved = false;
  selected = 0;
  widget_focus.reset();
  scroll.scroll_to_top();
}

void LauncherView::set_field_active(bool on, gui::Cx<LauncherView>& cx) {
  input.update(cx.app(), [&](QueryInput& q, gui::Cx<QueryInput>& qcx) {
    // Compared before the flag is overwritten: the field repaints only on the change from inactive
    // to active.
    bool resumed = on && !q.window_active;
    q.window_active = on;
    if (resumed) qcx.notify();
  });
}

void LauncherView::on_field_event(QueryInputEvent ev, gui::Cx<LauncherView>& cx) {
  if (ev == QueryInputEvent::EmptyBackspace) {
    release_capture(cx);
    return;
  }
  // During a conversation an edit only repaints; the selection and the rows' query are left alone.
  if (conversation) {
    cx.notify();
    return;
  }
  reset_selection();
  kickoff(cx);
}

void LauncherView::on_activation(bool now, gui::Window& window, gui::Cx<LauncherView>& cx) {
  set_field_active(now, cx);
  window_active = now;
  if (now) {
    // A task of unknown progress is drawn as a turning arc and needs repainting on return; one
    // with a known fraction does not ask for it.
    bool spinning = std::ranges::any_of(task_rows(), [](const auto& t) { return !t.task.fraction; });
    if (spinning || motion.animating) cx.notify();
  }
  // Only the change from active to inactive dismisses, and only for a resident launcher. The
  // folder picker and an open preview may take focus without closing it.
  if (!now && active && resident && !picking_folders) {
    if (preview_state != PreviewState::None) {
      preview_state = PreviewState::Watching;
      log::debug(kLogTarget, "file preview took focus; launcher stays up");
      cx.spawn(&LauncherView::watch_preview).detach();
    } else {
      dismiss(cx);
    }
  } else if (preview_state == PreviewState::Watching && now) {
    // Focus came back from the preview, so the next loss of it dismisses again unless another
    // preview is asked for.
    preview_state = PreviewState::None;
  }
  if (now && !active) {
    handing_off = false;
    kickoff(cx);
  }
  // Stored last, because the tests above compare the new state with the previous one.
  active = now;
  (void)window;
}

// ---------------------------------------------------------------------------
// Lifecycle operations

void LauncherView::place_window(gui::Window& window, gui::Cx<LauncherView>& cx) {
  gui::Size size = window.size();
  auto frames = gui::screen_frames();
  auto target = placement(saved_origin, size.w, size.h, frames, gui::mouse_location());
  if (!target) return;
  // Kept as the reference for dismiss, so a position chosen here is not saved as if the user had
  // dragged the window there.
  origin = target;
  gui::App* app = &cx.app();
  cx.app().executor().post([app, t = *target] { set_window_origin(*app, t.first, t.second); });
}

void LauncherView::dismiss(gui::Cx<LauncherView>& cx) {
  if (!resident) {
    cx.app().quit();
    return;
  }
  if (auto at = window_origin(cx.app())) {
    // The last placement outranks the saved origin. Placed at (560, 500) and found at (560.4,
    // 500), nothing is saved; found at (600, 500), the new origin is. With neither reference
    // nothing is saved.
    std::optional<Origin> ref = origin ? origin : saved_origin;
    Origin now{at->x, at->y};
    if (ref && moved_since(now, *ref)) {
      saved_origin = now;
      origin = now;
      if (deps.save_origin) deps.save_origin(now.first, now.second);
    }
  }
  // Cleared before the panel closes, so an activation change that follows finds no preview to
  // watch.
  preview_state = PreviewState::None;
  if (can_preview && window_) {
    if (auto* p = window_->file_preview(); p && p->exists()) p->close();
  }
  menu.reset();
  chord_prefix.clear();
  pending_capture.reset();
  path_exists.clear();
  row_hints_shown = false;
  row_hints_held = false;
  row_hint_timer.reset();
  widget_focus.reset();
  if (!conversation) reset_selection();
  // Emptied before kickoff, so that the query does not run on the old text.
  input.update(cx.app(), [](QueryInput& q, gui::Cx<QueryInput>& qcx) { q.set_text_silent("", qcx); });
  kickoff(cx);
  // Set by hand so that a later report of lost focus does not dismiss twice, and the next
  // activation counts as a change and queries afresh.
  active = false;
  window_active = false;
  input.update(cx.app(), [](QueryInput& q, gui::Cx<QueryInput>&) { q.window_active = false; });
  if (window_) window_->hide();
}

void LauncherView::dismiss_row_hints(gui::Cx<LauncherView>& cx) {
  row_hint_timer.reset();
  row_hints_held = false;
  // Hints still waiting on their timer are cancelled without a repaint, as nothing was drawn.
  if (row_hints_shown) {
    row_hints_shown = false;
    cx.notify();
  }
}

void LauncherView::open_settings(gui::Window& window, gui::Cx<LauncherView>& cx) {
  menu.reset();
  chord_prefix.clear();
  pending_capture.reset();
  // Any captured conversation is released before the text goes in, so the settings text is run as
  // a query.
  release_capture(cx);
  input.update(cx.app(), [](QueryInput& q, gui::Cx<QueryInput>& qcx) { q.set_text_silent("settings ", qcx); });
  kickoff(cx);
  window.activate();
  cx.notify();
}

void LauncherView::apply_reload(const HotReload& reload, gui::Window& window, gui::Cx<LauncherView>& cx) {
  if (const auto* k = std::get_if<HotReload::Keymap>(&reload.v)) {
    keymap = k->keymap;
    bind_preview_keys(cx);
    // A half-typed chord belongs to the old keymap and must not be completed against the new one.
    chord_prefix.clear();
    cx.notify();
    return;
  }
  // std::get throws if the variant holds anything but a theme, so a new kind of reload needs its
  // own branch above.
  const auto& next = std::get<HotReload::Theme>(reload.v).theme;
  if (!next) return;
  // Must precede the assignment below, after which both sides would be the same theme. The raw
  // sizes are compared, so going from 20000 to 30000 still calls resize, with 16384 both times.
  bool resized = !theme || next->window_width != theme->window_width || next->window_height != theme->window_height;
  theme = next;
  input.update(cx.app(), [&](QueryInput& q, gui::Cx<QueryInput>& qcx) {
    // The field holds its own theme pointer and would go on drawing with the old one.
    q.theme = next;
    qcx.notify();
  });
  if (resized) window.resize(window_size_of(*next));
  window.set_background_appearance(appearance_of(next->window_background));
  set_window_fade(cx.app(), next->window_fade);
  cx.notify();
}

}  // namespace tarvell::ui::views
