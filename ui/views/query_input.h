#pragma once
// The query field: one line of text that owns the query, the caret, the
// selection and the input method's composition (marked text).
//
// Two halves. `QueryState` is a plain value, and every editing operation is
// a function over it that reports what its host must do (repaint, emit), so
// the editing rules run without a window. `QueryInput` is the gui entity that
// holds one; every operation runs inside an update of it, and its events
// leave with `cx.emit`, so a subscriber gets them after the update returned
// and may update the field again. `QueryInputElement` shapes and paints the
// line, registers the field as the window's text-input handler while it has
// focus, and starts the caret-blink task.
//
// Offsets are UTF-8 bytes and always lie on a character boundary; editing
// actions step by extended grapheme clusters. UTF-16 appears only at the
// platform's text-input boundary (`range_to_utf16`, `range_from_utf16`).
// The text never holds more than `kMaxQueryBytes`: every path that puts text
// in cuts it at a grapheme boundary first.
//
// Everything here runs on the UI thread.
#include "gui/gui.h"
#include "ui/action.h"
#include "ui/theme.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvell::ui::views {

inline constexpr std::size_t kMaxQueryBytes = 4096;
inline constexpr std::string_view kPlaceholder = "Search\xE2\x80\xA6";

enum class QueryInputEvent : std::uint8_t { Edited = 0, EmptyBackspace = 1 };

// A byte range; `end` may lie before `start` only where a platform gave it so.
struct TextRange {
  std::size_t start = 0, end = 0;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

// ---------------------------------------------------------------------------
// Text functions

// Each run of TAB, LF and CR becomes one space; nothing else changes. Stops
// once the output holds more than kMaxQueryBytes.
std::string sanitize_paste(std::string_view text);
// The longest prefix of whole graphemes of at most `room` bytes.
std::string_view fit_to_room(std::string_view text, std::size_t room);
// Every character is Unicode White_Space (the empty text too).
bool is_blank(std::string_view text);
// The text an input method may put over `replaced`: sanitised and fitted to
// the room left; empty for a deletion; none when something was given but not
// one grapheme of it fits. A reversed range counts as empty.
std::optional<std::string> fit_ime_text(std::size_t text_len, TextRange replaced, std::string_view text);
// Each end converted on its own; an offset inside a character moves to its
// end, one past the text to the text length.
gui::Range16 range_to_utf16(std::string_view text, TextRange bytes);
TextRange range_from_utf16(std::string_view text, gui::Range16 units);

// ---------------------------------------------------------------------------
// The editing model

struct QueryState {
  std::string text;
  std::size_t cursor = 0;
  std::optional<std::size_t> selection_anchor;
  std::optional<TextRange> marked_range;
  gui::Instant last_edit{};

  // The anchor is set and differs from the cursor.
  bool has_selection() const { return selection_anchor && *selection_anchor != cursor; }
  // min..max of anchor and cursor (empty at the cursor without an anchor).
  TextRange selected_range() const;
};

// What an operation asks of the entity that holds the state.
struct Outcome {
  bool repaint = false;
  bool edited = false;           // emit QueryInputEvent::Edited
  bool empty_backspace = false;  // emit QueryInputEvent::EmptyBackspace
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

namespace model {

std::size_t previous_boundary(std::string_view text, std::size_t offset);
std::size_t next_boundary(std::string_view text, std::size_t offset);
std::size_t word_boundary_left(const QueryState& s);
std::size_t word_boundary_right(const QueryState& s);

// Only the text actions (cursor_left to copy) act; every call sets `last_edit`.
Outcome handle_action(QueryState& s, Action::Kind kind, gui::Instant now, gui::Clipboard& clipboard);
// Inserts at the cursor over the selection, fitted to the room; false (and
// nothing changed) when not one grapheme fits. Neither emits nor repaints.
bool insert_str(QueryState& s, std::string_view text);
void delete_selection(QueryState& s);
// The common end of every edit.
Outcome edited(QueryState& s, gui::Instant now);
Outcome set_text_silent(QueryState& s, std::string_view text, gui::Instant now);
// One step of Escape: the anchor, then the text. False when nothing was left.
bool cancel_layer(QueryState& s, gui::Instant now, Outcome& out);

// Input-method operations (ranges in UTF-16 units).
Outcome replace_text_in_range(QueryState& s, std::optional<gui::Range16> range, std::string_view text,
                              gui::Instant now);
Outcome replace_and_mark_text_in_range(QueryState& s, std::optional<gui::Range16> range, std::string_view text,
                                       std::optional<gui::Range16> selected_in_new, gui::Instant now);
std::string text_for_range(const QueryState& s, gui::Range16 range, gui::Range16& adjusted);
gui::SelectedRange selected_text_range(const QueryState& s);

// Double click: the run of non-White_Space characters around `at`.
TextRange word_around(std::string_view text, std::size_t at);

}  // namespace model

// ---------------------------------------------------------------------------
// Caret timing

struct CaretTiming {
  std::uint64_t blink_ms = 1060, timeout_ms = 4000;
  bool fade = true;
  static CaretTiming of(const Theme& t) { return {t.caret_blink_ms, t.caret_blink_timeout_ms, t.caret_fade}; }
  std::uint64_t half_period_ms() const { return blink_ms / 2 > 50 ? blink_ms / 2 : 50; }
  // Past the timeout the caret rests solid and nothing repaints for it.
  bool resting(std::uint64_t elapsed_ms) const {
    // Compared without adding, which a theme's largest timeout would wrap.
    return timeout_ms != 0 && elapsed_ms >= half_period_ms() && elapsed_ms - half_period_ms() >= timeout_ms;
  }
  // 0 dim .. 1 bright.
  float phase(std::uint64_t elapsed_ms, bool window_active) const;
  // How long the blink task sleeps before its next repaint.
  std::uint64_t wait_ms(std::uint64_t elapsed_ms) const;
};

// ---------------------------------------------------------------------------
// The entity

class QueryInput {
 public:
  QueryInput(gui::FocusHandle focus, std::shared_ptr<const Theme> theme, gui::Instant now);

