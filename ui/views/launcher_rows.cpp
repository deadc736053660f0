// The result list's children: one element per row, each with its identity,
// hint, chips, progress arc, accessibility, click and wheel handlers, and the
// section header where the answers give way to the ranked rows.
#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "ui/a11y/widget_text.h"
#include "ui/action.h"
#include "ui/views/launcher.h"

#include <cmath>

namespace tarvell::ui::views {
namespace {

constexpr const char* kLogTarget = "tarvell_ui::launcher";

// Ends each field with 0xFF, a byte that UTF-8 text never contains, so the borders between fields
// survive the joining: "ab" then "c" and "a" then "bc" give row_identity different bytes to hash.
void feed(std::string& bytes, std::string_view text) {
  bytes.append(text);
  bytes.push_back('\xFF');
}

// Application and file rows compete by score; a plugin row by its flag.
bool group_of(const domain::RankedResult& row) { return domain::is_ranked(row.item); }

// The last std::get throws unless the key is a plugin's, so a further kind of key needs its own
// branch above it.
std::string debug_form(const SelectionKey& k) {
  if (const auto* a = std::get_if<SelectionKey::App>(&k.v)) return "app:" + std::to_string(a->id.value);
  if (const auto* f = std::get_if<SelectionKey::File>(&k.v)) return "file:" + f->path.string();
  const auto& p = std::get<SelectionKey::Plugin>(k.v);
  return "plugin:" + p.plugin_id + ":" + p.action_id;
}

bool captured_row(const domain::RankedResult& row, bool conversation_set) {
  const auto* p = std::get_if<domain::PluginRow>(&row.item);
  return conversation_set && p && result_item::is_conversation(*p);
}

}  // namespace

// Without a fraction the first value follows the spin phase and the second stays at a quarter.
// With one, 0.4 gives {0, 0.4} and 1.7 gives {0, 1}. NaN and infinity become 0 through the
// isfinite test, since std::clamp would hand a NaN on unchanged.
result_item::RunningTask task_arc(const ActiveTask& task, float phase) {
  if (!task.fraction) return {phase, 0.25f};
  const float f = *task.fraction;
  return {0, std::isfinite(f) ? std::clamp(f, 0.f, 1.f) : 0.f};
}

// Hashes a kind byte followed by what names the row, leaving out score and position, so a row
// keeps its identity when a later batch moves it. The kind byte keeps an application, a file and a
// plugin row from producing the same bytes.
std::uint64_t row_identity(const domain::RankedResult& row) {
  std::string bytes;
  if (const auto* app = std::get_if<domain::Application>(&row.item)) {
    bytes.push_back('\0');
    const std::uint64_t id = app->id.value;
    // Writes the id lowest byte first by shifting, so the bytes do not depend on the machine's
    // byte order: 0x0102 gives 02 01 and six zeros.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((id >> (8 * i)) & 0xFF));
  } else if (const auto* file = std::get_if<domain::IndexedFile>(&row.item)) {
    bytes.push_back('\1');
    // By component, so repeated or trailing separators name the same row.
    for (const auto& part : file->path) {
      if (!part.empty()) feed(bytes, part.string());
    }
  } else {
    const auto& p = std::get<domain::PluginRow>(row.item);
    bytes.push_back('\2');
    feed(bytes, p.plugin);
    // The row's own id wins; without one the first action's key stands in, and a row with neither
    // is named by its plugin alone.
    if (p.id) {
      feed(bytes, *p.id);
    } else if (!p.actions.empty()) {
      feed(bytes, p.actions.front().invocation.key());
    }
  }
  return xxh3_64(bytes);
}

std::vector<gui::Element> LauncherView::render_rows(gui::Window& window, gui::Cx<LauncherView>& cx) {
  log::trace(kLogTarget, "render.rows", {{"n", rows.size()}});
  const Theme& t = *theme;
  // Copies the shared pointers, so the loop and the click handlers keep the rows they were built
  // for even after the view's list is replaced.
  const std::vector<SharedRow> snapshot = rows;
  const std::string typed(text::trim(input.read().text()));

  float phase = 0;
  if (spin_epoch) {
    const auto elapsed = std::chrono::duration<double>(motion.now - *spin_epoch).count();
    // One turn takes 1.1 s and only the part after the whole turns is kept: 2.75 s is 2.5 turns,
    // so the phase is 0.5. An epoch at or after the current time leaves it at 0.
    if (elapsed > 0) phase = static_cast<float>(elapsed / 1.1 - std::floor(elapsed / 1.1));
  }
  const std::vector<TaskRow> running = task_rows();

  // Must be paired with end_frame after the loop, so the loop must not return early.
  images.begin_frame();
  ViewContext view_cx;
  // Holds the view weakly, since the view itself makes the elements that carry this callback. The
  // window is captured by reference and has to outlive it.
  view_cx.on_button = [me = cx.weak_entity(), &window](const std::string& plugin, const std::string& callback,
                                                       bool pick) {
    me.update(window.app(), [&](LauncherView& v, gui::Cx<LauncherView>& c) {
      v.on_widget_button(plugin, callback, pick, window, c);
    });
  };
  view_cx.on_toggle = [me = cx.weak_entity(), &window](const std::string& plugin, const std::string& callback,
                                                       bool value) {
    me.update(window.app(), [&](LauncherView& v, gui::Cx<LauncherView>& c) {
      v.on_widget_toggle(plugin, callback, value, window, c);
    });
  };
  Lent lent{path_exists, markdown, motion, images, view_cx};
  auto pinned = [&](const std::string& plugin, const std::string& query) {
    return deps.plugin_host && deps.plugin_host->is_pinned(plugin, query);
  };

  std::vector<gui::Element> out;
  out.reserve(snapshot.size());
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    const SharedRow& row = snapshot[i];
    const auto* plugin = std::get_if<domain::PluginRow>(&row->item);
    const bool group = group_of(*row);

    result_item::Inputs in;
    in.row = row;
    in.selected = i == selected;
    if (in.selected) in.widget_focus = widget_focus;
    in.theme = theme;
    if (row_hints_shown && t.row_hint != RowHint::None) {
      // Bindings count rows from 1 while the loop counts from 0, so the first row looks up
      // activate_row(1). A row without a binding gets no hint.
      if (auto seq = keymap.sequence_for(Action::activate_row(i + 1))) {
        in.shortcut = t.row_hint == RowHint::Key ? action::key_of(*seq) : action::pretty_sequence(*seq);
      }
    }
    if (plugin && plugin->query && !plugin->query->empty()) {
      in.pin = pinned(plugin->plugin, *plugin->query) ? result_item::PinState::Pinned : result_item::PinState::Recent;
    }
    if (plugin) {
      // As many things as the action menu would offer for the row.
      const std::string& q = plugin->query ? *plugin->query : typed;
      // The row's own actions, one more entry for a non-empty query, and one more when the query
      // is empty or not pinned. With no actions and a pinned query that makes 0 + 1 + 0 = 1, so
      // the flag stays off; a single action always reaches 2.
      std::size_t count = plugin->actions.size();
      if (!q.empty()) ++count;
      if (q.empty() || !pinned(plugin->plugin, q)) ++count;
      in.actions = count > 1;
    } else {
      in.actions = std::holds_alternative<domain::IndexedFile>(row->item);
    }
    for (const auto& tr : running) {
      if (tr.row == i) {
        in.task = task_arc(tr.task, phase);
        break;
      }
    }
    in.conversation_captured = captured_row(*row, conversation.has_value());

    auto el = result_item::render(in, icons, lent);
    // The id comes from the row's identity and not its index, so the element still belongs to the
    // same row after a re-rank.
    el.id(gui::ElementId("row", row_identity(*row)));
    if (a11y_active) {
      el.a11y(gui::A11yProps{.role = gui::A11yRole::Option,
                             .label = a11y::row_label(*row),
                             .selected = in.selected,
                             .pos_in_set = i + 1,
                             .set_size = snapshot.size(),
                             .active_descendant = in.selected && !menu});
    }
    const float inset = in.conversation_captured ? 0.f : t.row_inset;
    el.ml(inset).mr(inset).occlude();
    el.on_scroll_wheel(cx.listener<gui::ScrollWheelEvent>(
        [](LauncherView& v, const gui::ScrollWheelEvent& ev, gui::EventCx& ecx, gui::Cx<LauncherView>& c) {
          const float d = ev.pixels(ecx.window().line_height()).y;
          const gui::Point at = v.scroll.offset();
          const float m = v.scroll.max_offset().h;
          // Offsets run from -m at the bottom to 0 at the top. With m = 300, an offset of -290 and
          // a step of -40 stop at -300; a further step down changes nothing and asks for no new
          // render.
          const float y = std::clamp(at.y + d, -m, 0.f);
          if (y != at.y) {
            v.scroll.set_offset({at.x, y});
            c.notify();
          }
        }));
    if (group) {
      el.on_click(cx.listener<gui::ClickEvent>(
          [row](LauncherView& v, const gui::ClickEvent&, gui::EventCx& ecx, gui::Cx<LauncherView>& c) {
            // The list may have changed since this element was built, so the row is found again by
            // key and not by the index it had.
            const SelectionKey k = key_of(*row);
            for (std::size_t j = 0; j < v.rows.size(); ++j) {
              if (key_of(*v.rows[j]) == k) {
                // Marks the selection as chosen by the user, so a later merge follows this row and
                // does not return to the first. The selection must be set before activate, which
                // is given no row.
                v.selection_moved = true;
                v.set_selected(j);
                v.activate(ecx.window(), c);
                return;
              }
            }
            log::debug(kLogTarget, "clicked item no longer listed; ignoring click", {{"key", debug_form(k)}});
          }));
    }

    // The test for i == 0 comes first because there is no earlier row to compare with.
    const bool starts_group = i == 0 || group != group_of(*snapshot[i - 1]);
    if (in.conversation_captured || !starts_group) {
      out.push_back(std::move(el));
      continue;
    }
    gui::Element header;
    if (t.section_titles && !group) {
      header = gui::div()
                   .ml(t.row_inset)
                   .mr(t.row_inset)
                   .padding(gui::Edges<gui::Length>{
                       gui::px(i == 0 ? t.section_header_pad_bottom : t.section_header_pad_top), gui::px(t.row_pad_x),
                       gui::px(t.section_header_pad_bottom), gui::px(t.row_pad_x)})
                   .text_color(t.section_header.to_rgba())
                   .text_size(t.font.label_size)
                   .font_weight(t.font.section_header_weight)
                   .child(gui::text("PLUGINS"));
      if (i > 0) header.border(gui::Edges<float>{1, 0, 0, 0}, t.border.to_rgba());
    } else if (i == 0) {
      header = gui::div().padding(gui::Edges<gui::Length>{gui::px(t.section_header_pad_bottom), gui::px(0),
                                                          gui::px(0), gui::px(0)});
    } else {
      header = gui::div()
                   .ml(t.row_inset)
                   .mr(t.row_inset)
                   .mt(t.section_header_pad_bottom)
                   .padding(gui::Edges<gui::Length>{gui::px(0), gui::px(0), gui::px(t.section_header_pad_bottom),
                                                    gui::px(0)})
                   .border(gui::Edges<float>{1, 0, 0, 0}, t.border.to_rgba());
    }
    // Header and row share one element, so the result still has one entry per row and its indices
    // match the snapshot's.
    out.push_back(gui::div().flex_col().child(std::move(header)).child(std::move(el)));
  }
  images.end_frame();
  return out;
}

}  // namespace tarvell::ui::views
