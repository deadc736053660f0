/*
 * Implements a single-line text field: editing functions over a QueryState, an entity that wraps
 * them, and an element that shapes and paints the line. Actions, input-method calls and mouse
 * events change the state; the editing functions return an Outcome, which apply turns into events
 * and a repaint. Offsets in the state are UTF-8 bytes, while the input-method side counts UTF-16
 * units and is converted on the way in and out. Paint stores the shaped line, bounds and scroll
 * that later mouse and input-method queries measure against, so before the first paint those
 * queries answer with nothing or with 0.
 */
#include "ui/views/query_input.h"

#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tarvell::ui::views {

namespace {

constexpr const char* kTarget = "tarvell_ui::query_input";

// A run of these becomes one space in sanitize_paste; plain spaces are not folded.
bool is_run_break(unsigned char c) { return c == '\t' || c == '\n' || c == '\r'; }

// The min keeps a sequence that is cut off at the end of the string from stepping past it. Since
// s[i] is read, i must be less than s.size().
size_t char_len_at(std::string_view s, size_t i) {
  return std::min(gui::utf8_char_len(static_cast<unsigned char>(s[i])), s.size() - i);
}

// The code point that starts at `i` (valid UTF-8 assumed).
char32_t decode_at(std::string_view s, size_t i) {
  auto u = text::to_u32(s.substr(i, char_len_at(s, i)));
  return u.empty() ? U'\0' : u[0];
}

// The start of the character that ends at `i` (i > 0).
size_t char_before(std::string_view s, size_t i) { return gui::floor_char_boundary(s, i - 1); }

// The selection as a range that never runs backwards.
TextRange ordered(TextRange r) { return {r.start, std::max(r.start, r.end)}; }

// Never slices backwards or past the end: an underflowed count would cut the tail.
void replace_range(std::string& text, TextRange r, std::string_view with) {
  // A start past the end appends, and an end before the start only inserts: on a longer text {5,
  // 3} becomes {5, 5}.
  size_t start = std::min(r.start, text.size());
  size_t end = std::clamp(r.end, start, text.size());
  text.replace(start, end - start, with);
}

// Where an input method's text goes: the range it names, else the
// composition, else the selection (an empty one too), else the cursor.
TextRange ime_target(const QueryState& s, std::optional<gui::Range16> range) {
  if (range) return ordered(range_from_utf16(s.text, *range));
  if (s.marked_range) return ordered(*s.marked_range);
  if (s.selection_anchor) return s.selected_range();
  return {s.cursor, s.cursor};
}

}  // namespace

// ---------------------------------------------------------------------------
// Text functions

std::string sanitize_paste(std::string_view text) {
  std::string out;
  out.reserve(std::min<size_t>(text.size(), kMaxQueryBytes + 4));
  bool in_break = false;
  for (size_t i = 0; i < text.size();) {
    // Stops only after the limit has been passed, so the result can run over by part of a
    // character and callers cut it with fit_to_room. The extra character lets that cut see whether
    // a grapheme straddles the limit, and a huge paste is not copied whole.
    if (out.size() > kMaxQueryBytes) break;
    size_t n = char_len_at(text, i);
    if (is_run_break(static_cast<unsigned char>(text[i]))) {
      if (!in_break) out.push_back(' ');
      in_break = true;
    } else {
      out.append(text.substr(i, n));
      in_break = false;
    }
    i += n;
  }
  return out;
}

// Cuts at the last grapheme boundary that fits, so a cluster of several code points is kept or
// dropped as a whole. For "ab" followed by a 4-byte emoji and a room of 5, the boundary at 6 is
// too far and "ab" remains. If even the first grapheme is too long, the result is empty.
std::string_view fit_to_room(std::string_view text, size_t room) {
  if (text.size() <= room) return text;
  size_t fit = 0;
  for (size_t b : text::grapheme_boundaries(text)) {
    if (b > room) break;
    fit = b;
  }
  return text.substr(0, fit);
}

// An empty string counts as blank, because the loop meets no character that says otherwise.
bool is_blank(std::string_view s) {
  for (char32_t c : text::to_u32(s))
    if (!text::is_white_space(c)) return false;
  return true;
}

// Keeps two empty cases apart: an empty string means there was nothing to insert, so callers still
// delete the range, while nullopt means there was text but no room for its first grapheme, so
// callers change nothing. The bytes that the replaced range frees count as room: with a text 10
// bytes below the limit and 4 bytes replaced, 14 bytes may go in.
std::optional<std::string> fit_ime_text(size_t text_len, TextRange replaced, std::string_view text) {
  size_t freed = replaced.end > replaced.start ? replaced.end - replaced.start : 0;
  size_t remaining = text_len > freed ? text_len - freed : 0;
  size_t room = remaining < kMaxQueryBytes ? kMaxQueryBytes - remaining : 0;
  std::string clean = sanitize_paste(text);
  if (clean.empty()) return std::string();
  std::string_view fitted = fit_to_room(clean, room);
  if (fitted.empty()) return std::nullopt;
  return std::string(fitted);
}