  gui::FocusHandle focus_handle;
  std::shared_ptr<const Theme> theme;
  QueryState state;
  std::optional<gui::ShapedLine> last_layout;
  std::optional<gui::Rect> last_bounds;
  // How far the line is scrolled left inside the field (px, 0 or more): a
  // text wider than the field keeps the caret in view.
  float scroll_x = 0;
  std::shared_ptr<const std::string> placeholder_override;
  bool selecting = false;
  bool blinking = false;
  bool window_active = true;

  const std::string& text() const { return state.text; }

  void handle_action(const Action& action, gui::Cx<QueryInput>& cx);
  void set_text_silent(std::string_view text, gui::Cx<QueryInput>& cx);
  void set_placeholder_override(std::optional<std::string> text, gui::Cx<QueryInput>& cx);
  bool cancel_layer(gui::Cx<QueryInput>& cx);

  gui::Element render(gui::Window& window, gui::Cx<QueryInput>& cx);

  // The text-input handler (EntityInputHandler<QueryInput>).
  void replace_text_in_range(std::optional<gui::Range16> range, std::string_view text, gui::Window&,
                             gui::Cx<QueryInput>& cx);
  void replace_and_mark_text_in_range(std::optional<gui::Range16> range, std::string_view text,
                                      std::optional<gui::Range16> selected_in_new, gui::Window&,
                                      gui::Cx<QueryInput>& cx);
  std::optional<std::string> text_for_range(gui::Range16 range, gui::Range16& adjusted, gui::Window&,
                                            gui::Cx<QueryInput>&);
  std::optional<gui::SelectedRange> selected_text_range(gui::Window&, gui::Cx<QueryInput>&);
  std::optional<gui::Range16> marked_text_range(gui::Window&, gui::Cx<QueryInput>&);
  void unmark_text(gui::Window&, gui::Cx<QueryInput>& cx);
  std::optional<gui::Rect> bounds_for_range(gui::Range16 range, gui::Rect element_bounds, gui::Window&,
                                            gui::Cx<QueryInput>&);
  std::optional<std::size_t> character_index_for_point(gui::Point p, gui::Window&, gui::Cx<QueryInput>&);

  // Mouse, in window coordinates.
  std::size_t index_for_mouse_position(gui::Point p) const;
  void on_mouse_down(const gui::MouseDownEvent& ev, gui::Cx<QueryInput>& cx);
  void on_mouse_move(const gui::MouseMoveEvent& ev, gui::Cx<QueryInput>& cx);
  void on_mouse_up(const gui::MouseUpEvent& ev, gui::Cx<QueryInput>& cx);

  // Caret-blink task steps, and its start from paint.
  std::uint64_t elapsed_ms(gui::Instant now) const;
  void start_blinking(gui::Cx<QueryInput>& cx);

 private:
  void apply(Outcome o, gui::Cx<QueryInput>& cx);
};

gui::Entity<QueryInput> new_query_input(gui::App& app, gui::FocusHandle focus, std::shared_ptr<const Theme> theme);

// Lays out, shapes and paints one field for one frame.
class QueryInputElement final : public gui::CustomElement {
 public:
  struct PrepaintState {
    gui::ShapedLine line;
    float text_offset = 0;
    float scroll_x = 0;  // the field's scroll for this frame
    std::optional<std::pair<gui::Rect, gui::Rgba>> caret_quad;
    std::optional<std::pair<gui::Rect, gui::Rgba>> selection_quad;
  };

  explicit QueryInputElement(gui::WeakEntity<QueryInput> input) : input(std::move(input)) {}
  gui::WeakEntity<QueryInput> input;

  void request_layout(gui::Style& style, gui::LayoutCx& cx) override;
  void prepaint(gui::Rect bounds, gui::PaintCx& cx) override;
  void paint(gui::Rect bounds, gui::PaintCx& cx) override;

  // Pure: what one frame of the field shows (tests read it directly).
  static PrepaintState compute(const QueryInput& q, gui::Rect bounds, const gui::TextStyle& style,
                               gui::TextSystem& text_system, gui::Instant now);

 private:
  std::optional<PrepaintState> state_;
};

}  // namespace tarvell::ui::views
