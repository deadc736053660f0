// The launcher window: the sheet with the drag canvas, the query row with its
// chip and trailing item, the result list in its sideways slide, the action
// menu overlay and the toast strip, rebuilt from the view's state on every
// render; and the driver that re-renders every 33 ms while something moves.
#include "base/log.h"
#include "domain/agent.h"
#include "ui/action.h"
#include "ui/surface_fill.h"
#include "ui/views/launcher.h"

#include <numbers>

namespace tarvell::ui::views {
namespace {

// Builds the launcher's element tree from the view's fields and keeps it moving. A render makes
// the result rows first, starts the repaint loop if needed, then builds menu, toasts, query row
// and list, and stacks them in the sheet. Parts with nothing to show come back as empty optionals
// and are left out. Listeners pass events to view methods, whose changes show at the next render.
// The theme must be set beforehand, since it is dereferenced throughout.
constexpr const char* kLogTarget = "tarvell_ui::launcher";
// The most of the query row a task indicator takes, in percent.
constexpr float kTaskIndicatorShare = 45;

// Both the slot and what it holds must test true before a caller takes the skin out of it. Without
// a skin, the callers below draw a plain border or background.
bool has_skin(const Theme& t, Surface s) { return t.skins[s] && *t.skins[s]; }
gui::Rgba rgba(const HslaColor& c) { return c.to_rgba(); }

bool spinning(const std::vector<TaskRow>& running) {
  return std::ranges::any_of(running, [](const TaskRow& r) { return !r.task.fraction; });
}

// Draws nothing; while painted it hands the window-wide pointer moves and
// releases to the window drag, so a drag goes on outside the sheet.
class DragCanvas final : public gui::CustomElement {
 public:
  DragCanvas(gui::MouseMoveFn moved, gui::MouseUpFn ended) : moved_(std::move(moved)), ended_(std::move(ended)) {}
  // Absolute and of zero size, so it takes no room among the sheet's children. The handlers set in
  // paint are for the whole window and do not depend on this box.
  void request_layout(gui::Style& style, gui::LayoutCx&) override {
    style.position = gui::Position::Absolute;
    style.width = gui::px(0);
    style.height = gui::px(0);
  }
  void prepaint(gui::Rect, gui::PaintCx&) override {}
  void paint(gui::Rect, gui::PaintCx& cx) override {
    // Both callbacks are passed on without being moved from, so that another paint of this element
    // still has them.
    cx.window().on_mouse_move(moved_);
    cx.window().on_mouse_up(ended_);
  }

