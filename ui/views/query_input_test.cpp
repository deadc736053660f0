// The editing model and the text functions, without a window.
#include "ui/views/query_input.h"

#include "base/log.h"

#include <gtest/gtest.h>

namespace tarvell::ui::views {
namespace {

using K = Action::Kind;
using namespace std::chrono_literals;

// Seven seconds rather than zero: a fresh `QueryState` carries a default `last_edit`, so a test
// that expects `kNow` fails if the operation forgot to stamp the time.
constexpr gui::Instant kNow{std::chrono::seconds(7)};
const std::string kFlag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // two regional indicators: one grapheme, 8 bytes
const std::string kEAcute = "e\xCC\x81";                        // e + combining acute: one grapheme, 3 bytes

// Builds a starting state directly, with no operation run and no check made, so the caller must
// pass offsets that lie on character boundaries. `last_edit` stays at its default, which lets the
// tests see whether the operation under test set it.
QueryState state(std::string text, size_t cursor, std::optional<size_t> anchor = std::nullopt,
                 std::optional<TextRange> marked = std::nullopt) {
  QueryState s;
  s.text = std::move(text);
  s.cursor = cursor;
  s.selection_anchor = anchor;
  s.marked_range = marked;
  return s;
}

// Outcomes are compared as whole values, so an extra flag fails a row just as a missing one does.
// In `kEdited`, for instance, `empty_backspace` must be false.
constexpr Outcome kNothing{};
constexpr Outcome kRepaint{.repaint = true};
constexpr Outcome kEdited{.repaint = true, .edited = true};

// Each row runs one action through `model::handle_action` on its own state and its own clipboard,
// then compares everything the action could touch: text, cursor, anchor, outcome and clipboard.
// Rows therefore don't depend on their order, and a new action needs only new rows.
TEST(QueryModelTest, ActionsTable) {
  struct Row {
    const char* name;
    QueryState before;
    K kind;
    // None means that the clipboard is never written, which differs from holding an empty text.
    // The paste rows cover both, and both must leave the field alone.
    std::optional<std::string> clip_before;
    std::string text;
    size_t cursor;
    // `{}` in a row means no anchor, while 0 is an anchor at byte 0. With the cursor also at 0
    // that is a set but empty selection, as after select_left at the start.
    std::optional<size_t> anchor;
    Outcome out;
    std::optional<std::string> clip_after;
  };
  // A marker for rows that must not write the clipboard: they start with "old" and expect it back.
  // A cut or copy that wrongly wrote an empty text would show up here.
  const std::optional<std::string> old = "old";
  // Columns follow `Row`: state, action, clipboard, then the expected text, cursor, anchor,
  // outcome and clipboard. Word steps skip blanks first and then one word: from 4 in "foo bar" the
  // step left passes the space and "foo" to reach 0, and deleting back from 9 in "foo bar  "
  // removes five bytes and leaves "foo ".
  const Row rows[] = {
      // Movement: the anchor goes, every move repaints, even one that stays put.
      {"cursor_left from a selection steps from the cursor", state("abc", 3, 0), K::CursorLeft, old, "abc", 2, {}, kRepaint, old},
      {"cursor_left at 0 still repaints", state("abc", 0), K::CursorLeft, old, "abc", 0, {}, kRepaint, old},
      {"cursor_right over a flag", state(kFlag + "x", 0), K::CursorRight, old, kFlag + "x", 8, {}, kRepaint, old},
      {"cursor_right over e + acute", state(kEAcute + "x", 0), K::CursorRight, old, kEAcute + "x", 3, {}, kRepaint, old},
      {"cursor_start", state("abc", 2, 1), K::CursorStart, old, "abc", 0, {}, kRepaint, old},
      {"cursor_end", state("abc", 1), K::CursorEnd, old, "abc", 3, {}, kRepaint, old},
      {"word_left from 5 of foo bar", state("foo bar", 5), K::WordLeft, old, "foo bar", 4, {}, kRepaint, old},
      {"word_left from 4 of foo bar", state("foo bar", 4), K::WordLeft, old, "foo bar", 0, {}, kRepaint, old},
      {"word_right from 0 of foo bar", state("foo bar", 0), K::WordRight, old, "foo bar", 3, {}, kRepaint, old},
      {"word_right from 3 of foo bar", state("foo bar", 3), K::WordRight, old, "foo bar", 7, {}, kRepaint, old},
      {"foo.bar is one word leftwards", state("foo.bar", 7), K::WordLeft, old, "foo.bar", 0, {}, kRepaint, old},
      {"foo.bar is one word rightwards", state("foo.bar", 0), K::WordRight, old, "foo.bar", 7, {}, kRepaint, old},
      {"no-break space separates words", state("a\xC2\xA0" "b", 4), K::WordLeft, old, "a\xC2\xA0" "b", 3, {}, kRepaint, old},
      // Selection
      {"select_all", state("abc", 1), K::SelectAll, old, "abc", 3, 0, kRepaint, old},
      {"select_all on an empty field does nothing", state("", 0), K::SelectAll, old, "", 0, {}, kNothing, old},
      {"select_left at 0 sets an empty anchor", state("abc", 0), K::SelectLeft, old, "abc", 0, 0, kRepaint, old},
      {"select_right", state("abc", 1), K::SelectRight, old, "abc", 2, 1, kRepaint, old},
      {"select_right keeps an anchor", state("abc", 1, 0), K::SelectRight, old, "abc", 2, 0, kRepaint, old},
      {"select_word_left", state("foo bar", 7), K::SelectWordLeft, old, "foo bar", 4, 7, kRepaint, old},
      {"select_word_right", state("foo bar", 0), K::SelectWordRight, old, "foo bar", 3, 0, kRepaint, old},
      {"select_to_start", state("abc", 2), K::SelectToStart, old, "abc", 0, 2, kRepaint, old},
      {"select_to_end", state("abc", 1), K::SelectToEnd, old, "abc", 3, 1, kRepaint, old},
      // Deleting
      {"delete_back in an empty field", state("", 0), K::DeleteBack, old, "", 0, {}, {.empty_backspace = true}, old},
      {"delete_back at 0 of a text does nothing", state("abc", 0), K::DeleteBack, old, "abc", 0, {}, kNothing, old},
      {"delete_back one letter", state("ab", 2), K::DeleteBack, old, "a", 1, {}, kEdited, old},
      {"delete_back a whole grapheme", state("x" + kEAcute, 4), K::DeleteBack, old, "x", 1, {}, kEdited, old},
      {"delete_back the selection", state("abcd", 1, 3), K::DeleteBack, old, "ad", 1, {}, kEdited, old},
      {"an empty selection is no selection", state("abc", 1, 1), K::DeleteBack, old, "bc", 0, {}, kEdited, old},
      {"delete_forward", state("abc", 1), K::DeleteForward, old, "ac", 1, {}, kEdited, old},
      {"delete_forward a flag", state(kFlag + "x", 0), K::DeleteForward, old, "x", 0, {}, kEdited, old},
      {"delete_forward at the end", state("abc", 3, 3), K::DeleteForward, old, "abc", 3, {}, kNothing, old},
      {"delete_word_back", state("foo bar", 7), K::DeleteWordBack, old, "foo ", 4, {}, kEdited, old},
      {"delete_word_back over trailing blanks", state("foo bar  ", 9), K::DeleteWordBack, old, "foo ", 4, {}, kEdited, old},
      {"delete_word_back at 0", state("foo", 0), K::DeleteWordBack, old, "foo", 0, {}, kNothing, old},
      {"kill_to_end", state("abc", 1), K::KillToEnd, old, "a", 1, {}, kEdited, old},
      {"kill_to_end at the end", state("abc", 3), K::KillToEnd, old, "abc", 3, {}, kNothing, old},
      {"kill_to_end deletes only the selection", state("abcd", 1, 2), K::KillToEnd, old, "acd", 1, {}, kEdited, old},
      {"kill_to_start", state("abc", 2), K::KillToStart, old, "c", 0, {}, kEdited, old},
      {"kill_to_start at 0", state("abc", 0), K::KillToStart, old, "abc", 0, {}, kNothing, old},
      {"clear_query", state("abc", 1, 3), K::ClearQuery, old, "", 0, {}, kEdited, old},
      {"clear_query on an empty field emits nothing", state("", 0), K::ClearQuery, old, "", 0, {}, kNothing, old},
      // Clipboard
      {"paste a CR-LF-TAB run as one space", state("", 0), K::Paste, "a\r\n\tb  c", "a b  c", 6, {}, kEdited, "a\r\n\tb  c"},
      {"paste over the selection", state("abcd", 1, 3), K::Paste, "X", "aXd", 2, {}, kEdited, "X"},
      {"paste without clipboard text", state("ab", 1), K::Paste, std::nullopt, "ab", 1, {}, kNothing, std::nullopt},
      {"paste of an empty text", state("ab", 1), K::Paste, "", "ab", 1, {}, kNothing, ""},
      {"cut the selection", state("abc", 1, 3), K::Cut, old, "a", 1, {}, kEdited, "bc"},
      {"cut without a selection does nothing", state("abc", 1), K::Cut, old, "abc", 1, {}, kNothing, old},
      {"copy the selection keeps it, no repaint", state("abc", 3, 1), K::Copy, old, "abc", 3, 1, kNothing, "bc"},
      {"copy without a selection copies all", state("abc", 1), K::Copy, old, "abc", 1, {}, kNothing, "abc"},
      {"copy of an empty field leaves the clipboard", state("", 0), K::Copy, old, "", 0, {}, kNothing, old},
      // Not a text action
      {"select_down is not the field's", state("abc", 1, 0), K::SelectDown, old, "abc", 1, 0, kNothing, old},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    QueryState s = r.before;
    gui::MemoryClipboard clip;
    // Written only when the row gives a text, so that the row without one meets a clipboard that
    // really has nothing to read.
    if (r.clip_before) clip.write_text(*r.clip_before);
    Outcome out = model::handle_action(s, r.kind, kNow, clip);
    EXPECT_EQ(s.text, r.text);
    EXPECT_EQ(s.cursor, r.cursor);
    EXPECT_EQ(s.selection_anchor, r.anchor);
    EXPECT_EQ(out, r.out);
    // Read after every action, not only after cut and copy, so that a movement or a deletion that
    // wrote to the clipboard would fail its row.
    EXPECT_EQ(clip.read_text(), r.clip_after);
    EXPECT_EQ(s.last_edit, kNow) << "every action counts as a keystroke for the caret";
    if (out.edited) {
      EXPECT_FALSE(s.marked_range);
    }
  }
}

// Pastes into a field with six bytes left. The cut falls on the last grapheme boundary that fits,
// so up to a whole grapheme's worth of room may stay unused.
TEST(QueryModelTest, InsertionsFitTheRoomAtGraphemeBoundaries) {
  struct Row {
    const char* name;
    std::string paste;
    std::string inserted;  // what lands at the end
  };
  // In the last row "abcd" takes four of the six bytes and the accented e needs three, so it is
  // left out whole and two bytes stay free. Cutting by bytes alone would have kept the e and lost
  // its accent.
  const Row rows[] = {
      {"six bytes fit whole", "abcdef", "abcdef"},
      {"a flag of 8 bytes is dropped whole", kFlag, ""},
      {"of seven letters six go in", "abcdefg", "abcdef"},
      {"a grapheme is never split", "abcd" + kEAcute, "abcd"},
  };
  // 4096 - 6 = 4090 bytes of text, derived from the limit so that the rows keep their meaning if
  // the limit changes.
  const std::string base(kMaxQueryBytes - 6, 'x');
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    QueryState s = state(base, base.size());
    gui::MemoryClipboard clip;
    clip.write_text(r.paste);
    Outcome out = model::handle_action(s, K::Paste, kNow, clip);
    EXPECT_EQ(s.text, base + r.inserted);
    EXPECT_EQ(s.cursor, s.text.size());
    // When nothing fits, the paste must report no edit at all: an `Edited` event without a change
    // of text would make a subscriber act on the same query again.
    EXPECT_EQ(out, r.inserted.empty() ? kNothing : kEdited);
  }
  // The selection's bytes count as room; when nothing fits the selection stays.
  QueryState s = state(std::string(kMaxQueryBytes, 'x'), kMaxQueryBytes - 2, kMaxQueryBytes);
  // The text is full and the selection covers its last two bytes, so the room is 0 + 2 = 2. The
  // flag needs eight, and the call must refuse before it deletes the selection.
  EXPECT_FALSE(model::insert_str(s, kFlag));
  EXPECT_EQ(s.selection_anchor, kMaxQueryBytes);
  // Exactly two bytes into a room of two: the limit itself is allowed, and the length stays at
  // 4096 because the two selected bytes went first.
  EXPECT_TRUE(model::insert_str(s, "ab"));
  EXPECT_EQ(s.text.size(), kMaxQueryBytes);
  EXPECT_EQ(s.text.substr(kMaxQueryBytes - 2), "ab");
}

TEST(QueryModelTest, SetTextSilentSanitisesAndFits) {
  // Starts with an anchor and a marked range so that the checks below prove both are dropped; left
  // in place, they would hold offsets into the old text.
  QueryState s = state("old", 1, 0, TextRange{0, 1});
  Outcome out = model::set_text_silent(s, std::string(kMaxQueryBytes + 100, 'a'), kNow);
  EXPECT_EQ(out, kRepaint) << "no event: the caller starts its own query";
  EXPECT_EQ(s.text, std::string(kMaxQueryBytes, 'a'));
  EXPECT_EQ(s.cursor, kMaxQueryBytes);
  EXPECT_FALSE(s.selection_anchor);
  EXPECT_FALSE(s.marked_range);
  EXPECT_EQ(s.last_edit, kNow);
  // The trailing TAB and LF are one run and become one space. The old 4096 bytes don't count
  // against the room, since the new text replaces them.
  model::set_text_silent(s, "settings\t\n", kNow);
  EXPECT_EQ(s.text, "settings ");
}

TEST(QueryModelTest, CancelLayerClearsTheAnchorThenTheText) {
  QueryState s = state("abc", 0);
  gui::MemoryClipboard clip;
  // At offset 0 this sets the anchor equal to the cursor. `has_selection()` is false for that, yet
  // the anchor still counts as a layer, so the first cancel must take it and leave the text.
  model::handle_action(s, K::SelectLeft, kNow, clip);
  EXPECT_EQ(s.selection_anchor, 0u);
  Outcome out;
  // A different time from the keystroke's, without which a cancel that wrongly stamped `last_edit`
  // could not be told from one that left it.
  gui::Instant later = kNow + 5s;
  EXPECT_TRUE(model::cancel_layer(s, later, out));
  EXPECT_EQ(out, kRepaint);
  EXPECT_EQ(s.text, "abc");
  EXPECT_EQ(s.last_edit, kNow) << "clearing only the anchor is no edit";
  EXPECT_TRUE(model::cancel_layer(s, later, out));
  EXPECT_EQ(out, kEdited);
  EXPECT_EQ(s.text, "");
  // With neither anchor nor text left the call returns false. It must still overwrite `out`, which
  // holds `kEdited` from the step before; a host that applied the stale value would emit a second
  // event.
  EXPECT_FALSE(model::cancel_layer(s, later, out));
  EXPECT_EQ(out, kNothing);
}

TEST(QueryModelTest, EditedIsOneTraceEvent) {
  // Set up before the actions so that their events are captured. One action edits and the other
  // only moves the cursor, so a count of one shows that movement isn't logged as an edit.
  log::Capture cap;
  QueryState s = state("ab", 2);
  gui::MemoryClipboard clip;
  model::handle_action(s, K::DeleteBack, kNow, clip);
  model::handle_action(s, K::CursorLeft, kNow, clip);
  auto events = cap.find("input.edited");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Trace);
}

