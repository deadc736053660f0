#pragma once
// The launcher window's root view: its record, its lifecycle (construction,
// placement, activation, dismissal, reloads, the settings view) and the query
// road from an edit of the field to the merged, ranked rows.
//
// UI thread only; every operation runs inside an update of the view. Tasks
// hold the view weakly and end quietly once it is gone.
#include "domain/alert.h"
#include "domain/records.h"
#include "gui/gui.h"
#include "ui/app.h"
#include "ui/hot_reload.h"
#include "ui/keymap.h"
#include "ui/markdown.h"
#include "ui/theme.h"
#include "ui/views/path_cache.h"
#include "ui/views/query_input.h"
#include "ui/views/result_item.h"
#include "ui/views/widget.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarvell::ui::views {

using SharedRow = std::shared_ptr<const domain::RankedResult>;

// The identity of a row across merges.
struct SelectionKey {
  struct App {
    domain::AppId id;
  };
  struct File {
    std::filesystem::path path;
  };
  struct Plugin {
    std::string plugin_id;
    std::string action_id;
  };
  std::variant<App, File, Plugin> v;

  // Paths that differ only by repeated or trailing separators are equal.
  friend bool operator==(const SelectionKey& a, const SelectionKey& b);
};

// --- Records owned by other parts of the view, held here as plain data.

struct MenuInvoke {
  struct Launch {
    domain::Application app;
  };
  struct Open {
    std::filesystem::path path;
  };
  struct Reveal {
    std::filesystem::path path;
  };
  struct QuickLook {
    std::filesystem::path path;
  };
  struct CopyPath {
    std::filesystem::path path;
  };
  struct Plugin {
    std::string plugin;
    domain::PluginInvocation invocation;
  };
  struct TogglePin {
    std::string plugin;
    std::string query;
  };
  std::variant<Launch, Open, Reveal, QuickLook, CopyPath, Plugin, TogglePin> v;
};

struct MenuItem {
  std::string label;
  MenuInvoke invoke;
};

struct MenuState {
  std::vector<MenuItem> items;
  std::size_t selected = 0;
  // The panel scrolls when its items are taller than the window.
  gui::ScrollHandle scroll{};
};

struct DragState {
  double grab_x = 0, grab_y = 0;
  double window_width = 0, window_height = 0;
  bool centred = false;
  std::optional<std::size_t> snapped_line;
};

struct ActiveTask {
  std::string label;
  std::optional<float> fraction;  // absent: progress unknown
};

struct AlertToast {
  domain::PluginAlert alert;
  gui::Instant shown_at{};
};

struct SourceBatch {
  std::uint64_t generation = 0;
  std::vector<SharedRow> rows;
};

enum class PreviewState { None, Asked, Watching };

// A running task shown on a row: its source, the index of that source's
// first plugin row, the task.
struct TaskRow {
  std::string source;
  std::size_t row = 0;
  ActiveTask task;
};

inline constexpr gui::Duration kToastLife = std::chrono::seconds(5);

using Origin = std::pair<double, double>;

// --- Pure parts, tested as tables.

SelectionKey key_of(const domain::RankedResult& row);

// Whether `a` goes before `b` in the merged list: answer rows first, then by
// score (NaN read as 0, so the order stays strict and weak), then
// application, plugin, file.
bool merge_before(const domain::RankedResult& a, const domain::RankedResult& b);
// Stable sort of the flattened rows by merge_before.
void merge_rows(std::vector<SharedRow>& rows);

// Where the window goes (screen points, y up, origins at bottom-left corners):
// the saved origin when its rectangle overlaps a screen by a positive area,
// else centred on the screen under the pointer with its top one sixth below
// that screen's top (never below its bottom); nothing when no screen is
// under the pointer.
std::optional<Origin> placement(std::optional<Origin> saved, double w, double h,
                                std::span<const gui::RectD> screens, std::optional<gui::PointD> pointer);

// Whether a window at `now` has moved from `ref` (a NaN difference counts).
bool moved_since(Origin now, Origin ref);

