// The action menu (everything the selected row offers, its items fixed when
// it opens) and the badge that names what Enter does.
#include "base/text.h"
#include "ui/views/launcher.h"

#include <fmt/format.h>

namespace tarvell::ui::views {
namespace {

// Turns the selected row into a badge text and a list of actions, and carries out the one chosen.
// The badge and the menu branch on the same row kinds and build matching labels, so what the badge
// names is also the menu's first item; a plugin row without actions shows "Actions" instead.
// Opening the menu copies what each item needs, so a later change of rows doesn't alter it.
// Invoking takes one item out, closes the menu, then acts by the item's type.
constexpr std::size_t kBadgeChars = 28;

std::string file_name_of(const domain::IndexedFile& f) {
  if (!f.name.empty()) return f.name;
  return Handoff{Handoff::Open{f.path}}.name();
}

}  // namespace

namespace launcher {

// Counts code points rather than bytes, so the cut can't split a UTF-8 sequence. A label of 28
// stays whole; one of 29 becomes 28 and an ellipsis. The suffix doesn't count towards the limit.
std::string badge_label(std::string label, std::string_view suffix) {
  std::u32string chars = text::to_u32(label);
  if (chars.size() > kBadgeChars) {
    chars.resize(kBadgeChars);
    label = text::to_utf8(chars) + "…";
  }
  if (suffix.empty()) return label;
  return fmt::format("{}  {}", label, suffix);
}

}  // namespace launcher

std::optional<std::string> LauncherView::badge_text() const {
  // Covers the empty list too, where index 0 is already out of range.
  if (selected >= rows.size()) return std::nullopt;
  const auto& item = rows[selected]->item;
  std::string label;
  bool actions = false;
  if (const auto* a = std::get_if<domain::Application>(&item)) {
    label = "Launch " + a->display_name;
  } else if (const auto* f = std::get_if<domain::IndexedFile>(&item)) {
    label = "Open " + file_name_of(*f);
  } else if (const auto& p = std::get<domain::PluginRow>(item); !p.actions.empty()) {
    label = p.actions.front().label;
  } else {
    label = "Actions";
    actions = true;
  }
  std::string_view suffix;
  // Without a theme the suffix stays empty and the badge shows the label alone.
  if (theme) suffix = actions ? theme->actions_label.str() : theme->enter_hint.str();
  return launcher::badge_label(std::move(label), suffix);
}

void LauncherView::open_action_menu(gui::Window&, gui::Cx<LauncherView>& cx) {
  if (selected >= rows.size()) return;
  const SharedRow row = rows[selected];
  std::vector<MenuItem> items;
  if (const auto* a = std::get_if<domain::Application>(&row->item)) {
    items.push_back({"Launch " + a->display_name, {MenuInvoke::Launch{*a}}});
  } else if (const auto* f = std::get_if<domain::IndexedFile>(&row->item)) {
    items.push_back({"Open " + file_name_of(*f), {MenuInvoke::Open{f->path}}});
    items.push_back({"Open folder", {MenuInvoke::Reveal{f->path}}});
    items.push_back({"Copy path", {MenuInvoke::CopyPath{f->path}}});
    if (can_preview) items.push_back({"Quick Look", {MenuInvoke::QuickLook{f->path}}});
  } else {
    const auto& p = std::get<domain::PluginRow>(row->item);
    for (const auto& action : p.actions) {
      items.push_back({action.label, {MenuInvoke::Plugin{p.plugin, action.invocation}}});
    }
    // A query carried by the row wins over the field's text, even when it is empty; an empty
    // result means no item for pinning a query.
    std::string q = p.query ? *p.query : std::string(text::trim(input.read().text()));
    domain::PluginHost* host = deps.plugin_host.get();
    bool query_pinned = false;
    if (!q.empty()) {
      query_pinned = host && host->is_pinned(p.plugin, q);
      items.push_back({query_pinned ? std::string("Unpin from home") : fmt::format("Pin “{}” to home", q),
                       {MenuInvoke::TogglePin{p.plugin, q}}});
    }
    // While the query is pinned, its unpin item stands alone. With one action and the unpinned
    // query "milk" the menu has three items: the action, the query pin and the plugin pin.
    if (!query_pinned) {
      // An empty query stands for the plugin as a whole, both in this lookup and in the TogglePin
      // below.
      bool plugin_pinned = host && host->is_pinned(p.plugin, "");
      items.push_back({plugin_pinned ? fmt::format("Unpin {} from home", p.plugin)
                                     : fmt::format("Pin {} to home", p.plugin),
                       {MenuInvoke::TogglePin{p.plugin, ""}}});
    }
  }
  menu = MenuState{std::move(items), 0};
  cx.notify();
}

void LauncherView::invoke_menu_item(std::size_t index, gui::Window& window, gui::Cx<LauncherView>& cx) {
  if (!menu || index >= menu->items.size()) return;
  // Moved out before the reset, which destroys the items. The menu is closed before the action
  // runs, whatever its outcome.
  MenuInvoke invoke = std::move(menu->items[index].invoke);
  menu.reset();
  cx.notify();
  std::visit(
      [&](auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, MenuInvoke::Launch>) {
          hand_off(Handoff{Handoff::App{std::move(k.app)}}, cx);
        } else if constexpr (std::is_same_v<T, MenuInvoke::Open>) {
          hand_off(Handoff{Handoff::Open{std::move(k.path)}}, cx);
        } else if constexpr (std::is_same_v<T, MenuInvoke::Reveal>) {
          hand_off(Handoff{Handoff::Reveal{std::move(k.path)}}, cx);
        } else if constexpr (std::is_same_v<T, MenuInvoke::QuickLook>) {
          preview_path(k.path, window, cx);
          cx.notify();
        } else if constexpr (std::is_same_v<T, MenuInvoke::CopyPath>) {
          // One plain-text entry. Dismissing a launcher that is not resident
          // quits through the app, whose orderly end hands the clipboard to a
          // clipboard manager; without one the copy lasts as long as the process.
          cx.app().write_clipboard_text(text::from_utf8_lossy(k.path.string()));
          dismiss(cx);
        } else if constexpr (std::is_same_v<T, MenuInvoke::Plugin>) {
          // Recorded before the call, so it counts whatever the call returns.
          if (launcher::records_call(k.invocation)) record_plugin_call(k.plugin);
          // A false result leaves dismissing to this line; on true the window is not dismissed
          // from here.
          if (!invoke_plugin_action(k.plugin, k.invocation, window, cx)) dismiss(cx);
        } else {
          std::shared_ptr<domain::PluginHost> host = deps.plugin_host;
          if (!host) return;
          // The strings move into the task because invoke is gone once this method returns. The
          // shared host stays alive for the job, while the view is held weakly and may go first.
          cx.spawn([host, plugin = std::move(k.plugin), query = std::move(k.query)](
                       gui::WeakEntity<LauncherView> me, gui::AsyncCx acx) -> gui::Task<void> {
              // It writes config.toml: off the UI thread. Named first: g++ 12
              // mishandles temporaries holding strings inside co_await.
              auto job = gui::background(acx.background(), [host, plugin, query] { host->toggle_pin(plugin, query); });
              co_await job;
              // Runs after the toggle is done, so the redraw can show the new pin state.
              me.update(acx.app(), [](LauncherView&, gui::Cx<LauncherView>& c) { c.notify(); });
            }).detach();
        }
      },
      invoke.v);
}

}  // namespace tarvell::ui::views
