#pragma once
// The text-input handler a focused text field registers during paint, and
// the translation of Qt's input-method events and queries onto it. Ranges
// are UTF-16 code units, as the platform's input methods count them.
#include "gui/geometry.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class QInputMethodEvent;
class QVariant;

namespace tarvell::gui {

struct Range16 {
  size_t start = 0, end = 0;
  friend bool operator==(const Range16&, const Range16&) = default;
};

struct SelectedRange {
  Range16 range;
  bool reversed = false;
};

class InputHandler {
 public:
  virtual ~InputHandler() = default;
  virtual void replace_text_in_range(std::optional<Range16> range, std::string_view text) = 0;
  virtual void replace_and_mark_text_in_range(std::optional<Range16> range, std::string_view text,
                                              std::optional<Range16> selected_in_new) = 0;
  virtual std::optional<std::string> text_for_range(Range16 range, Range16& adjusted) = 0;
  virtual std::optional<SelectedRange> selected_text_range() = 0;
  virtual std::optional<Range16> marked_text_range() = 0;
  virtual void unmark_text() = 0;
  virtual std::optional<Rect> bounds_for_range(Range16 range, Rect element_bounds) = 0;
  virtual std::optional<size_t> character_index_for_point(Point p) = 0;
};

// Applies one input-method event: a commit (with its replacement range,
// relative to the cursor) replaces text; then a pre-edit, or an empty
// pre-edit over a marked range, replaces and marks.
void apply_input_method_event(InputHandler& h, const QInputMethodEvent& ev);

// Answers an input-method query (Qt::InputMethodQuery) for the handler.
QVariant input_method_query(InputHandler& h, int query, Rect element_bounds);

}  // namespace tarvell::gui