gui::Range16 range_to_utf16(std::string_view text, TextRange bytes) {
  return {gui::utf8_to_utf16_offset(text, bytes.start), gui::utf8_to_utf16_offset(text, bytes.end)};
}

TextRange range_from_utf16(std::string_view text, gui::Range16 units) {
  return {gui::utf16_to_utf8_offset(text, units.start), gui::utf16_to_utf8_offset(text, units.end)};
}

// The anchor may lie on either side of the cursor: anchor 5 with cursor 2 gives {2, 5}. Without an
// anchor the range is empty and sits at the cursor.
TextRange QueryState::selected_range() const {
  if (!selection_anchor) return {cursor, cursor};
  return {std::min(*selection_anchor, cursor), std::max(*selection_anchor, cursor)};
}

// ---------------------------------------------------------------------------
// The editing model

namespace model {

// Takes the last grapheme boundary strictly before the offset. With boundaries at 0, 1 and 4,
// offset 4 gives 1, and so does offset 3, which lies inside the second grapheme.
size_t previous_boundary(std::string_view text, size_t offset) {
  if (offset == 0) return 0;
  auto b = text::grapheme_boundaries(text);
  auto it = std::lower_bound(b.begin(), b.end(), offset);
  return it == b.begin() ? 0 : *(it - 1);
}

// upper_bound passes over a boundary equal to the offset, so a cursor that sits on one moves
// forward by a whole grapheme instead of staying put.
size_t next_boundary(std::string_view text, size_t offset) {
  if (offset >= text.size()) return text.size();
  auto b = text::grapheme_boundaries(text);
  auto it = std::upper_bound(b.begin(), b.end(), offset);
  return it == b.end() ? text.size() : *it;
}

// From the end of "foo bar" plus two spaces (offset 9), the first pass steps back over the spaces
// to 7 and the second over "bar" to 4, where the next space stops it. With only blanks before the
// cursor the result is 0.
size_t word_boundary_left(const QueryState& s) {
  auto b = text::grapheme_boundaries(s.text);
  std::string_view t = s.text;
  size_t pos = std::min(s.cursor, t.size());
  // Over blank graphemes, then over the word before them.
  for (bool blank : {true, false}) {
    for (;;) {
      auto it = std::lower_bound(b.begin(), b.end(), pos);
      if (it == b.begin()) break;
      size_t prev = *(it - 1);
      if (is_blank(t.substr(prev, pos - prev)) != blank) break;
      pos = prev;
    }
  }
  return pos;
}

// Skips blanks first and then the word, so the cursor lands at the end of a word and not at the
// start of the next one. In "foo bar", offset 0 gives 3 and offset 3 gives 7.
size_t word_boundary_right(const QueryState& s) {
  auto b = text::grapheme_boundaries(s.text);
  std::string_view t = s.text;
  size_t pos = std::min(s.cursor, t.size());
  for (bool blank : {true, false}) {
    for (;;) {
      auto it = std::upper_bound(b.begin(), b.end(), pos);
      if (it == b.end()) break;
      if (is_blank(t.substr(pos, *it - pos)) != blank) break;
      pos = *it;
    }
  }
  return pos;
}

void delete_selection(QueryState& s) {
  if (s.has_selection()) {
    TextRange r = s.selected_range();
    s.text.erase(r.start, r.end - r.start);
    s.cursor = r.start;
  }
  // The anchor goes even when nothing was erased: if it stayed, selected_range would stretch from
  // it as soon as the cursor moved away.
  s.selection_anchor.reset();
}

// Works out what fits before it deletes the selection, so text that has no room leaves the state
// untouched and returns false. The selected bytes count as room, since they are about to go. Text
// that is too long is cut, not refused, and line breaks must already have been replaced by the
// caller.
bool insert_str(QueryState& s, std::string_view text) {
  size_t selected = s.has_selection() ? s.selected_range().end - s.selected_range().start : 0;
  size_t kept = s.text.size() - selected;
  size_t room = kept < kMaxQueryBytes ? kMaxQueryBytes - kept : 0;
  std::string_view fitted = fit_to_room(text, room);
  if (fitted.empty()) return false;
  delete_selection(s);
  s.text.insert(s.cursor, fitted);
  s.cursor += fitted.size();
  return true;
}

// The shared last step of edits that are reported to the owner. It drops the selection and the
// composition, whose byte offsets belong to the text before the change, so a caller that wants
// either must set it after this call.
Outcome edited(QueryState& s, gui::Instant now) {
  log::trace(kTarget, "input.edited", {{"len", s.text.size()}});
  s.last_edit = now;
  s.selection_anchor.reset();
  s.marked_range.reset();
  return {.repaint = true, .edited = true};
}

// Leaves the edited flag unset, so apply repaints but emits no Edited event for this change. The
// text still goes through the paste filter and the size limit.
Outcome set_text_silent(QueryState& s, std::string_view text, gui::Instant now) {
  s.last_edit = now;
  std::string clean = sanitize_paste(text);
  s.text = std::string(fit_to_room(clean, kMaxQueryBytes));
  s.cursor = s.text.size();
  s.selection_anchor.reset();
  s.marked_range.reset();
  return {.repaint = true};
}

// Takes away one layer per call, first the selection and then the text, so a field with both needs
// two calls to become empty. It returns false when neither was there, and out is written in each
// case.
bool cancel_layer(QueryState& s, gui::Instant now, Outcome& out) {
  if (s.selection_anchor) {
    s.selection_anchor.reset();
    out = {.repaint = true};
    return true;
  }
  if (!s.text.empty()) {
    s.text.clear();
    s.cursor = 0;
    out = edited(s, now);
    return true;
  }
  out = {};
  return false;
}

Outcome handle_action(QueryState& s, Action::Kind kind, gui::Instant now, gui::Clipboard& clipboard) {
  using K = Action::Kind;
  // Cursor moves count as well as edits: the caret's phase is measured from this moment, so it is
  // fully lit again right after an action.
  s.last_edit = now;
  const Outcome repaint{.repaint = true};
  auto move = [&](size_t to) {
    s.selection_anchor.reset();
    s.cursor = to;
    return repaint;
  };
  // Only the first step sets the anchor. Later steps move the cursor alone, so a selection can
  // shrink again or cross over to the other side of its anchor.
  auto select_to = [&](size_t to) {
    if (!s.selection_anchor) s.selection_anchor = s.cursor;
    s.cursor = to;
    return repaint;
  };
  // The editing rows: with a selection, delete it; otherwise clear the
  // anchor and run `without`.
  auto edit = [&](auto without) -> Outcome {
    if (s.has_selection()) {
      delete_selection(s);
      return edited(s, now);
    }
    s.selection_anchor.reset();
    return without();
  };
  // Measured before any change. KillToEnd compares against it only once edit has found no
  // selection to delete, so it still matches the text there.
  const size_t len = s.text.size();
  switch (kind) {
    // With a selection, a move starts from the cursor's end of it, not from its nearer edge, and
    // the selection is dropped.
    case K::CursorLeft: return move(previous_boundary(s.text, s.cursor));
    case K::CursorRight: return move(next_boundary(s.text, s.cursor));
    case K::CursorStart: return move(0);
    case K::CursorEnd: return move(len);
    case K::WordLeft: return move(word_boundary_left(s));
    case K::WordRight: return move(word_boundary_right(s));
    case K::DeleteBack:
      return edit([&]() -> Outcome {
        size_t p = previous_boundary(s.text, s.cursor);
        if (p != s.cursor) {
          s.text.erase(p, s.cursor - p);
          s.cursor = p;
          return edited(s, now);
        }
        // Reported only when the whole text is empty and no composition is marked; a backspace at
        // the start of a non-empty text does nothing.
        if (s.text.empty() && !s.marked_range) return {.empty_backspace = true};
        return {};
      });
    case K::DeleteForward:
      return edit([&]() -> Outcome {
        size_t n = next_boundary(s.text, s.cursor);
        if (n == s.cursor) return {};
        s.text.erase(s.cursor, n - s.cursor);
        return edited(s, now);
      });
    case K::DeleteWordBack:
      return edit([&]() -> Outcome {
        size_t w = word_boundary_left(s);
        if (w >= s.cursor) return {};
        s.text.erase(w, s.cursor - w);
        s.cursor = w;
        return edited(s, now);
      });
    case K::KillToEnd:
      return edit([&]() -> Outcome {
        if (s.cursor >= len) return {};
        s.text.resize(s.cursor);
        return edited(s, now);
      });
    case K::KillToStart:
      return edit([&]() -> Outcome {
        if (s.cursor == 0) return {};
        s.text.erase(0, s.cursor);
        s.cursor = 0;
        return edited(s, now);
      });
    case K::ClearQuery:
      // A field that is already empty sends no Edited event.
      if (s.text.empty()) return {};
      s.text.clear();
      s.cursor = 0;
      s.selection_anchor.reset();
      return edited(s, now);
    case K::Paste: {
      auto clip = clipboard.read_text();
      if (!clip) return {};
      std::string clean = sanitize_paste(*clip);
      // With nothing to insert or no room for it, this returns before edited(), so the selection
      // survives and no event goes out.
      if (clean.empty() || !insert_str(s, clean)) return {};
      return edited(s, now);
    }
    case K::SelectAll:
      if (s.text.empty()) return {};
      s.selection_anchor = 0;
      s.cursor = len;
      return repaint;
    case K::SelectLeft: return select_to(previous_boundary(s.text, s.cursor));
    case K::SelectRight: return select_to(next_boundary(s.text, s.cursor));
    case K::SelectWordLeft: return select_to(word_boundary_left(s));
    case K::SelectWordRight: return select_to(word_boundary_right(s));
    case K::SelectToStart: return select_to(0);
    case K::SelectToEnd: return select_to(len);
    case K::Cut:
      if (!s.has_selection()) {
        s.selection_anchor.reset();
        return {};
      }
      {
        // The copy has to come first, because delete_selection erases the bytes it reads.
        TextRange r = s.selected_range();
        clipboard.write_text(s.text.substr(r.start, r.end - r.start));
      }
      delete_selection(s);
      return edited(s, now);
    case K::Copy:
      if (s.has_selection()) {
        TextRange r = s.selected_range();
        clipboard.write_text(s.text.substr(r.start, r.end - r.start));
        return {};
      }
      s.selection_anchor.reset();
      // Without a selection the whole text is copied, a fallback that Cut does not have. An empty
      // text leaves the clipboard as it was.
      if (!s.text.empty()) clipboard.write_text(s.text);
      return {};
    default: return {};
  }
}

// Commits input-method text: the cursor goes behind it and edited() ends the composition.
// Replacing {1, 2} in "abc" with "xy" gives "axyc" and cursor 3. When nothing fits, the text and
// the composition both stay.
Outcome replace_text_in_range(QueryState& s, std::optional<gui::Range16> range, std::string_view text,
                              gui::Instant now) {
  TextRange target = ime_target(s, range);
  auto fresh = fit_ime_text(s.text.size(), target, text);
  if (!fresh) return {};
  replace_range(s.text, target, *fresh);
  s.cursor = target.start + fresh->size();
  return edited(s, now);
}

Outcome replace_and_mark_text_in_range(QueryState& s, std::optional<gui::Range16> range, std::string_view text,
                                       std::optional<gui::Range16> selected_in_new, gui::Instant now) {
  TextRange target = ime_target(s, range);
  auto fresh = fit_ime_text(s.text.size(), target, text);
  if (!fresh) return {};
  replace_range(s.text, target, *fresh);
  // This clears the mark and the anchor, so it has to run before the new ones are set below.
  Outcome out = edited(s, now);
  // An empty composition leaves no mark, because its old text has just been removed.
  if (!fresh->empty()) s.marked_range = TextRange{target.start, target.start + fresh->size()};
  if (selected_in_new) {
    // The given selection counts UTF-16 units from the start of the new text, not of the field.
    // With target.start 4 and the new text "né", units {1, 2} become bytes 5 and 7, since "é" as
    // one code point takes two bytes. The min and max also accept a range given backwards.
    size_t a = target.start + gui::utf16_to_utf8_offset(*fresh, std::min(selected_in_new->start, selected_in_new->end));
    size_t c = target.start + gui::utf16_to_utf8_offset(*fresh, std::max(selected_in_new->start, selected_in_new->end));
    s.cursor = c;
    if (a != c) s.selection_anchor = a;
  } else {
    s.cursor = target.start + fresh->size();
  }
  return out;
}

std::string text_for_range(const QueryState& s, gui::Range16 range, gui::Range16& adjusted) {
  TextRange b = ordered(range_from_utf16(s.text, range));
  // Converted back from the byte range that was used, so it describes the returned text and not
  // the request. A backwards request ends up as an empty range at its start.
  adjusted = range_to_utf16(s.text, b);
  return s.text.substr(b.start, b.end - b.start);
}

gui::SelectedRange selected_text_range(const QueryState& s) {
  gui::SelectedRange out;
  out.range = range_to_utf16(s.text, s.selected_range());
  // The range itself runs upwards in either case, so this flag is what tells that the cursor is at
  // its start.
  out.reversed = s.selection_anchor && s.cursor < *s.selection_anchor;
  return out;
}

// Finds the run without white space around a position, for double clicks. In "ab cd", offset 4
// gives {3, 5}. Offset 2, on the space, gives {0, 2}, because the search back still takes in the
// word before it.
TextRange word_around(std::string_view t, size_t at) {
  const size_t i = gui::floor_char_boundary(t, std::min(at, t.size()));
  size_t start = i;
  while (start > 0) {
    size_t p = char_before(t, start);
    if (text::is_white_space(decode_at(t, p))) break;
    start = p;
  }
  if (at >= t.size()) return {start, t.size()};
  size_t end = i;
  while (end < t.size() && !text::is_white_space(decode_at(t, end))) end += char_len_at(t, end);
  return {start, end};
}

}  // namespace model

