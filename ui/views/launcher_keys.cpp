// Key presses and held modifiers on the launcher sheet: strokes, chords and a
// pending shortcut capture resolved through the view's keymap, the actions
// they name, Tab completion, the widget focus and the row-number hints. A
// press this handler does not consume reaches the query field as typed text.
#include "base/duration.h"
#include "base/log.h"
#include "ui/hotkey.h"
#include "ui/views/launcher.h"

#include <algorithm>

namespace tarvell::ui::views {
namespace {

// Turns each key press into one outcome, trying a pending shortcut capture first, then an
// unfinished chord, then the stroke alone. A matched stroke becomes an Action for apply_action,
// which hands it to the open menu, the query field or the rows; a stroke left unconsumed goes on
// to the field. The chord prefix, the menu, the widget focus and the hint flags are view state
// that outlives a press, so each branch must leave them fit for the next one. Modifier changes run
// apart from this and only start or end the row hints.
constexpr const char* kLogTarget = "tarvell_ui::launcher";

// Compares the whole action, so a chain that merely contains Cancel does not count. The action is
// dereferenced only after the kind is known to be Matched.
bool is_cancel(const KeyLookup& l) {
  return l.kind() == KeyLookup::Kind::Matched && *l.action() == Action::simple(Action::Kind::Cancel);
}

std::string joined(const std::vector<std::string>& strokes) {
  std::string out;
  for (const auto& s : strokes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// The complete invocation of a row's primary action, if that is what it is.
const domain::invocation::Complete* primary_completion(const domain::PluginRow& row) {
  if (row.actions.empty()) return nullptr;
  // Only the first action counts as primary. The returned pointer points into the row and dies
  // with it.
  return std::get_if<domain::invocation::Complete>(&row.actions.front().invocation.kind);
}

// Walks the tree depth first and numbers buttons and toggles from 1 in the order met; other
// widgets take no number. The count is shared by reference across the recursion, so numbering runs
// on through nested rows and columns. Because the count is raised before the comparison, a want of
// 0 never matches and the whole tree is counted.
void count_into(const domain::PluginWidget& w, std::size_t& count, std::size_t want,
                std::optional<launcher::Interactive>& found) {
  if (found) return;
  if (const auto* b = std::get_if<domain::widget::Button>(&w.kind)) {
    if (++count == want) found = *b;
  } else if (const auto* t = std::get_if<domain::widget::Toggle>(&w.kind)) {
    if (++count == want) found = *t;
  } else if (const auto* r = std::get_if<domain::widget::Row>(&w.kind)) {
    for (const auto& c : r->children) count_into(c, count, want, found);
  } else if (const auto* col = std::get_if<domain::widget::Column>(&w.kind)) {
    for (const auto& c : col->children) count_into(c, count, want, found);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Widget counting and the shortcut text

namespace launcher {

std::size_t interactive_count(const domain::PluginWidget& widget) {
  std::size_t count = 0;
  std::optional<Interactive> none;
  count_into(widget, count, 0, none);
  return count;
}

std::optional<Interactive> nth_interactive(const domain::PluginWidget& widget, std::size_t n) {
  if (n == 0) return std::nullopt;
  std::size_t count = 0;
  std::optional<Interactive> found;
  count_into(widget, count, n, found);
  return found;
}

// The modifier order is fixed, so one combination always gives one text: shift and platform with k
// give "shift+cmd+k". The function modifier is left out.
std::string shortcut_text(const gui::Keystroke& keystroke) {
  std::string out;
  auto add = [&](bool on, const char* word) {
    if (on) out.append(word).append("+");
  };
  add(keystroke.mods.control, "ctrl");
  add(keystroke.mods.alt, "alt");
  add(keystroke.mods.shift, "shift");
  add(keystroke.mods.platform, "cmd");
  return out + keystroke.key;
}

}  // namespace launcher

const domain::PluginRow* LauncherView::selected_plugin_row() const {
  // Covers an empty list as well as a selection past the end. The returned pointer points into
  // rows, so it must not be used after they are replaced.
  if (selected >= rows.size()) return nullptr;
  return std::get_if<domain::PluginRow>(&rows[selected]->item);
}

// ---------------------------------------------------------------------------
// Key presses

void LauncherView::on_key_down(const gui::KeyDownEvent& ev, gui::EventCx& ecx, gui::Cx<LauncherView>& cx) {
  gui::Window& window = ecx.window();
  const std::string stroke = action::canonical(ev.keystroke);

  if (pending_capture) {
    // While a capture is pending every press is consumed, even one that is no valid hotkey; such a
    // press leaves the capture waiting for the next.
    ecx.stop_propagation();
    if (is_cancel(keymap.lookup(stroke))) {
      pending_capture.reset();
    } else {
      std::string text = launcher::shortcut_text(ev.keystroke);
      if (parse_hotkey(text)) {
        // Takes the plugin and callback out and clears the capture in one step, so the state is
        // already reset when the host is called.
        auto [plugin, callback] = *std::exchange(pending_capture, std::nullopt);
        if (deps.plugin_host) deps.plugin_host->activate(plugin, callback, domain::activation::Text{text});
        kickoff(cx);
      }
    }
    cx.notify();
    return;
  }

  if (!chord_prefix.empty()) {
    // The prefix and the new stroke are looked up as one sequence, for example "ctrl-x ctrl-s".
    KeyLookup chord = keymap.lookup(joined(chord_prefix) + " " + stroke);
    switch (chord.kind()) {
      case KeyLookup::Kind::Matched:
        ecx.stop_propagation();
        // Cleared before the action runs, so nothing the action does sees a half-typed chord.
        chord_prefix.clear();
        cx.notify();
        apply_action(*chord.action(), window, cx);
        return;
      case KeyLookup::Kind::Pending:
        ecx.stop_propagation();
        chord_prefix.push_back(stroke);
        cx.notify();
        return;
      case KeyLookup::Kind::NoMatch:
        chord_prefix.clear();
        cx.notify();
        // The key that abandons a chord does nothing else when it is Escape.
        if (is_cancel(keymap.lookup(stroke))) {
          ecx.stop_propagation();
          return;
        }
        // Any other key that breaks a chord is looked up again below as a fresh stroke: down after
        // ctrl-x still moves the selection.
        break;
    }
  }

  const bool hints = row_hints_held || row_hints_shown;
  KeyLookup single = keymap.lookup(stroke);
  switch (single.kind()) {
    // A stroke that begins a longer binding waits here even if it also has a binding of its own,
    // so binding "ctrl-k ctrl-t" stops ctrl-k from opening the menu.
    case KeyLookup::Kind::Pending:
      if (hints) dismiss_row_hints(cx);
      ecx.stop_propagation();
      chord_prefix = {stroke};
      cx.notify();
      return;
    case KeyLookup::Kind::NoMatch:
      if (hints) dismiss_row_hints(cx);
      // An open menu swallows unbound keys; without this, letters would be typed into the query
      // behind it.
      if (menu) ecx.stop_propagation();
      return;
    case KeyLookup::Kind::Matched: {
      const Action& a = *single.action();
      if (a.kind == Action::Kind::MenuItem && !menu) {
        if (hints) dismiss_row_hints(cx);
        return;  // the digit types into the query
      }
      // A row shortcut leaves the hints up, since its modifiers are still held and another row may
      // follow.
      if (hints && a.kind != Action::Kind::ActivateRow) dismiss_row_hints(cx);
      ecx.stop_propagation();
      // The result is ignored: a bound stroke is consumed even when its action found nothing to
      // do.
      apply_action(a, window, cx);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Actions

bool LauncherView::apply_action(const Action& a, gui::Window& window, gui::Cx<LauncherView>& cx) {
  if (menu) return apply_menu_action(a, window, cx);
  using K = Action::Kind;
  // Relies on the order of the enum: every kind up to and including Copy goes to the query field.
  // A new kind placed before Copy would be sent there too.
  if (a.kind <= K::Copy) {
    input.update(cx.app(), [&](QueryInput& q, gui::Cx<QueryInput>& qcx) { q.handle_action(a, qcx); });
    return true;
  }
  switch (a.kind) {
    case K::SelectUp:
      if (selected > 0) move_selection(selected - 1, cx);
      return true;
    case K::SelectDown:
      // Written as an addition because rows.size() - 1 would wrap round on an empty list.
      if (selected + 1 < rows.size()) move_selection(selected + 1, cx);
      return true;
    case K::WidgetNext:
    case K::WidgetPrev:
      step_widget_focus(a.kind == K::WidgetNext, cx);
      return true;
    case K::ActivateRow:
      if (a.number >= 1 && a.number <= rows.size()) activate_index(a.number - 1, window, cx);
      return true;
    case K::MenuItem:
      return false;
    case K::Activate:
      // A captured draft takes precedence; the selected row is activated only when none was sent.
      if (!send_captured_draft(cx)) activate(window, cx);
      return true;
    case K::OpenActionMenu:
      open_action_menu(window, cx);
      return true;
    case K::Cancel:
      cancel_layers(window, cx);
      return true;
    case K::Autocomplete:
      return autocomplete(window, cx);
    case K::Chain:
      // Steps run until one returns true. With autocomplete followed by opening the menu, the menu
      // opens only when there was nothing to complete.
      for (const auto& step : a.chain) {
        if (apply_action(step, window, cx)) return true;
      }
      return false;
    case K::PreviewFile:
      return preview_selected(window, cx);
    case K::ToggleInspector:
      log::info(kLogTarget, "this build has no inspector");
      return true;
    case K::Plugin:
      if (deps.plugin_host) deps.plugin_host->run_command(a.plugin, a.command);
      kickoff(cx);
      return true;
    default:
      return true;
  }
}

bool LauncherView::apply_menu_action(const Action& a, gui::Window& window, gui::Cx<LauncherView>& cx) {
  using K = Action::Kind;
  // Requires an open menu. The reference points into it, so it must not be used after menu.reset()
  // or after an item was invoked, which can close the menu.
  MenuState& m = *menu;
  switch (a.kind) {
    case K::SelectUp:
      if (m.selected > 0) {
        --m.selected;
        m.scroll.scroll_to_item(m.selected);
        cx.notify();
      }
      break;
    case K::SelectDown:
      if (m.selected + 1 < m.items.size()) {
        ++m.selected;
        m.scroll.scroll_to_item(m.selected);
        cx.notify();
      }
      break;
    case K::MenuItem:
      if (a.number >= 1 && a.number <= m.items.size()) invoke_menu_item(a.number - 1, window, cx);
      break;
    case K::Activate:
      invoke_menu_item(m.selected, window, cx);
      break;
    case K::OpenActionMenu:
    case K::Cancel:
      menu.reset();
      cx.notify();
      break;
    case K::Chain:
      // A chain is not run step by step here. One that could open the menu closes it instead, so
      // the same key toggles it; other chains do nothing.
      if (std::ranges::any_of(a.chain, [](const Action& s) { return s.kind == K::OpenActionMenu; })) {
        menu.reset();
        cx.notify();
      }
      break;
    default:
      break;
  }
  return true;
}

// Undoes one layer per press and returns at once: a running agent turn, the widget focus, whatever
// the query field can cancel, the conversation, and last the launcher itself. Reordering these
// checks changes what a single Escape discards.
void LauncherView::cancel_layers(gui::Window& window, gui::Cx<LauncherView>& cx) {
  if (deps.agent_host && std::holds_alternative<domain::agent_phase::Running>(deps.agent_host->phase())) {
    deps.agent_host->cancel_turn();
    cx.notify();
    return;
  }
  if (widget_focus) {
    widget_focus.reset();
    cx.notify();
    return;
  }
  bool field = input.update(cx.app(), [](QueryInput& q, gui::Cx<QueryInput>& qcx) { return q.cancel_layer(qcx); });
  if (field) return;
  if (leave_conversation(cx)) return;
  (void)window;
  dismiss(cx);
}

// Focus numbers start at 1 and an empty value means the query field, so stepping goes round k + 1
// places. With three buttons, forward gives 1, 2, 3, field; backward from the field gives 3.
void LauncherView::step_widget_focus(bool forward, gui::Cx<LauncherView>& cx) {
  const domain::PluginRow* row = selected_plugin_row();
  if (row == nullptr) return;
  const std::size_t k = launcher::interactive_count(row->widget);
  if (k == 0) return;
  if (!widget_focus) {
    widget_focus = forward ? 1u : static_cast<unsigned>(k);
  } else if (forward) {
    widget_focus = *widget_focus < k ? std::optional<unsigned>(*widget_focus + 1) : std::nullopt;
  } else {
    widget_focus = *widget_focus > 1 ? std::optional<unsigned>(*widget_focus - 1) : std::nullopt;
  }
  cx.notify();
}

// Prefers a highlights update on the selected row, then a plain completion. Returning false lets a
// chain go on to its next step.
bool LauncherView::autocomplete(gui::Window& window, gui::Cx<LauncherView>& cx) {
  if (const domain::PluginRow* row = selected_plugin_row()) {
    for (const auto& action : row->actions) {
      const auto* u = std::get_if<domain::invocation::Update>(&action.invocation.kind);
      if (u && u->choice == domain::UpdateChoice::Highlights) {
        // Copies: the dispatch may replace the rows.
        std::string plugin = row->plugin;
        domain::PluginInvocation inv = action.invocation;
        invoke_plugin_action(plugin, inv, window, cx);
        return true;
      }
    }
  }
  const std::string text = input.read().text();
  auto completes = [&](const domain::PluginRow& row) {
    const auto* c = primary_completion(row);
    // A completion equal to the current text does not count; otherwise Tab would repeat it for
    // ever and never reach the next step of its chain.
    return c && c->text != text;
  };
  const domain::PluginRow* target = nullptr;
  // The selected row has first claim; failing that, the first row in list order that would change
  // the text is used.
  if (const domain::PluginRow* row = selected_plugin_row(); row && completes(*row)) target = row;
  for (std::size_t i = 0; target == nullptr && i < rows.size(); ++i) {
    const auto* row = std::get_if<domain::PluginRow>(&rows[i]->item);
    if (row && completes(*row)) target = row;
  }
  if (target == nullptr) return false;
  std::string plugin = target->plugin;
  domain::PluginInvocation inv = target->actions.front().invocation;
  invoke_plugin_action(plugin, inv, window, cx);
  return true;
}

// ---------------------------------------------------------------------------
// Row-number hints

void LauncherView::on_modifiers_changed(const gui::ModifiersChangedEvent& ev, gui::EventCx&,
                                        gui::Cx<LauncherView>& cx) {
  // The binding for row 1 stands for all rows: its modifiers are the ones that bring up the hints.
  auto seq = keymap.sequence_for(Action::activate_row(1));
  if (!seq) return;
  const action::ModifierSet m = action::modifier_set_of(*seq);
  const action::ModifierSet now{ev.mods.control, ev.mods.alt, ev.mods.shift, ev.mods.platform};
  // The sets must be equal, so ctrl with shift does not count as ctrl and ends a hold in progress.
  if (now != m) {
    if (row_hints_held) dismiss_row_hints(cx);
    return;
  }
  // A row shortcut without modifiers would match whenever nothing is held, so it never starts the
  // hints.
  if (m == action::ModifierSet{}) {
    if (row_hints_held) dismiss_row_hints(cx);
    return;
  }
  // A repeated event for the same modifiers must not restart the wait.
  if (!row_hints_held) start_row_hints(cx);
}

void LauncherView::start_row_hints(gui::Cx<LauncherView>& cx) {
  row_hints_held = true;
  // A missing theme counts as a hold of 0, which shows the hints at once without a timer.
  const auto hold = base::duration_from_ms(theme ? theme->row_hint_hold_ms : 0);
  if (hold.count() == 0) {
    row_hint_timer.reset();
    row_hints_shown = true;
    cx.notify();
    return;
  }
  // A hold too long for the clock never ends: the hints stay hidden.
  if (base::is_never(hold)) {
    row_hint_timer.reset();
    return;
  }
  // The task takes the view as a weak reference, so a waiting timer does not keep a closed
  // launcher alive.
  row_hint_timer = cx.spawn([hold](gui::WeakEntity<LauncherView> me, gui::AsyncCx acx) -> gui::Task<void> {
    co_await gui::timer(hold);
    me.update(acx.app(), [](LauncherView& v, gui::Cx<LauncherView>& c) {
      // The state is checked again after the wait, because the modifiers may have been released
      // meanwhile.
      if (v.row_hints_held && !v.row_hints_shown) {
        v.row_hints_shown = true;
        c.notify();
      }
    });
  });
}

}  // namespace tarvell::ui::views