 private:
  gui::MouseMoveFn moved_;
  gui::MouseUpFn ended_;
};

// Over the action menu's panel: a fade and a chevron at each edge beyond
// which more items lie, read from the panel's scroll as it was laid out.
gui::Element menu_more_cue(gui::ScrollHandle scroll, const Theme& t) {
  // Colours and radius are captured by value, because the callback runs at paint time, after this
  // function has returned.
  return gui::canvas([scroll, bg = rgba(t.menu_background), mark = rgba(t.muted), radius = t.menu_radius](
                         gui::Rect, gui::Painter& p, gui::Window&) {
           // Inside the panel's hairline and rounded corners.
           const gui::Rect box = scroll.bounds();
           // One pixel in on each side for the hairline; the max keeps a tiny panel from getting a
           // negative size.
           const gui::Rect b{box.x + 1, box.y + 1, std::max(0.f, box.w - 2), std::max(0.f, box.h - 2)};
           // The offset turns negative as the panel scrolls down: at -30 with a maximum of 100, 30
           // px lie above and 70 below. Up to half a pixel counts as nothing, so a rounding
           // remainder shows no cue.
           const float above = -scroll.offset().y, below = scroll.max_offset().h - above;
           constexpr float kFade = 22, kChevron = 5, kEdge = 0.5f;
           // The clear end keeps the menu's own colour and drops just the alpha, so the fade does
           // not pass through another tint.
           gui::Rgba clear = bg;
           clear.a = 0;
           // The chevron's tip lies 4 px from the edge and its base 5 px further in, so it points
           // outwards. In a box from 0 to 200 the bottom fade starts at 178, with the tip at 196
           // and the base at 191; the top one mirrors this.
           auto cue = [&](bool top) {
             const float y = top ? b.y : b.y + b.h - kFade;
             // 0 runs the gradient upwards: opaque at the edge it stands on.
             p.fill_quad({b.x, y, b.w, kFade}, {}, gui::LinearGradient{top ? 0.f : 180.f, clear, bg});
             const float cx = b.x + b.w / 2, tip = top ? y + 4 : y + kFade - 4;
             const float base = top ? tip + kChevron : tip - kChevron;
             gui::PathBuilder chevron;
             chevron.move_to({cx - kChevron, base}).line_to({cx, tip}).line_to({cx + kChevron, base});
             p.stroke_path(chevron, 1.5f, gui::Fill(mark));
           };
           // Leaves before the clip is pushed, so push and pop stay paired.
           if (above <= kEdge && below <= kEdge) return;
           p.push_clip(b, gui::Corners<float>::all(std::max(0.f, radius - 1)));
           if (above > kEdge) cue(true);
           if (below > kEdge) cue(false);
           p.pop_clip();
         })
      .id("menu-more")
      .absolute()
      .inset(0);
}

// An info alert shows its message without the source. A kind not listed here gives an empty line.
std::string toast_line(const domain::PluginAlert& alert) {
  if (const auto* h = std::get_if<domain::alert::Http>(&alert.kind)) return "⌁  " + alert.source + " → " + h->host;
  if (const auto* e = std::get_if<domain::alert::Error>(&alert.kind)) return "⚠  " + alert.source + ": " + e->message;
  if (const auto* i = std::get_if<domain::alert::Info>(&alert.kind)) return i->message;
  return {};
}

}  // namespace

// Shows one item at most, the first that applies: the capture prompt, a begun chord, a running
// task, then the badge. The menu is checked after the tasks, so an open menu hides the badge but
// not the task indicator.
std::optional<gui::Element> LauncherView::render_input_trailing(gui::Window&, gui::Cx<LauncherView>& cx) {
  const Theme& t = *theme;
  auto muted_text = [&](std::string s) {
    return gui::text(std::move(s)).text_size(t.font.label_size).text_color(rgba(t.muted)).whitespace_nowrap();
  };
  if (pending_capture) return muted_text("press a shortcut · esc to cancel");
  if (!chord_prefix.empty()) {
    std::string strokes;
    // Puts a space before each stroke but the first, so ctrl-k and p become "ctrl-k p", the
    // sequence form used in key files.
    for (const auto& s : chord_prefix) strokes += (strokes.empty() ? "" : " ") + s;
    return muted_text(action::pretty_sequence(strokes) + " …");
  }
  if (auto running = task_rows(); !running.empty()) {
    auto spinner = gui::svg("icons/arrow-path.svg").id("task-spinner").size(t.font.label_size).flex_none();
    // In an inactive window the icon stands still, as the repaint loop stops there too.
    if (window_active) {
      spinner.animate_repeating(
          "spin", kSpinPeriod, [](gui::Transform& tr, float phase) { tr.rotation = phase * 2 * std::numbers::pi_v<float>; });
    }
    const auto& first = running.front();
    // A plugin's label may run to 1,024 bytes: the indicator takes at most
    // its share of the row and cuts the text, so the field keeps the rest.
    return gui::div()
        .id("task-indicator")
        .flex_row()
        .items_center()
        .flex_none()
        .min_w_0()
        .max_w(gui::pct(kTaskIndicatorShare))
        .gap(t.button_pad_x)
        .text_size(t.font.label_size)
        .text_color(rgba(t.muted))
        .child(std::move(spinner))
        .child(gui::text(first.source + " · " + first.task.label + "…").truncate());
  }
  if (menu) return std::nullopt;
  auto badge = badge_text();
  if (!badge) return std::nullopt;
  const float r = t.button_radius;
  auto el = gui::div()
                .id("tab-action-badge")
                .occlude()
                .flex_none()
                .pad_x(t.button_pad_x)
                .pad_y(t.button_pad_y)
                .rounded(r)
                .relative()
                .text_size(t.font.label_size)
                .text_color(rgba(t.badge_text));
  el = skin::fill(std::move(el), t.skins, Surface::Badge, gui::Corners<float>::all(r), t.badge_background);
  if (!has_skin(t, Surface::Badge)) el.border(1, rgba(t.badge_border));
  return std::move(el)
      .child(gui::text(*badge).whitespace_nowrap())
      .on_click(cx.listener<gui::ClickEvent>(
          [](LauncherView& v, const gui::ClickEvent&, gui::EventCx& ecx, gui::Cx<LauncherView>& c) {
            v.open_action_menu(ecx.window(), c);
          }));
}

// Gives the full overlay, not the panel alone: the scrim fills the sheet, the panel is centred in
// it, and the scroll cue is the last child so that it lies over the items.
std::optional<gui::Element> LauncherView::render_menu(gui::Window&, gui::Cx<LauncherView>& cx) {
  if (!menu) return std::nullopt;
  const Theme& t = *theme;
  const float radius = t.menu_radius;
  // At most as tall as the sheet inside its insets; its items scroll.
  auto panel = gui::div()
                   .id("action-menu")
                   .w(t.menu_width)
                   .max_h(gui::pct(100))
                   .relative()
                   .rounded(radius)
                   .overflow_y(gui::Overflow::Scroll)
                   .track_scroll(menu->scroll);
  panel = skin::fill(std::move(panel), t.skins, Surface::Menu, gui::Corners<float>::all(radius), t.menu_background);
  if (!has_skin(t, Surface::Menu)) panel.border(1, rgba(t.border));
  panel.p(t.menu_inset).flex_col();
  // A shadow of zero alpha would not be seen, so none is added.
  if (t.menu_shadow.color.a > 0) {
    const auto& s = t.menu_shadow;
    panel.shadow(gui::BoxShadow{rgba(s.color), {s.x, s.y}, s.blur, s.spread});
  }
  if (a11y_active) panel.a11y(gui::A11yProps{.role = gui::A11yRole::Menu, .label = "Actions"});

  // The items follow the panel's rounded inside edge.
  const float r = std::max(0.f, radius - 1);
  const std::size_t n = menu->items.size();
  for (std::size_t i = 0; i < n; ++i) {
    const MenuItem& item = menu->items[i];
    const bool first = i == 0, last = i + 1 == n, highlighted = i == menu->selected;
    // Just the list's outer corners are rounded. With a menu radius of 10, r is 9: the first of
    // three items gets 9 at the top, the last 9 at the bottom, the middle one 0, and a lone item 9
    // all round.
    const gui::Corners<float> radii{first ? r : 0, first ? r : 0, last ? r : 0, last ? r : 0};
    auto row = gui::div()
                   .id(gui::ElementId("menu-item", i))
                   .pad_x(t.menu_pad_x)
                   .pad_y(t.menu_pad_y)
                   .relative()
                   .flex_row()
                   .items_center()
                   .gap(t.button_pad_x)
                   .rounded(radii);
    if (highlighted) {
      if (has_skin(t, Surface::MenuSelection)) {
        // Added before the label and the chip, so that both are drawn over the skin.
        row.child(skin::layer(*t.skins[Surface::MenuSelection], radii));
      } else {
        row.bg(t.menu_selection.to_gui());
      }
      row.text_color(rgba(t.menu_selection_text));
    } else {
      row.text_color(rgba(t.text));
    }
    row.child(gui::div().flex_1().min_w_0().child(gui::text(item.label).truncate()));
    // Menu actions count from 1 and i from 0, so the first item shows the keys of menu_item(1). An
    // item without keys gets no chip.
    if (auto seq = keymap.sequence_for(Action::menu_item(i + 1))) {
      row.child(result_item::shortcut_chip(action::pretty_sequence(*seq), t));
    }
    if (a11y_active) {
      row.a11y(gui::A11yProps{.role = gui::A11yRole::MenuItem,
                              .label = item.label,
                              .selected = highlighted,
                              .active_descendant = highlighted});
    }
    // Captures the index and not the item, so a click acts on whatever the menu holds at that
    // place when it comes.
    row.on_click(cx.listener<gui::ClickEvent>(
        [i](LauncherView& v, const gui::ClickEvent&, gui::EventCx& ecx, gui::Cx<LauncherView>& c) {
          v.invoke_menu_item(i, ecx.window(), c);
        }));
    panel.child(std::move(row));
  }
  // The scrim takes every click beneath it and does nothing with it.
  return gui::div()
      .id("menu-overlay")
      .absolute()
      .inset(0)
      .occlude()
      .bg(gui::Fill(rgba(t.scrim)))
      .pad_y(t.window_inset + t.row_inset)
      .flex_row()
      .items_center()
      .justify_center()
      .child(std::move(panel))
      .child(menu_more_cue(menu->scroll, t));
}

// Waits a period, asks for a render and goes round again while something moves. The caller sets
// repaint_running first, so that no second loop starts. The loop clears the flag in the same
// update in which it decides to stop, which lets a later render start a new one. It holds the view
// weakly and ends when the view is gone.
void LauncherView::drive_repaint(gui::Cx<LauncherView>& cx) {
  cx.spawn([](gui::WeakEntity<LauncherView> me, gui::AsyncCx acx) -> gui::Task<void> {
      for (;;) {
        co_await gui::timer(kRepaintPeriod);
        bool again = false;
        const bool alive = me.update(acx.app(), [&](LauncherView& v, gui::Cx<LauncherView>& c) {
          // The same conditions as in render, so the two agree on when a loop is due. Losing the
          // window's activation ends the loop even while tasks run.
          if (v.window_active && (spinning(v.task_rows()) || v.motion.animating)) {
            c.notify();
            again = true;
          } else {
            v.repaint_running = false;
          }
        });
        if (!alive || !again) co_return;
      }
    }).detach();
}

gui::Element LauncherView::render(gui::Window& window, gui::Cx<LauncherView>& cx) {
  log::trace(kLogTarget, "render");
  const Theme& t = *theme;

  // Frame preparation: the rows first, they tell what moves.
  a11y_active = window.a11y_active();
  const bool agent_running =
      deps.agent_host && std::holds_alternative<domain::agent_phase::Running>(deps.agent_host->phase());
  const gui::Instant now = cx.now();
  motion.begin(now, agent_running);
  // Must run between begin and end: the rows tell motion what moves, and motion.animating is read
  // further down to decide on the repaint loop.
  std::vector<gui::Element> row_elements = render_rows(window, cx);
  motion.end();

  // Indeterminate progress keeps its phase while tasks keep spinning.
  const bool spins = spinning(task_rows());
  if (!spins) {
    spin_epoch.reset();
  } else if (!spin_epoch) {
    spin_epoch = now;
  }
  // The flag is set before the call, as the loop's first check comes a whole period later and
  // further renders may happen in between. An inactive window starts no loop.
  if ((spins || motion.animating) && window_active && !repaint_running) {
    repaint_running = true;
    drive_repaint(cx);
  }

  auto menu_overlay = render_menu(window, cx);

  // A toast whose time lies ahead (a clock that went back) stays.
  std::erase_if(toasts, [&](const AlertToast& toast) { return now - toast.shown_at >= kToastLife; });
  std::optional<gui::Element> strip;
  if (!toasts.empty()) {
    // Pinned to the sheet's bottom edge and out of the flow, so the list does not shrink when a
    // toast appears.
    strip = gui::div().id("toasts").absolute().left(0).right(0).bottom(0).flex_col();
    *strip = skin::fill(std::move(*strip), t.skins, Surface::Toast, {}, t.toast_background);
    if (!has_skin(t, Surface::Toast)) strip->border(gui::Edges<float>{1, 0, 0, 0}, rgba(t.border));
    std::size_t shown = 0;
    // Walks from the back, so the toast added last is on top, and stops after three: of A to E,
    // the strip shows E, D and C. The other two stay stored and can move up when later ones are
    // gone.
    for (auto it = toasts.rbegin(); it != toasts.rend() && shown < 3; ++it, ++shown) {
      const bool error = std::holds_alternative<domain::alert::Error>(it->alert.kind);
      strip->child(gui::div()
                       .pad_x(t.row_pad_x)
                       .pad_y(t.toast_pad_y)
                       .text_size(t.font.label_size)
                       .text_color(rgba(error ? t.toast_error : t.toast_http))
                       .child(gui::text(toast_line(it->alert)).truncate()));
    }
  }

  // The query row.
  auto query_row = gui::div()
                       .id("query")
                       .h(t.input_row_height)
                       .pad_x(t.row_pad_x)
                       .flex_row()
                       .items_center()
                       .justify_between()
                       .relative();
  if (has_skin(t, Surface::Input)) {
    // The first child, so the chip, the field and the trailing item lie over it.
    query_row.child(skin::layer(*t.skins[Surface::Input], {}));
  } else {
    query_row.border(gui::Edges<float>{0, 0, 1, 0}, rgba(t.border));
  }
  if (conversation) {
    query_row.child(gui::div()
                        .id("conversation-chip")
                        .flex_none()
                        .pad_x(t.row_pad_x * 0.5f)
                        .pad_y(2)
                        .mr(t.row_pad_x * 0.5f)
                        .rounded(t.button_radius)
                        .bg(gui::Fill(rgba(t.surface)))
                        .text_color(rgba(t.muted))
                        .text_size(t.font.small_size)
                        .child(gui::text(*conversation).whitespace_nowrap()));
  }
  query_row.child(window.view(input));
  if (auto trailing = render_input_trailing(window, cx)) query_row.child(std::move(*trailing));

  // The list slides sideways by 56 px per level of completion depth, keeping its width.
  const float depth = static_cast<float>(nav_depth);
  auto list = gui::div()
                  .id("results")
                  .track_scroll(scroll)
                  .flex_1()
                  .flex_col()
                  .overflow_x(gui::Overflow::Hidden)
                  .overflow_y(gui::Overflow::Scroll)
                  // The last row, scrolled to, stays off the window's bottom edge.
                  .padding({gui::px(0), gui::px(0), gui::px(t.row_inset), gui::px(0)})
                  .animate_spring("nav-slide", depth, gui::SpringParams{220, 28, 1, 1.f / 112},
                                  [depth](gui::Style& s, float v) {
                                    // v springs towards depth, and what is left of the way becomes
                                    // the margin. Going from level 0 to 1, v starts at 0: the left
                                    // margin is 56 and the right -56, so the list enters from the
                                    // right and settles at 0. Going back from 1 to 0 starts at
                                    // -56, from the left. The two margins cancel out, which keeps
                                    // the width.
                                    s.margin.left = gui::px((depth - v) * kNavSlide);
                                    s.margin.right = gui::px(-(depth - v) * kNavSlide);
                                  })
                  .children(std::move(row_elements));
  if (a11y_active) list.a11y(gui::A11yProps{.role = gui::A11yRole::ListBox, .label = "Results"});

  const float wr = t.window_radius;
  // Clips its children, so the sliding list and the overlays stay inside the rounded corners. The
  // listeners capture nothing; the view and its context come in as arguments when an event is
  // delivered.
  auto sheet = gui::div()
                   .id("launcher")
                   .key_context("Launcher")
                   .track_focus(focus)
                   .size_full()
                   .relative()
                   .rounded(wr)
                   .overflow_hidden()
                   .p(t.window_inset)
                   .text_color(rgba(t.text))
                   .text_size(t.font.size)
                   .font_family({t.font.family})
                   .flex_col()
                   .on_key_down(cx.listener<gui::KeyDownEvent>(
                       [](LauncherView& v, const gui::KeyDownEvent& ev, gui::EventCx& ecx, gui::Cx<LauncherView>& c) {
                         v.on_key_down(ev, ecx, c);
                       }))
                   .on_modifiers_changed(cx.listener<gui::ModifiersChangedEvent>(
                       [](LauncherView& v, const gui::ModifiersChangedEvent& ev, gui::EventCx& ecx,
                          gui::Cx<LauncherView>& c) { v.on_modifiers_changed(ev, ecx, c); }))
                   .on_mouse_down(gui::MouseButton::Left,
                                  cx.listener<gui::MouseDownEvent>([](LauncherView& v, const gui::MouseDownEvent& ev,
                                                                      gui::EventCx& ecx, gui::Cx<LauncherView>& c) {
                                    v.on_sheet_mouse_down(ev, ecx, c);
                                  }));
  if (a11y_active) {
    // The sheet stands for the whole search box: its value is the typed text, and it counts as
    // expanded as soon as there are rows. This is built only while accessibility is active, as are
    // the roles of the list and the menu.
    sheet.a11y(gui::A11yProps{.role = gui::A11yRole::ComboBox,
                              .label = "tarvell search",
                              .value = input.read().text(),
                              .expanded = !rows.empty(),
                              .editable = true});
  }
  sheet = skin::fill(std::move(sheet), t.skins, Surface::Window, gui::Corners<float>::all(wr), t.background);
  if (!has_skin(t, Surface::Window)) sheet.border(1, rgba(t.border));

  // Added whether or not a drag is under way, so drag_moved and drag_ended are also called for
  // ordinary moves and releases and have to tell the difference themselves.
  sheet.child(gui::custom(std::make_unique<DragCanvas>(
      cx.listener<gui::MouseMoveEvent>(
          [](LauncherView& v, const gui::MouseMoveEvent& ev, gui::EventCx& ecx, gui::Cx<LauncherView>& c) {
            v.drag_moved(ev, ecx, c);
          }),
      cx.listener<gui::MouseUpEvent>(
          [](LauncherView& v, const gui::MouseUpEvent& ev, gui::EventCx& ecx, gui::Cx<LauncherView>& c) {
            v.drag_ended(ev, ecx, c);
          }))));
  // The order of children is the order of drawing: the query row and the list first, then the menu
  // with its scrim, then the toasts, so an alert can still be read over an open menu.
  sheet.child(std::move(query_row)).child(std::move(list));
  if (menu_overlay) sheet.child(std::move(*menu_overlay));
  if (strip) sheet.child(std::move(*strip));
  return sheet;
}

}  // namespace tarvell::ui::views