// ---------------------------------------------------------------------------
// Caret timing

float CaretTiming::phase(std::uint64_t elapsed_ms, bool window_active) const {
  // 1 is the bright caret and 0 the dim one. After a first lit half period, the fade follows a
  // cosine down from 1, while the hard blink begins with its dark half. With blink_ms 1000 and a
  // half period of 500, the hard blink gives 0 from 500 to 1000 ms and 1 from then to 1500, and
  // the fade reaches 0 at 1000.
  if (blink_ms == 0 || !window_active || resting(elapsed_ms)) return 1;
  const auto half = static_cast<float>(half_period_ms());
  float g = static_cast<float>(elapsed_ms) - half;
  if (g < 0) return 1;
  if (fade) return (std::cos(6.2831855f * g / static_cast<float>(blink_ms)) + 1.f) * 0.5f;
  float r = std::fmod(g / half, 2.f);
  return r < 1 ? 0.f : 1.f;
}

std::uint64_t CaretTiming::wait_ms(std::uint64_t elapsed_ms) const {
  const std::uint64_t half = half_period_ms();
  if (elapsed_ms < half) return std::max<std::uint64_t>(half - elapsed_ms, 1);
  // A smooth fade at about 30 frames a second; a hard blink only at its switches.
  if (fade) return 33;
  // With a half period of 500 and 1200 ms elapsed, 700 % 500 is 200, so the wait is 300 ms and
  // ends at the switch at 1500.
  return std::max<std::uint64_t>(half - (elapsed_ms - half) % half, 1);
}