// What a row activation hands to the operating system.
struct Handoff {
  struct App {
    domain::Application app;
  };
  struct Open {
    std::filesystem::path path;
  };
  struct Reveal {
    std::filesystem::path path;
  };
  std::variant<App, Open, Reveal> v;

  // For messages: the display name, or the path's last component (the whole
  // path when it has none), invalid UTF-8 replaced.
  std::string name() const;
};

namespace launcher {

// A focusable element of a row widget: a button or a toggle.
using Interactive = std::variant<domain::widget::Button, domain::widget::Toggle>;

// Buttons and toggles, counted as the row renderer numbers them: depth first,
// looking only into rows and columns.
std::size_t interactive_count(const domain::PluginWidget& widget);
// The n-th of them, counted from 1.
std::optional<Interactive> nth_interactive(const domain::PluginWidget& widget, std::size_t n);

// The badge label: cut after 28 Unicode scalar values with "…", then the
// suffix after two spaces unless it is empty.
std::string badge_label(std::string label, std::string_view suffix);

// The text a captured shortcut hands to the plugin: "ctrl", "alt", "shift",
// "cmd", then the key, joined by "+".
std::string shortcut_text(const gui::Keystroke& keystroke);

// Callback, pick and capture invocations record the plugin call first.
bool records_call(const domain::PluginInvocation& invocation);

}  // namespace launcher

inline constexpr gui::Duration kAgentPumpPause = std::chrono::milliseconds(100);
// One move of a window drag: where the window goes and what the guides show
// (screen points, y up). The colour is the accent as sRGB, 0 to 1.
struct GuideUpdate {
  bool show = false;
  gui::RectD screen;
  double left_x = 0, right_x = 0;
  double two_thirds_y = 0, five_sixths_y = 0;
  std::optional<std::size_t> snapped_line;
  bool centred = false;
  double x = 0, y = 0;
  double red = 0, green = 0, blue = 0;
  bool haptic = false;
};

// How near (points) the window must come to the centre or a line to snap.
inline constexpr double kSnapDistance = 12;

// The drag's maths for the pointer at `pointer`: the next drag state and the
// update for the guide task. Screens are taken in order; the first that
// holds the pointer is the one it snaps on.
std::pair<DragState, GuideUpdate> drag_step(const DragState& drag, gui::PointD pointer,
                                            std::span<const gui::RectD> screens, const HslaColor& accent);
// The guide task: moves the window, then shows or hides the guides and plays
// the haptic.
void apply_guide_update(gui::App& app, const GuideUpdate& update);

// A row's identity as a 64-bit hash: its kind, then the application's id, the
// file's path component by component, or the plugin name and the row's id
// (else its primary action's key). Stable across renders and merges.
std::uint64_t row_identity(const domain::RankedResult& row);

// The arc a running task draws on its row, in turns: a quarter turning with
// `phase` while its progress is unknown, else the fraction (clamped; none
// drawn for a fraction that is not finite).
result_item::RunningTask task_arc(const ActiveTask& task, float phase);

inline constexpr std::size_t kIconCap = 2048;
inline constexpr gui::Duration kRepaintPeriod = std::chrono::nanoseconds(33'000'000);
inline constexpr gui::Duration kSpinPeriod = std::chrono::milliseconds(1100);
inline constexpr float kNavSlide = 56;
inline constexpr std::uint64_t kRefreshFloorMs = 100;

// --- The view.

class LauncherView {
 public:
  // The record, in the order the view releases it.
  AppDeps deps;
  std::shared_ptr<const Theme> theme;
  Keymap keymap;
  gui::Entity<QueryInput> input;
  std::map<std::string, SourceBatch> batches;
  std::vector<SharedRow> rows;
  std::optional<SelectionKey> selected_key;
  gui::FocusHandle focus;
  gui::ScrollHandle scroll;
  std::optional<MenuState> menu;
  std::optional<async::CancellationToken> cancel;
  std::optional<gui::TaskHandle> pump;
  std::vector<AlertToast> toasts;
  std::map<std::string, ActiveTask> tasks;
  std::optional<gui::TaskHandle> row_hint_timer;
  std::optional<gui::TaskHandle> refresh_timer;
  std::optional<gui::TaskHandle> agent_pump;
  std::optional<std::string> conversation;
  std::optional<gui::TaskHandle> alert_pump;
  MotionFrame motion;
  std::vector<std::string> chord_prefix;
  std::optional<std::pair<std::string, std::string>> pending_capture;
  PathCache path_exists;
  IconMap icons;
  std::set<std::filesystem::path> icons_pending;
  MarkdownCache markdown;
  ImageCache images;