TEST(QueryTextTest, SanitizeFitAndBlank) {
  EXPECT_EQ(sanitize_paste("a\r\n\tb  c"), "a b  c");
  EXPECT_EQ(sanitize_paste("\n\nx\r"), " x ");
  EXPECT_EQ(sanitize_paste("a\vb\x01"), "a\vb\x01") << "other controls are copied";
  // The output stops one byte past the limit, at 4097. That bounds the work on a huge paste and
  // still leaves the later fit something to cut, so the result ends on a grapheme boundary.
  EXPECT_EQ(sanitize_paste(std::string(10000, 'a')).size(), kMaxQueryBytes + 1);

  EXPECT_EQ(fit_to_room("abc", 3), "abc");
  EXPECT_EQ(fit_to_room("abc", 0), "");
  // The result is a prefix, so fitting stops at the first grapheme that is too long. The "a" after
  // the flag would fit in seven bytes but must not be taken in its place.
  EXPECT_EQ(fit_to_room(kFlag + "a", 7), "");
  EXPECT_EQ(fit_to_room("a" + kFlag, 8), "a");

  struct Blank {
    std::string s;
    bool blank;
  };
  // The no-break space, the ideographic space and the line separator have the White_Space
  // property. The zero width space (U+200B) does not, so a text of only that character is not
  // blank although nothing of it shows.
  for (const auto& b : {Blank{"", true}, Blank{" \t\n", true}, Blank{"\xC2\xA0\xE3\x80\x80", true},
                        Blank{"\xE2\x80\xA8", true}, Blank{" a ", false}, Blank{"\xE2\x80\x8B", false}}) {
    SCOPED_TRACE(b.s);
    EXPECT_EQ(is_blank(b.s), b.blank);
  }
}