// ---------------------------------------------------------------------------
// The entity

QueryInput::QueryInput(gui::FocusHandle focus, std::shared_ptr<const Theme> th, gui::Instant now)
    : focus_handle(focus), theme(std::move(th)) {
  // Starts the caret's clock at creation, so its first half period is lit.
  state.last_edit = now;
}

gui::Entity<QueryInput> new_query_input(gui::App& app, gui::FocusHandle focus, std::shared_ptr<const Theme> theme) {
  return app.new_entity<QueryInput>([&](gui::Cx<QueryInput>& cx) { return QueryInput(focus, theme, cx.now()); });
}

// The editing functions touch only the state; here their results reach subscribers and the screen.
// An outcome with no flag set has no effect.
void QueryInput::apply(Outcome o, gui::Cx<QueryInput>& cx) {
  if (o.edited) cx.emit(QueryInputEvent::Edited);
  if (o.empty_backspace) cx.emit(QueryInputEvent::EmptyBackspace);
  if (o.repaint) cx.notify();
}

namespace {
// The app's clipboard behind the interface the model takes.
class AppClipboard final : public gui::Clipboard {
 public:
  explicit AppClipboard(gui::App& app) : app_(app) {}
  std::optional<std::string> read_text() override { return app_.read_clipboard_text(); }
  void write_text(std::string text) override { app_.write_clipboard_text(std::move(text)); }

