#pragma once
// One row of the launcher's result list: an icon column, the row's text or
// its plugin widget body, pin/recent and actions chips, a progress ring while
// a task of the row's plugin runs, the shortcut chip, and the selected row's
// fill or skin. Everything is drawn from the theme; the row keeps nothing
// between frames (the caches it reads are the launcher's, lent for a frame)
// and registers no listeners of its own: the list adds the row's id, click
// handling and accessibility text, the widget body its buttons' clicks.
//
// UI thread only. No file-system access except through the path cache.
#include "domain/records.h"
#include "gui/element.h"
#include "gui/geometry.h"
#include "gui/paint.h"
#include "ui/theme.h"
#include "ui/views/path_cache.h"
#include "ui/views/widget.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvell::ui {

namespace views {
// Application or file path -> its icon image file, filled by the launcher
// through the icon provider; no entry (or no file) means no icon yet.
using IconMap = std::unordered_map<std::filesystem::path, std::optional<std::filesystem::path>, PathKeyHash>;
}  // namespace views

namespace result_item {

inline constexpr std::string_view kConversationId = "agent:conversation";

enum class PinState { None, Pinned, Recent };

// Both in turns of a circle.
struct RunningTask {
  float start = 0;
  float sweep = 0;
};

struct Inputs {
  std::shared_ptr<const domain::RankedResult> row{};
  bool selected = false;
  std::optional<unsigned> widget_focus{};  // the selected row's only
  std::optional<std::string> shortcut{};   // the shortcut chip's text
  PinState pin = PinState::None;
  bool actions = false;  // the action menu offers more than Enter runs
  std::optional<RunningTask> task{};
  bool conversation_captured = false;
  std::shared_ptr<const Theme> theme{};
};

gui::Element render(const Inputs& in, const views::IconMap& icons, Lent& lent);

// The name a row's widget element ids carry: its id, else its first action's
// key, else its plugin name.
std::string row_key(const domain::PluginRow& row);
bool is_conversation(const domain::PluginRow& row);

gui::Element system_icon(const std::filesystem::path& path, const Theme& theme, const views::IconMap& icons);
gui::Element row_chip(const std::optional<domain::Icon>& icon, const std::string& label, const Theme& theme);
gui::Element shortcut_chip(const std::string& text, const Theme& theme);
gui::Element progress_ring(const Theme& theme, RunningTask task, float pad_x);

// The points of a ring of `sweep` turns from turn `start` (0 is straight up,
// clockwise on screen), 48 segments per full turn, to be stroked `width`
// wide; none when there is no arc.
struct RingPath {
  std::vector<gui::Point> points;
  float width = 0;
  gui::PathBuilder path() const;
};
std::optional<RingPath> ring_path(gui::Rect bounds, float width, float start, float sweep);

// The plugin glyph's edge for an icon size: 18/28 of it, rounded half away from zero.
float glyph_size(float icon_size);
float ring_stroke(float progress_size);
float ring_right_inset(float pad_x, float progress_size);

}  // namespace result_item
}  // namespace tarvell::ui
