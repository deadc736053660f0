// The launcher window: the sheet, the query row, the result list and the
// toast strip, rebuilt from the view's state on every render.
#include "ui/surface_fill.h"
#include "ui/views/launcher.h"

namespace tarvell::ui::views {
namespace {

// The list keeps its rows' element state (hover, widget state) by row key,
// so a row keeps it across merges that move it.
std::string row_element_key(const domain::RankedResult& row) {
  if (const auto* app = std::get_if<domain::Application>(&row.item)) return "app:" + std::to_string(app->id.value);
  if (const auto* file = std::get_if<domain::IndexedFile>(&row.item)) {
    return "file:" + normalize_path_key(file->path).string();
  }
  return "plugin:" + result_item::row_key(std::get<domain::PluginRow>(row.item));
}

}  // namespace

gui::Element LauncherView::render(gui::Window& window, gui::Cx<LauncherView>& cx) {
  a11y_active = window.a11y_active();
  const Theme& t = *theme;
  const gui::Instant now = cx.now();
  std::erase_if(toasts, [&](const AlertToast& toast) { return toast.shown_at <= now - kToastLife; });

  motion.begin(now, false);
  images.begin_frame();
  ViewContext view_cx;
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

  auto query_row = gui::div()
                       .id("query")
                       .flex_row()
                       .items_center()
                       .justify_between()
                       .h(t.input_row_height)
                       .pad_x(t.row_pad_x)
                       .border(gui::Edges<float>{0, 0, 1, 0}, t.border.to_rgba())
                       .child(window.view(input));

  auto list = gui::div().id("results").flex_col().flex_1().overflow_y(gui::Overflow::Scroll).track_scroll(scroll);
  auto running = task_rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    result_item::Inputs in;
    in.row = rows[i];
    in.selected = i == selected;
    if (in.selected) in.widget_focus = widget_focus;
    in.theme = theme;
    for (const auto& tr : running) {
      if (tr.row == i) in.task = result_item::RunningTask{0, tr.task.fraction.value_or(0.25f)};
    }
    auto row = gui::div().id(gui::ElementId(row_element_key(*rows[i]))).child(result_item::render(in, icons, lent));
    if (domain::is_ranked(rows[i]->item)) {
      row = std::move(row).on_click(cx.listener<gui::ClickEvent>(
          [clicked = rows[i]](LauncherView& v, const gui::ClickEvent&, gui::EventCx& ecx, gui::Cx<LauncherView>& c) {
            const SelectionKey k = key_of(*clicked);
            for (std::size_t j = 0; j < v.rows.size(); ++j) {
              if (key_of(*v.rows[j]) == k) {
                v.selection_moved = true;
                v.set_selected(j);
                v.activate(ecx.window(), c);
                return;
              }
            }
          }));
    }
    list.child(std::move(row));
  }
  motion.end();
  images.end_frame();

  auto sheet = gui::div()
                   .id("sheet")
                   .size_full()
                   .relative()
                   .flex_col()
                   .rounded(t.window_radius)
                   .overflow_hidden()
                   .border(1, t.border.to_rgba())
                   .text_color(t.text.to_rgba())
                   .text_size(t.font.size)
                   .font_family({t.font.family})
                   .track_focus(focus)
                   .key_context("Launcher")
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
  sheet = skin::fill(std::move(sheet), t.skins, Surface::Window,
               gui::Corners<float>{t.window_radius, t.window_radius, t.window_radius, t.window_radius}, t.background);
  sheet.child(std::move(query_row)).child(std::move(list));

  if (!toasts.empty()) {
    auto strip = gui::div()
                     .id("toasts")
                     .absolute()
                     .left(0)
                     .right(0)
                     .bottom(0)
                     .flex_col()
                     .bg(gui::Fill(t.toast_background.to_rgba()))
                     .border(gui::Edges<float>{1, 0, 0, 0}, t.border.to_rgba());
    std::size_t shown = 0;
    for (auto it = toasts.rbegin(); it != toasts.rend() && shown < 3; ++it, ++shown) {
      gui::Rgba colour = t.text.to_rgba();
      std::string text;
      if (const auto* e = std::get_if<domain::alert::Error>(&it->alert.kind)) {
        colour = t.toast_error.to_rgba();
        text = it->alert.source + ": " + e->message;
      } else if (const auto* h = std::get_if<domain::alert::Http>(&it->alert.kind)) {
        colour = t.toast_http.to_rgba();
        text = it->alert.source + " → " + h->host;
      } else if (const auto* i = std::get_if<domain::alert::Info>(&it->alert.kind)) {
        text = it->alert.source + ": " + i->message;
      }
      strip.child(gui::div().pad_x(t.row_pad_x).pad_y(t.toast_pad_y).text_color(colour).child(gui::text(text)));
    }
    sheet.child(std::move(strip));
  }
  return sheet;
}

}  // namespace tarvell::ui::views