  // Plain values.
  std::size_t selected = 0;
  std::uint64_t generation = 0;
  std::optional<unsigned> widget_focus;
  std::optional<Origin> saved_origin;
  std::optional<Origin> origin;
  std::optional<DragState> drag;
  std::int32_t nav_depth = 0;
  bool selection_moved = false;
  bool at_home = false;
  bool replace_pending = false;
  bool picking_folders = false;
  bool can_preview = false;
  bool row_hints_shown = false;
  bool row_hints_held = false;
  bool resident = false;
  bool active = false;
  bool window_active = false;
  bool handing_off = false;
  PreviewState preview_state = PreviewState::None;
  bool a11y_active = false;
  std::optional<gui::Instant> spin_epoch;
  bool repaint_running = false;

  // Construction runs no query. Call inside the window's creation.
  static gui::Entity<LauncherView> create(AppDeps deps, bool resident, gui::Window& window, gui::App& app);
  LauncherView(AppDeps deps, bool resident, gui::Window& window, gui::Cx<LauncherView>& cx);
  ~LauncherView();
  LauncherView(LauncherView&&) = default;

  void place_window(gui::Window& window, gui::Cx<LauncherView>& cx);
  void dismiss(gui::Cx<LauncherView>& cx);
  void open_settings(gui::Window& window, gui::Cx<LauncherView>& cx);
  void apply_reload(const HotReload& reload, gui::Window& window, gui::Cx<LauncherView>& cx);
  void dismiss_row_hints(gui::Cx<LauncherView>& cx);

  // The query road.
  void kickoff(gui::Cx<LauncherView>& cx);
  void remerge(gui::Cx<LauncherView>& cx);
  void set_selected(std::size_t index);
  void move_selection(std::size_t index, gui::Cx<LauncherView>& cx);
  void resolve_icons(gui::Cx<LauncherView>& cx);
  // One delivery of the pump, and its end of stream.
  void store_delivery(std::uint64_t gen, std::vector<domain::ResultBatch> delivery, gui::Cx<LauncherView>& cx);
  void end_of_stream(std::uint64_t gen, gui::Cx<LauncherView>& cx);

  // Alerts: the pump's receiving loop, one alert applied, the rows with tasks.
  void start_alert_pump(gui::Cx<LauncherView>& cx);
  void apply_alert(const domain::PluginAlert& alert, gui::Cx<LauncherView>& cx);
  void alerts_lagged(std::uint64_t dropped, gui::Cx<LauncherView>& cx);
  std::vector<TaskRow> task_rows() const;

  // Rendering (launcher_render.cpp, launcher_rows.cpp): the window tree, its
  // rows (one list child per row), the action menu overlay, the query row's
  // trailing item, and the 33 ms repaint while something moves.
  gui::Element render(gui::Window& window, gui::Cx<LauncherView>& cx);
  std::vector<gui::Element> render_rows(gui::Window& window, gui::Cx<LauncherView>& cx);
  std::optional<gui::Element> render_menu(gui::Window& window, gui::Cx<LauncherView>& cx);
  std::optional<gui::Element> render_input_trailing(gui::Window& window, gui::Cx<LauncherView>& cx);
  void drive_repaint(gui::Cx<LauncherView>& cx);

  // Keyboard (launcher_keys.cpp): the sheet's key and modifier listeners.
  void on_key_down(const gui::KeyDownEvent& ev, gui::EventCx& ecx, gui::Cx<LauncherView>& cx);
  void on_modifiers_changed(const gui::ModifiersChangedEvent& ev, gui::EventCx& ecx, gui::Cx<LauncherView>& cx);