TEST(QueryTextTest, FitImeText) {
  struct Row {
    const char* name;
    size_t len;
    TextRange replaced;
    std::string text;
    // An empty string and none mean different things: the empty string tells the caller to delete
    // the replaced range, none tells it to change nothing. Treating them alike would turn a
    // refused insertion into a deletion.
    std::optional<std::string> out;
  };
  // Room is the limit minus what remains after the replacement: 4096 - (4096 - 2) = 2, so "xyz"
  // becomes "xy". For {5, 2} the unsigned difference 2 - 5 would wrap to a huge number, hence the
  // rule that a reversed range frees nothing.
  const Row rows[] = {
      {"room left", 10, {0, 0}, "ab", "ab"},
      {"a deletion", 10, {2, 5}, "", ""},
      {"a run of breaks", 0, {0, 0}, "\r\n", " "},
      {"full: nothing fits", kMaxQueryBytes, {0, 0}, "x", std::nullopt},
      {"the replaced range frees room", kMaxQueryBytes, {0, 2}, "xyz", "xy"},
      {"a reversed range frees nothing", kMaxQueryBytes, {5, 2}, "x", std::nullopt},
      {"over-long text is cut", 0, {0, 0}, std::string(5000, 'q'), std::string(kMaxQueryBytes, 'q')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(fit_ime_text(r.len, r.replaced, r.text), r.out);
  }
}

TEST(QueryTextTest, Utf16Conversions) {
  // a (1 byte, 1 unit), U+1F600 (4 bytes, a surrogate pair), é (2 bytes, 1 unit)
  const std::string t = "a\xF0\x9F\x98\x80\xC3\xA9";
  struct Row {
    const char* name;
    std::string text;
    gui::Range16 units;
    TextRange bytes;
  };
  // Here `units` is the input and `bytes` the expected result. Unit 2 is the second half of the
  // surrogate pair, which spans units 1 to 3, so it moves to unit 3, which is byte 5.
  const Row from[] = {
      {"whole", t, {0, 4}, {0, 7}},
      {"inside a surrogate pair moves to the character's end", t, {2, 2}, {5, 5}},
      {"past the end is the length", t, {3, 99}, {5, 7}},
      {"empty text", "", {3, 5}, {0, 0}},
  };
  for (const Row& r : from) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(range_from_utf16(r.text, r.units), r.bytes);
  }
  // The same row type read the other way: `bytes` is the input. Byte 3 lies inside the emoji
  // (bytes 1 to 5) and moves to its end, which is unit 3; byte 6 lies inside the é and moves to
  // unit 4.
  const Row to[] = {
      {"whole", t, {0, 4}, {0, 7}},
      {"inside a 4-byte character moves to its end", t, {3, 3}, {2, 2}},
      {"inside a 2-byte character moves to its end", t, {4, 4}, {6, 6}},
      {"past the end is the length", t, {4, 4}, {9, 100}},
      {"empty text", "", {0, 0}, {2, 3}},
  };
  for (const Row& r : to) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(range_to_utf16(r.text, r.bytes), r.units);
  }
}