 private:
  gui::App& app_;
};
}  // namespace

void QueryInput::handle_action(const Action& action, gui::Cx<QueryInput>& cx) {
  AppClipboard clip(cx.app());
  apply(model::handle_action(state, action.kind, cx.now(), clip), cx);
}

void QueryInput::set_text_silent(std::string_view text, gui::Cx<QueryInput>& cx) {
  apply(model::set_text_silent(state, text, cx.now()), cx);
}

// No value brings back the default placeholder, while an empty string is an override of its own
// and shows nothing.
void QueryInput::set_placeholder_override(std::optional<std::string> text, gui::Cx<QueryInput>& cx) {
  placeholder_override = text ? std::make_shared<const std::string>(std::move(*text)) : nullptr;
  cx.notify();
}

bool QueryInput::cancel_layer(gui::Cx<QueryInput>& cx) {
  Outcome out;
  bool consumed = model::cancel_layer(state, cx.now(), out);
  apply(out, cx);
  return consumed;
}

void QueryInput::replace_text_in_range(std::optional<gui::Range16> range, std::string_view text, gui::Window&,
                                       gui::Cx<QueryInput>& cx) {
  apply(model::replace_text_in_range(state, range, text, cx.now()), cx);
}

void QueryInput::replace_and_mark_text_in_range(std::optional<gui::Range16> range, std::string_view text,
                                                std::optional<gui::Range16> selected_in_new, gui::Window&,
                                                gui::Cx<QueryInput>& cx) {
  apply(model::replace_and_mark_text_in_range(state, range, text, selected_in_new, cx.now()), cx);
}

std::optional<std::string> QueryInput::text_for_range(gui::Range16 range, gui::Range16& adjusted, gui::Window&,
                                                      gui::Cx<QueryInput>&) {
  return model::text_for_range(state, range, adjusted);
}

