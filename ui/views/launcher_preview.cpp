// File previews from the launcher: a file row opens the window's previewer,
// the keys bound to "preview_file" close it again, and while the preview
// holds the keyboard the launcher stays up and watches it.
#include "base/log.h"
#include "ui/quick_look.h"
#include "ui/views/launcher.h"

namespace tarvell::ui::views {
namespace {

constexpr const char* kLogTarget = "tarvell_ui::launcher";

}  // namespace

void LauncherView::bind_preview_keys(gui::Cx<LauncherView>& cx) {
  // The launcher's own keys go through its keymap, not the layer's bindings.
  cx.app().clear_key_bindings();
  std::vector<gui::KeyBinding> bindings;
  for (const auto& stroke : keymap.strokes_for(Action::simple(Action::Kind::PreviewFile))) {
    bindings.push_back({stroke, std::string(quick_look::TogglePreview::name()), std::nullopt});
  }
  // A text the layer cannot read as a keystroke is skipped.
  cx.app().bind_keys(bindings);
}

bool LauncherView::preview_selected(gui::Window& window, gui::Cx<LauncherView>& cx) {
  if (!can_preview || selected >= rows.size()) return false;
  const auto* file = std::get_if<domain::IndexedFile>(&rows[selected]->item);
  if (!file) return false;
  preview_path(file->path, window, cx);
  cx.notify();
  return true;
}

void LauncherView::preview_path(const std::filesystem::path& path, gui::Window& window, gui::Cx<LauncherView>&) {
  if (preview_state == PreviewState::None) preview_state = PreviewState::Asked;
  log::debug(kLogTarget, "file preview asked for", {{"path", path.string()}});
  window.preview_file(path, std::string(quick_look::TogglePreview::name()));
}

gui::Task<void> LauncherView::watch_preview(gui::WeakEntity<LauncherView> me, gui::AsyncCx acx) {
  bool watching = true;
  while (watching) {
    co_await gui::timer(kPreviewWatch);
    watching = false;
    bool alive = me.update(acx.app(), [&](LauncherView& v, gui::Cx<LauncherView>& cx) {
      gui::FilePreview* p = v.can_preview && v.window_ ? v.window_->file_preview() : nullptr;
      const bool preview_key = p && p->exists() && p->is_key();
      if (v.preview_state != PreviewState::Watching) return;
      if (v.window_ && v.window_->is_active()) {
        v.preview_state = PreviewState::None;
        return;
      }
      if (preview_key) {
        watching = true;
        return;
      }
      v.preview_state = PreviewState::None;
      log::debug(kLogTarget, "file preview ended elsewhere; dismissing");
      v.dismiss(cx);
    });
    if (!alive) co_return;
  }
}

}  // namespace tarvell::ui::views