  // Activation (launcher_activate.cpp): Enter or a click on the selected row,
  // and the buttons and toggles of a row's widget.
  void activate(gui::Window& window, gui::Cx<LauncherView>& cx);
  void on_widget_button(const std::string& plugin, const std::string& callback, bool pick_folders,
                        gui::Window& window, gui::Cx<LauncherView>& cx);
  void on_widget_toggle(const std::string& plugin, const std::string& callback, bool value, gui::Window& window,
                        gui::Cx<LauncherView>& cx);

  // Action menu and badge (launcher_menu.cpp).
  std::optional<std::string> badge_text() const;
  void open_action_menu(gui::Window& window, gui::Cx<LauncherView>& cx);
  void invoke_menu_item(std::size_t index, gui::Window& window, gui::Cx<LauncherView>& cx);

  // Agent conversation mode (launcher_agent.cpp).
  void release_capture(gui::Cx<LauncherView>& cx);

  // The actions behind the handlers above.
  // Keys (launcher_keys.cpp): one action, and whether it applied.
  bool apply_action(const Action& action, gui::Window& window, gui::Cx<LauncherView>& cx);
  bool autocomplete(gui::Window& window, gui::Cx<LauncherView>& cx);
  // Activation (launcher_activate.cpp).
  void activate_index(std::size_t index, gui::Window& window, gui::Cx<LauncherView>& cx);
  void hand_off(Handoff handoff, gui::Cx<LauncherView>& cx);
  // True when the invocation settled what the window does next.
  bool invoke_plugin_action(const std::string& plugin, const domain::PluginInvocation& invocation,
                            gui::Window& window, gui::Cx<LauncherView>& cx);
  void record_plugin_call(const std::string& plugin);
  void pick_folders_then(const std::string& plugin, const std::string& callback, gui::Cx<LauncherView>& cx);
  // Agent conversation (launcher_agent.cpp): false without an agent host, or
  // when nothing was sent; `leave_conversation` is whether one was captured.
  bool send_turn(const std::string& provider, const std::string& prompt, gui::Cx<LauncherView>& cx);
  bool send_captured_draft(gui::Cx<LauncherView>& cx);
  bool leave_conversation(gui::Cx<LauncherView>& cx);

  // Window drag (launcher_drag.cpp): the sheet's left-button press and the
  // drag canvas's window-wide move and release listeners.
  void on_sheet_mouse_down(const gui::MouseDownEvent& ev, gui::EventCx& ecx, gui::Cx<LauncherView>& cx);
  void drag_moved(const gui::MouseMoveEvent& ev, gui::EventCx& ecx, gui::Cx<LauncherView>& cx);
  void drag_ended(const gui::MouseUpEvent& ev, gui::EventCx& ecx, gui::Cx<LauncherView>& cx);

  // File previews (launcher_preview.cpp).
  void bind_preview_keys(gui::Cx<LauncherView>& cx);
  bool preview_selected(gui::Window& window, gui::Cx<LauncherView>& cx);
  void preview_path(const std::filesystem::path& path, gui::Window& window, gui::Cx<LauncherView>& cx);
  // Spawned when the window loses activation to an open preview: every
  // 200 ms, dismisses the launcher once the preview has ended elsewhere.
  static gui::Task<void> watch_preview(gui::WeakEntity<LauncherView> me, gui::AsyncCx acx);
  static constexpr gui::Duration kPreviewWatch = std::chrono::milliseconds(200);

 private:
  void on_field_event(QueryInputEvent ev, gui::Cx<LauncherView>& cx);
  void on_activation(bool now, gui::Window& window, gui::Cx<LauncherView>& cx);
  void reset_selection();
  void set_field_active(bool on, gui::Cx<LauncherView>& cx);
  bool apply_menu_action(const Action& action, gui::Window& window, gui::Cx<LauncherView>& cx);
  void cancel_layers(gui::Window& window, gui::Cx<LauncherView>& cx);
  void step_widget_focus(bool forward, gui::Cx<LauncherView>& cx);
  void start_row_hints(gui::Cx<LauncherView>& cx);
  const domain::PluginRow* selected_plugin_row() const;

  gui::App* app_ = nullptr;
  gui::Window* window_ = nullptr;
  gui::Subscription field_sub_;
  gui::Subscription activation_sub_;
};

}  // namespace tarvell::ui::views