std::optional<gui::SelectedRange> QueryInput::selected_text_range(gui::Window&, gui::Cx<QueryInput>&) {
  return model::selected_text_range(state);
}

std::optional<gui::Range16> QueryInput::marked_text_range(gui::Window&, gui::Cx<QueryInput>&) {
  if (!state.marked_range) return std::nullopt;
  return range_to_utf16(state.text, *state.marked_range);
}

// Keeps the composed text as ordinary text. Since the text does not change, no Edited event goes
// out.
void QueryInput::unmark_text(gui::Window&, gui::Cx<QueryInput>& cx) {
  state.marked_range.reset();
  cx.notify();
}

std::optional<gui::Rect> QueryInput::bounds_for_range(gui::Range16 range, gui::Rect element_bounds, gui::Window&,
                                                      gui::Cx<QueryInput>&) {
  if (!last_layout || !last_bounds) return std::nullopt;
  TextRange b = ordered(range_from_utf16(state.text, range));
  // The shaped line measures from its own left edge; taking off the scroll turns that into a place
  // in the visible field.
  float x0 = last_layout->x_for_index(b.start) - scroll_x, x1 = last_layout->x_for_index(b.end) - scroll_x;
  return gui::Rect{element_bounds.x + x0, element_bounds.y, x1 - x0, element_bounds.h};
}

std::optional<size_t> QueryInput::character_index_for_point(gui::Point p, gui::Window&, gui::Cx<QueryInput>&) {
  if (state.text.empty() || !last_layout || !last_bounds) return std::nullopt;
  float x = p.x - last_bounds->x + scroll_x;
  // No character lies beyond the end of the line, so there is no answer here, whereas
  // index_for_mouse_position takes the closest index.
  if (x >= last_layout->width) return std::nullopt;
  size_t byte = std::min(last_layout->index_for_x(x), state.text.size());
  return gui::utf8_to_utf16_offset(state.text, byte);
}

size_t QueryInput::index_for_mouse_position(gui::Point p) const {
  // When the text is empty, the last layout may be that of the placeholder, whose indices mean
  // nothing in the text.
  if (state.text.empty() || !last_layout || !last_bounds) return 0;
  if (p.y < last_bounds->y) return 0;
  if (p.y > last_bounds->bottom()) return state.text.size();
  // The layout dates from the last paint and the text may have become shorter since, hence the
  // clamp. The result is then moved back to the start of a character, so that it never splits one.
  size_t i = std::min(last_layout->closest_index_for_x(p.x - last_bounds->x + scroll_x), state.text.size());
  return gui::floor_char_boundary(state.text, i);
}

void QueryInput::on_mouse_down(const gui::MouseDownEvent& ev, gui::Cx<QueryInput>& cx) {
  state.last_edit = cx.now();
  selecting = true;
  size_t i = index_for_mouse_position(ev.pos);
  if (ev.click_count == 2) {
    TextRange w = model::word_around(state.text, i);
    state.selection_anchor = w.start;
    state.cursor = w.end;
  } else if (ev.click_count >= 3) {
    state.selection_anchor = 0;
    state.cursor = state.text.size();
  } else if (ev.mods.shift) {
    // An anchor that is already there stays, so repeated shift-clicks resize the same selection.
    if (!state.selection_anchor) state.selection_anchor = state.cursor;
    state.cursor = i;
  } else {
    state.selection_anchor.reset();
    state.cursor = i;
  }
  cx.notify();
}

void QueryInput::on_mouse_move(const gui::MouseMoveEvent& ev, gui::Cx<QueryInput>& cx) {
  if (!selecting) return;
  state.last_edit = cx.now();
  // A plain press leaves no anchor, so the first move fixes it where the press put the cursor.
  // After a double click the anchor is the word's start, and the drag goes on from there.
  if (!state.selection_anchor) state.selection_anchor = state.cursor;
  state.cursor = index_for_mouse_position(ev.pos);
  cx.notify();
}

void QueryInput::on_mouse_up(const gui::MouseUpEvent&, gui::Cx<QueryInput>&) { selecting = false; }

std::uint64_t QueryInput::elapsed_ms(gui::Instant now) const {
  // Without this, a last_edit later than now would give a negative difference, which turns into a
  // huge number when made unsigned.
  if (now <= state.last_edit) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - state.last_edit).count());
}

