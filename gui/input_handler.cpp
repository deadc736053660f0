#include "gui/input_handler.h"

#include <QInputMethodEvent>
#include <QRectF>
#include <QVariant>

#include <algorithm>

namespace tarvell::gui {

void apply_input_method_event(InputHandler& h, const QInputMethodEvent& ev) {
  const QString& commit = ev.commitString();
  const QString& preedit = ev.preeditString();
  auto marked = h.marked_text_range();
  const bool replaces = ev.replacementStart() != 0 || ev.replacementLength() != 0;
  if (!commit.isEmpty() || ev.replacementLength() > 0) {
    std::optional<Range16> range;
    if (replaces) {
      // As in Qt's line edit, every input-method event ends the composition,
      // and its replacement counts from the cursor in the committed text
      // alone, where the composition stood. The composition goes first.
      size_t anchor = 0;
      if (marked) {
        anchor = marked->start;
        h.replace_and_mark_text_in_range(std::nullopt, "", std::nullopt);
        marked = h.marked_text_range();
        if (marked) return;  // the handler refused to drop it: nothing else applies
      } else if (auto sel = h.selected_text_range()) {
        anchor = sel->reversed ? sel->range.start : sel->range.end;
      }
      long long s = static_cast<long long>(anchor) + ev.replacementStart();
      s = std::max(0LL, s);
      range = Range16{static_cast<size_t>(s), static_cast<size_t>(s + std::max(0, ev.replacementLength()))};
    }
    h.replace_text_in_range(range, commit.toStdString());
    marked = h.marked_text_range();
  }
  if (!preedit.isEmpty() || (marked && commit.isEmpty())) {
    std::optional<Range16> sel;
    for (const auto& a : ev.attributes()) {
      if (a.type == QInputMethodEvent::Cursor) {
        size_t c = static_cast<size_t>(std::clamp<int>(a.start, 0, static_cast<int>(preedit.size())));
        sel = Range16{c, c};
      }
    }
    h.replace_and_mark_text_in_range(std::nullopt, preedit.toStdString(), sel);
  }
  // A commit the handler refused (a full field) leaves its composition as it was.
}

QVariant input_method_query(InputHandler& h, int query, Rect element_bounds) {
  switch (static_cast<Qt::InputMethodQuery>(query)) {
    case Qt::ImEnabled: return true;
    case Qt::ImCursorRectangle: {
      auto sel = h.selected_text_range();
      size_t at = !sel ? 0 : sel->reversed ? sel->range.start : sel->range.end;  // the cursor's end
      Range16 r{at, at};
      if (auto b = h.bounds_for_range(r, element_bounds)) return QRectF(b->x, b->y, std::max(1.f, b->w), b->h);
      return QRectF(element_bounds.x, element_bounds.y, 1, element_bounds.h);
    }
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition: {
      // Counted in the surrounding text, which leaves the composition out:
      // while composing, both stand where the composition begins.
      if (auto m = h.marked_text_range()) return static_cast<int>(m->start);
      auto sel = h.selected_text_range();
      if (!sel) return 0;
      bool cursor = query == Qt::ImCursorPosition;
      size_t at_cursor = sel->reversed ? sel->range.start : sel->range.end;
      size_t at_anchor = sel->reversed ? sel->range.end : sel->range.start;
      return static_cast<int>(cursor ? at_cursor : at_anchor);
    }
    case Qt::ImSurroundingText: {
      // The text without the marked (composing) part.
      Range16 adj;
      auto all = h.text_for_range({0, static_cast<size_t>(-1) / 2}, adj);
      QString s = QString::fromStdString(all.value_or(""));
      if (auto m = h.marked_text_range()) {
        auto st = std::min<qsizetype>(static_cast<qsizetype>(m->start), s.size());
        auto len = std::min<qsizetype>(static_cast<qsizetype>(m->end - m->start), s.size() - st);
        s.remove(st, len);
      }
      return s;
    }
    case Qt::ImCurrentSelection: {
      if (h.marked_text_range()) return QString();  // the composition is not a selection
      auto sel = h.selected_text_range();
      if (!sel || sel->range.start == sel->range.end) return QString();
      Range16 adj;
      return QString::fromStdString(h.text_for_range(sel->range, adj).value_or(""));
    }
    default: return {};
  }
}

}  // namespace tarvell::gui