TEST(QueryModelTest, InputMethodReplacements) {
  // A range that runs backwards is the empty range at its start: the tail stays.
  QueryState s = state("abcdef", 6);
  // The range {4, 1} counts as empty at 4, so "X" goes between "abcd" and "ef" and the cursor
  // follows it to 5. Swapping the ends instead would have deleted "bcd".
  Outcome out = model::replace_text_in_range(s, gui::Range16{4, 1}, "X", kNow);
  EXPECT_EQ(out, kEdited);
  EXPECT_EQ(s.text, "abcdXef");
  EXPECT_EQ(s.cursor, 5u);

  // Marking with a selection inside the new text (counted in UTF-16 units).
  s = state("ab", 2);
  model::replace_and_mark_text_in_range(s, std::nullopt, "\xE3\x81\x8B\xF0\x9F\x98\x80z", gui::Range16{3, 1}, kNow);
  // The new text has 3 + 4 + 1 = 8 bytes and starts at 2, so the mark is 2..10. Units 3 and 1
  // within it are bytes 7 and 3, which gives 9 and 5 in the field; the smaller becomes the anchor
  // and the larger the cursor.
  EXPECT_EQ(s.marked_range, (TextRange{2, 10}));
  EXPECT_EQ(s.selection_anchor, 5u);
  EXPECT_EQ(s.cursor, 9u);
  // The next step replaces the composition; a count inside a character takes all of it.
  model::replace_and_mark_text_in_range(s, std::nullopt, "\xF0\x9F\x98\x80", gui::Range16{1, 1}, kNow);
  // With no range given, the marked text 2..10 is what gets replaced, so steps of a composition
  // don't pile up. Unit 1 falls inside the emoji and moves to its end: 2 + 4 = 6.
  EXPECT_EQ(s.text, "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(s.cursor, 6u);
  EXPECT_FALSE(s.selection_anchor) << "an empty selection leaves no anchor";

  gui::Range16 adjusted;
  EXPECT_EQ(model::text_for_range(s, {3, 1}, adjusted), "") << "never sliced backwards";
  // The end, unit 3, splits the emoji's pair (units 2 to 4), so the whole emoji is returned.
  // `adjusted` tells the platform the range the text really covers.
  EXPECT_EQ(model::text_for_range(s, {1, 3}, adjusted), "b\xF0\x9F\x98\x80");
  EXPECT_EQ(adjusted, (gui::Range16{1, 4}));
}

TEST(CaretTimingTest, PhasesAndWaits) {
  struct Row {
    const char* name;
    CaretTiming t;
    std::uint64_t elapsed;
    float phase;
    std::uint64_t wait;
  };
  const CaretTiming fade{1060, 4000, true}, hard{1060, 4000, false};
  // Half a period is 530 ms. A hard blink is dim in odd half periods: 1059 / 530 = 1, with 1 ms
  // left to wait. A fade repaints every 33 ms after the first half. A cycle of 60 would give 30
  // ms, which is raised to 50, so at 10 the wait is 40.
  const Row rows[] = {
      {"bright for the first half period", fade, 0, 1, 530},
      {"still bright at 529", fade, 529, 1, 1},
      {"fully dim a cycle after the edit", fade, 1060, 0, 33},
      {"bright again half a cycle later", fade, 1590, 1, 33},
      {"hard: dim for the next half period", hard, 530, 0, 530},
      {"hard: dim until 1059", hard, 1059, 0, 1},
      {"hard: bright from 1060", hard, 1060, 1, 530},
      {"hard: dim again from 1590", hard, 1590, 0, 530},
      {"rests solid from 4530", fade, 4530, 1, 33},
      {"no timeout blinks on", CaretTiming{1060, 0, false}, 530 + 200 * 530, 0, 530},
      {"a cycle of 100 switches every 50", CaretTiming{100, 4000, false}, 60, 0, 40},
      {"a cycle of 60 too", CaretTiming{60, 4000, false}, 10, 1, 40},
      {"blinking off is solid", CaretTiming{0, 4000, true}, 1000, 1, 33},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_NEAR(r.t.phase(r.elapsed, true), r.phase, 1e-6);
    EXPECT_EQ(r.t.wait_ms(r.elapsed), r.wait);
  }
  // Measured at 1060, where an active window would show the caret fully dim, so the result can
  // only come from the inactive flag.
  EXPECT_EQ(fade.phase(1060, false), 1) << "an inactive window shows a solid caret";
  EXPECT_EQ(fade.half_period_ms(), 530u);
  EXPECT_EQ((CaretTiming{100, 0, true}.half_period_ms()), 50u);
  EXPECT_EQ((CaretTiming{60, 0, true}.half_period_ms()), 50u);
  // 530 + 4000 = 4530: the timeout counts from the end of the first half period, not from the
  // keystroke.
  EXPECT_TRUE(fade.resting(4530));
  EXPECT_FALSE(fade.resting(4529));
}

}  // namespace
}  // namespace tarvell::ui::views