namespace {

// Repaints at each phase change (every 33 ms while fading) until the window
// is inactive, blinking is off or the caret rests. Holds the field weakly.
gui::Task<void> blink_task(gui::WeakEntity<QueryInput> me, gui::AsyncCx acx) {
  for (;;) {
    std::uint64_t wait = 0;
    // The entity is looked up again on each side of the timer, since it may go away during the
    // wait. The wait is worked out afresh in each round because an edit restarts the clock.
    bool alive = me.update(acx.app(), [&](QueryInput& q, gui::Cx<QueryInput>& cx) {
      wait = CaretTiming::of(*q.theme).wait_ms(q.elapsed_ms(cx.now()));
    });
    if (!alive) co_return;
    co_await gui::timer(base::duration_from_ms(wait));
    bool more = false;
    alive = me.update(acx.app(), [&](QueryInput& q, gui::Cx<QueryInput>& cx) {
      CaretTiming t = CaretTiming::of(*q.theme);
      if (q.window_active) {
        cx.notify();
        more = t.blink_ms != 0 && !t.resting(q.elapsed_ms(cx.now()));
      }
      // Cleared in the same step that decides to stop, so the next paint knows that no task is
      // running and can start another.
      if (!more) q.blinking = false;
    });
    if (!alive || !more) co_return;
  }
}

}  // namespace

void QueryInput::start_blinking(gui::Cx<QueryInput>& cx) {
  // Set before the task starts, so that another paint does not start a second one. The caller has
  // to check the flag first, as paint does.
  blinking = true;
  cx.spawn(&blink_task).detach();
}

gui::Element QueryInput::render(gui::Window&, gui::Cx<QueryInput>& cx) {
  using gui::MouseButton;
  auto down = cx.listener<gui::MouseDownEvent>(
      [](QueryInput& q, const gui::MouseDownEvent& ev, gui::EventCx&, gui::Cx<QueryInput>& c) { q.on_mouse_down(ev, c); });
  // Made twice, for a release inside the field and one outside it. Without the second, a drag that
  // ends outside would leave selecting set, and later moves would go on changing the selection.
  auto up = [&] {
    return cx.listener<gui::MouseUpEvent>(
        [](QueryInput& q, const gui::MouseUpEvent& ev, gui::EventCx&, gui::Cx<QueryInput>& c) { q.on_mouse_up(ev, c); });
  };
  auto move = cx.listener<gui::MouseMoveEvent>(
      [](QueryInput& q, const gui::MouseMoveEvent& ev, gui::EventCx&, gui::Cx<QueryInput>& c) { q.on_mouse_move(ev, c); });
  return gui::div()
      .id("query-input")
      .flex_1()
      .min_w_0()
      .text_size(theme->font.header_size)
      .cursor(gui::CursorStyle::IBeam)
      .occlude()
      .on_mouse_down(MouseButton::Left, std::move(down))
      .on_mouse_up(MouseButton::Left, up())
      .on_mouse_up_out(MouseButton::Left, up())
      .on_mouse_move(std::move(move))
      .child(gui::custom(std::make_unique<QueryInputElement>(cx.weak_entity())));
}

// ---------------------------------------------------------------------------
// The element

void QueryInputElement::request_layout(gui::Style& style, gui::LayoutCx& cx) {
  style.width = gui::pct(100);
  style.height = gui::px(cx.line_height());
}

// Works out what paint needs without changing the field: the new scroll goes out in the result,
// and paint stores it.
QueryInputElement::PrepaintState QueryInputElement::compute(const QueryInput& q, gui::Rect bounds,
                                                            const gui::TextStyle& style, gui::TextSystem& ts,
                                                            gui::Instant now) {
  const Theme& th = *q.theme;
  const QueryState& s = q.state;
  PrepaintState out;

  const bool empty = s.text.empty();
  std::string_view shown = s.text;
  if (empty) shown = q.placeholder_override ? std::string_view(*q.placeholder_override) : kPlaceholder;
  const gui::Rgba color = (empty ? th.input_placeholder : th.input_text).to_rgba();
  std::vector<gui::TextRun> runs;
  auto add_run = [&](size_t len, bool underline) {
    // Happens, for example, when the composition starts at byte 0 and nothing comes before it.
    if (len == 0) return;
    gui::TextRun r;
    r.len = len;
    r.font = style.font;
    r.color = color;
    if (underline) r.underline = gui::Underline{color, 1};
    runs.push_back(std::move(r));
  };
  if (!empty && s.marked_range) {
    // Marks 2 to 5 in an 8-byte text give runs of 2, 3 and 3 bytes, with the middle one
    // underlined. The clamps make the runs add up to the length of the shown text.
    size_t ms = std::min(s.marked_range->start, shown.size());
    size_t me = std::clamp(s.marked_range->end, ms, shown.size());
    add_run(ms, false);
    add_run(me - ms, true);
    add_run(shown.size() - me, false);
  } else {
    add_run(shown.size(), false);
  }
  out.line = ts.shape_line(shown, style.size, runs);

  const float caret_width = th.caret_width;
  // Scroll as little as keeps the caret (the cursor's end of a selection)
  // inside the field, and never past the end of the text.
  float scroll = 0;
  if (!empty) {
    const float cx = out.line.x_for_index(s.cursor);
    // In a field 100 wide with a caret 2 wide, a cursor at 150 moves a scroll of 0 to 52, which
    // puts the caret flush with the right edge. If the line then shrinks to 120, the clamp allows
    // at most 22, so no gap opens on the right while text is hidden on the left.
    scroll = std::max(0.f, q.scroll_x);
    if (cx - scroll < 0) scroll = cx;
    if (cx + caret_width - scroll > bounds.w) scroll = cx + caret_width - bounds.w;
    scroll = std::clamp(scroll, 0.f, std::max(0.f, out.line.width + caret_width - bounds.w));
  }
  out.scroll_x = scroll;
  if (empty || !s.has_selection()) {
    CaretTiming timing = CaretTiming::of(th);
    float p = std::clamp(timing.phase(q.elapsed_ms(now), q.window_active), 0.f, 1.f);
    gui::Rgba dim = th.caret_dim.to_rgba(), bright = th.caret.to_rgba();
    // Mixes each channel, alpha included, between the two theme colours, so at p = 0 the caret
    // takes the dim colour and need not vanish.
    gui::Rgba mixed{dim.r + p * (bright.r - dim.r), dim.g + p * (bright.g - dim.g), dim.b + p * (bright.b - dim.b),
                    dim.a + p * (bright.a - dim.a)};
    float x = empty ? 0.f : out.line.x_for_index(s.cursor) - scroll;
    // The caret is as tall as the text size, not the field: in a field 24 high with size 16 it
    // starts 4 below the top.
    float h = std::min(style.size, bounds.h);
    out.caret_quad = {gui::Rect{bounds.x + x, bounds.y + (bounds.h - h) / 2, caret_width, h}, mixed};
  } else {
    TextRange r = s.selected_range();
    float x0 = out.line.x_for_index(r.start) - scroll, x1 = out.line.x_for_index(r.end) - scroll;
    out.selection_quad = {gui::Rect{bounds.x + x0, bounds.y, x1 - x0, bounds.h}, th.input_selection.to_rgba()};
  }
  // A wide caret would cover the placeholder's first letter.
  out.text_offset = !empty ? -scroll : caret_width >= 4 ? 1.5f * caret_width : 0.f;
  return out;
}

void QueryInputElement::prepaint(gui::Rect bounds, gui::PaintCx& cx) {
  // Dropped first, so that paint finds nothing to draw if the field is gone.
  state_.reset();
  auto e = input.upgrade();
  if (!e) return;
  gui::App& app = cx.window().app();
  state_ = compute(e->read(), bounds, cx.text_style(), app.text_system(), app.now());
}

void QueryInputElement::paint(gui::Rect bounds, gui::PaintCx& cx) {
  auto e = input.upgrade();
  if (!e || !state_ || !cx.painter()) return;
  gui::Window& w = cx.window();
  gui::App& app = w.app();
  PrepaintState st = std::move(*state_);
  state_.reset();
  // Focus decides whether input-method calls are connected in this paint and whether the caret is
  // drawn; a selection shows either way.
  const bool focused = e->read().focus_handle.is_focused(w);
  if (focused)
    w.handle_input(e->read().focus_handle, bounds, std::make_shared<gui::EntityInputHandler<QueryInput>>(app, w, input));
  gui::Painter& p = *cx.painter();
  // The field ends where the row's trailing item begins: nothing of a long
  // line is drawn beyond it.
  p.push_clip(bounds);
  // Filled before the line is drawn, so the text lies on top of the highlight, while the caret
  // comes last and lies over the text.
  if (st.selection_quad) p.fill_quad(st.selection_quad->first, {}, gui::Fill(st.selection_quad->second));
  p.draw_line(st.line, {bounds.x + st.text_offset, bounds.y}, cx.line_height());
  const bool caret = focused && st.caret_quad;
  if (caret) p.fill_quad(st.caret_quad->first, {}, gui::Fill(st.caret_quad->second));
  p.pop_clip();
  // Keeps what was just drawn for later mouse and input-method queries, and the scroll from which
  // the next compute starts. The line can be moved away only now that it has been drawn. Blinking
  // starts here because it is needed only once a caret is on screen.
  e->update(app, [&](QueryInput& q, gui::Cx<QueryInput>& qcx) {
    if (caret && q.window_active && !q.blinking) {
      CaretTiming t = CaretTiming::of(*q.theme);
      if (t.blink_ms != 0 && !t.resting(q.elapsed_ms(qcx.now()))) q.start_blinking(qcx);
    }
    q.last_layout = std::move(st.line);
    q.last_bounds = bounds;
    q.scroll_x = st.scroll_x;
  });
}

}  // namespace tarvell::ui::views
