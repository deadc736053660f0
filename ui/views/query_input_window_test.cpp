// The query field in a real Qt window (offscreen platform): real key, input-
// method and mouse events through the layer's input path, the caret on the
// manual clock, and what a frame draws.
#include "ui/views/query_input.h"

#include "gui/test_support.h"

#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include <filesystem>

namespace tarvell::ui::views {
namespace {

using namespace std::chrono_literals;
using K = Action::Kind;

// `Host::render` uses the same two values, so a field's text starts at x = 16 and row n starts at
// y = 56 * n. The default window is one row high; tests that need space below the field open a
// taller one.
constexpr float kPadX = 16;
constexpr float kRowHeight = 56;
// FakeTextSystem at header_size 20: every character advances 10 px.
constexpr float kAdvance = 10;
constexpr float kCentre = 16;  // a row inside the element, through the caret and the glyph boxes
// An opaque, plain background makes the expected colour of a translucent paint easy to compute
// with `over`.
const gui::Rgba kBlack{0, 0, 0, 1};

// The root view, hosting fields the way the launcher view will: each field
// gets a copy of the root's focus handle, the root subscribes to its events
// (and reads the field at once, as the launcher's edit handler does) and
// sets its window-active flag from the window's activation.
struct Host {
  std::shared_ptr<const Theme> theme;
  gui::Rgba background = kBlack;
  gui::FocusHandle focus;
  std::vector<gui::Entity<QueryInput>> fields;
  std::vector<QueryInputEvent> events;
  // The field's text as read inside each event handler. It shows that the event came after the
  // field's update had returned and that the new text was already in place.
  std::vector<std::string> seen;
  std::vector<gui::Subscription> subs;
  gui::Subscription activation;

  // Puts each field in its own padded row of fixed height, so a test can compute pixel positions
  // from the constants above. The focus is tracked here on the root, not on the fields.
  gui::Element render(gui::Window& w, gui::Cx<Host>&) {
    auto root = gui::div()
                    .size_full()
                    .bg(gui::Fill(background))
                    .text_color(theme->text.to_rgba())
                    .font_family({theme->font.family})
                    .track_focus(focus);
    for (auto& f : fields) root.child(gui::div().flex_row().h(kRowHeight).pad_x(kPadX).child(w.view(f)));
    return root;
  }
};

// For tests that call `QueryInputElement::compute` directly. The size has to match the one the
// field is painted with (20), or the widths would differ from those in the frame.
gui::TextStyle style_at(float size) {
  gui::TextStyle s;
  s.size = size;
  return s;
}

// Source-over blending on an opaque background: the colour counts by its alpha and the background
// by the rest, so white at alpha 0.25 over black gives 0.25 in each channel.
gui::Rgba over(gui::Rgba c, gui::Rgba bg) {
  return {c.r * c.a + bg.r * (1 - c.a), c.g * c.a + bg.g * (1 - c.a), c.b * c.a + bg.b * (1 - c.a), 1};
}

::testing::AssertionResult pixel_is(const QImage& img, float x, float y, gui::Rgba want, const char* what) {
  // The coordinates are cut to whole pixels, so 46.5 reads column 46. Tests pick points well
  // inside a shape so that this doesn't move the sample across an edge.
  QColor px = img.pixelColor(static_cast<int>(x), static_cast<int>(y));
  int r = static_cast<int>(std::lround(want.r * 255)), g = static_cast<int>(std::lround(want.g * 255)),
      b = static_cast<int>(std::lround(want.b * 255));
  // Three of 255 levels per channel are allowed for rounding in the blend. Colours that a test
  // must tell apart have to differ by more than that.
  if (std::abs(px.red() - r) <= 3 && std::abs(px.green() - g) <= 3 && std::abs(px.blue() - b) <= 3)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " at (" << x << ", " << y << "): got " << px.red() << ","
                                       << px.green() << "," << px.blue() << ", want " << r << "," << g << "," << b;
}

class QueryFieldWindowTest : public ::testing::Test {
 public:
  // The fake text system gives fixed advances, which the pixel arithmetic in these tests needs.
  // Passing false selects real fonts; then positions must be read from the painted layout.
  explicit QueryFieldWindowTest(bool fake_text = true) : h(fake_text) {}

  // Declared before the window and the host because members are destroyed in reverse order: both
  // are created through this harness's app and must go before it does.
  gui::testing::Harness h;
  // `open()` copies this into the shared theme that the fields use, so a test must change it
  // before opening; a later change affects only the expected colours.
  Theme theme = Theme::dark();
  std::unique_ptr<gui::Window> w;
  gui::Entity<Host> host;

  // Starts over with new fields, a new window and one painted frame, so a table test can call it
  // once per row. The old host goes before the old window, and references taken from `field()` end
  // with it.
  void open(int fields = 1, gui::Size size = {400, kRowHeight}, std::optional<gui::Rgba> background = {}) {
    host = {};
    w.reset();
    // Blink tasks of an earlier field wake, find it gone and end.
    if (h.app.executor().pending_timers() > 0) {
      // Far longer than a blink task sleeps. Waiting them out here lets the caret tests count
      // timers and read the next deadline without finding those of an earlier row.
      h.clock->advance(1h);
      h.app.run_until_idle();
    }
    gui::Window::Options o;
    o.size = size;
    w = gui::open_qt_window(h.app, o);
    auto th = std::make_shared<const Theme>(theme);
    host = h.app.new_entity<Host>([&](gui::Cx<Host>& cx) {
      Host v;
      v.theme = th;
      if (background) v.background = *background;
      v.focus = cx.focus_handle();
      for (int i = 0; i < fields; ++i) {
        auto f = new_query_input(cx.app(), v.focus, th);
        // Gives the field the window's state at creation; the observer below handles the changes
        // after that. Without it a field made in an inactive window would rely on the member's
        // default, true.
        f.update(cx.app(), [&](QueryInput& q, gui::Cx<QueryInput>&) { q.window_active = w->is_active(); });
        v.subs.push_back(cx.subscribe<QueryInputEvent>(f, [f](Host& s, const QueryInputEvent& e, gui::Cx<Host>& c) {
          s.events.push_back(e);
          // Updates the field from within its own event. This works only because the event is
          // delivered after the update that emitted it has ended, which is what the test host is
          // meant to exercise.
          f.update(c.app(), [&](QueryInput& q, gui::Cx<QueryInput>&) { s.seen.push_back(q.text()); });
        }));
        v.fields.push_back(f);
      }
      v.activation = cx.observe_window_activation(*w, [](Host& s, bool active, gui::Window&, gui::Cx<Host>& c) {
        for (auto& f : s.fields)
          f.update(c.app(), [&](QueryInput& q, gui::Cx<QueryInput>& qc) {
            // Must be worked out before the flag is overwritten. Only the change to active asks
            // for a repaint, since paint is where the blink task starts again; on deactivation
            // nothing is asked for.
            bool became = active && !q.window_active;
            q.window_active = active;
            if (became) qc.notify();
          });
      });
      return v;
    });
    // The order matters: the root must be set before its handle takes the focus, and the field
    // must be focused and active when the frame is painted. That frame also stores the layout and
    // bounds that mouse positions are resolved against.
    w->set_root(host);
    w->focus(host.read().focus);
    activate(true);
    frame();
  }

  // The cast isn't checked; it holds because `open()` makes the window with `gui::open_qt_window`.
  QWindow* qw() { return static_cast<gui::QtWindowHost*>(w->host())->qwindow(); }
  // `sendEvent` delivers at once and returns after the event was handled, unlike a posted event.
  // So tests can check the field on the next line, and the event may live on the stack.
  void send(QEvent& e) { QCoreApplication::sendEvent(qw(), &e); }
  void activate(bool on) {
    QEvent e(on ? QEvent::WindowActivate : QEvent::WindowDeactivate);
    send(e);
  }
  void key(int k, Qt::KeyboardModifiers m, QString text) {
    QKeyEvent e(QEvent::KeyPress, k, m, text);
    send(e);
  }
  // For letters and spaces only, because the key code is the letter's distance from 'a' added to
  // `Key_A`: "h" gives `Key_A` + 7. The text sent keeps its case; a digit would yield an unrelated
  // code.
  void type(const QString& s) {
    for (QChar c : s) key(c == ' ' ? Qt::Key_Space : Qt::Key_A + (c.toLower().unicode() - 'a'), {}, QString(c));
  }
  // The attribute puts the composition's cursor at `cursor`, in UTF-16 units; its length of 1
  // marks the cursor as visible. An empty string ends the composition without committing anything.
  void preedit(const QString& s, int cursor) {
    QList<QInputMethodEvent::Attribute> attrs{{QInputMethodEvent::Cursor, cursor, 1}};
    QInputMethodEvent e(s, attrs);
    send(e);
  }
  // `from` counts from the cursor and may be negative; `len` is how many units are replaced there.
  // The event carries no preedit text, so it also ends a composition in progress.
  void commit(const QString& s, int from = 0, int len = 0) {
    QInputMethodEvent e;
    e.setCommitString(s, from, len);
    send(e);
  }
  void mouse(QEvent::Type t, QPointF p, Qt::KeyboardModifiers m = {}, bool held = true) {
    // Qt reports the button that caused an event apart from those held after it: a move has no
    // causing button, and a release no longer lists the left one. `held` separates a drag from a
    // plain move.
    Qt::MouseButton b = t == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    Qt::MouseButtons buttons = t == QEvent::MouseButtonPress || (t == QEvent::MouseMove && held)
                                   ? Qt::MouseButtons(Qt::LeftButton) : Qt::MouseButtons(Qt::NoButton);
    QMouseEvent e(t, p, qw()->mapToGlobal(p), b, buttons, m);
    send(e);
  }
  void click(QPointF p, int count = 1, Qt::KeyboardModifiers m = {}) {
    h.clock->advance(2s);  // a new gesture, not a further click of the last one
    h.app.run_until_idle();
    for (int i = 0; i < count; ++i) {
      mouse(QEvent::MouseButtonPress, p, m);
      mouse(QEvent::MouseButtonRelease, p, m);
    }
  }
  // The first run settles pending updates so that the image shows them. The second lets tasks
  // started by the paint, such as the caret's blink, reach their first sleep, so that their timers
  // can be inspected.
  QImage frame() {
    h.app.run_until_idle();
    QImage img = w->draw_image();
    h.app.run_until_idle();
    return img;
  }
  gui::Entity<QueryInput> field_entity(int i = 0) { return host.read().fields[static_cast<size_t>(i)]; }
  // The handle returned by `field_entity` is temporary, but the host still holds the field, so the
  // reference stays good until the next `open()`.
  const QueryInput& field(int i = 0) { return field_entity(i).read(); }
  template <class F>
  void edit(F f, int i = 0) {
    field_entity(i).update(h.app, [&](QueryInput& q, gui::Cx<QueryInput>& cx) { f(q, cx); });
  }
  void act(K kind) {
    edit([&](QueryInput& q, gui::Cx<QueryInput>& cx) { q.handle_action(Action::simple(kind), cx); });
  }
  // Counts `Edited` alone, leaving out `EmptyBackspace`, since `open()` starts each count from
  // zero with a new host.
  size_t edits() const {
    return static_cast<size_t>(std::count(host.read().events.begin(), host.read().events.end(), QueryInputEvent::Edited));
  }
  float left() const { return kPadX; }
};

TEST_F(QueryFieldWindowTest, UnconsumedPrintableKeysArriveAsText) {
  open();
  type("hi");
  key(Qt::Key_A, Qt::ShiftModifier, "A");
  // From here on the keys carry a modifier or a control character as their text. None may be
  // inserted, and Backspace deletes nothing either: deleting is an action, and this host binds no
  // keys to actions.
  key(Qt::Key_A, Qt::ControlModifier, "\x01");
  key(Qt::Key_J, Qt::MetaModifier, "j");
  key(Qt::Key_Tab, {}, "\t");
  key(Qt::Key_Return, {}, "\r");
  key(Qt::Key_Backspace, {}, "\b");
  EXPECT_EQ(field().text(), "hiA");
  // Each edit reached the root after the field's update, with the new text.
  EXPECT_EQ(host.read().seen, (std::vector<std::string>{"h", "hi", "hiA"}));
  EXPECT_EQ(host.read().events, std::vector<QueryInputEvent>(3, QueryInputEvent::Edited));
}

TEST_F(QueryFieldWindowTest, ActionsEmitAndRepaintThroughTheEntity) {
  open();
  // `open()` has just drawn a frame, so a pending frame after this could come only from the
  // action.
  act(K::DeleteBack);  // in an empty field
  EXPECT_EQ(host.read().events, std::vector<QueryInputEvent>{QueryInputEvent::EmptyBackspace});
  EXPECT_FALSE(w->frame_pending()) << "an empty backspace does not repaint";
  act(K::CursorLeft);
  EXPECT_TRUE(w->frame_pending()) << "a move repaints even where the cursor stays";
  // Clears the repaint asked for by the move; otherwise the next check would pass without the
  // silent text asking for one.
  frame();
  edit([](QueryInput& q, auto& cx) { q.set_text_silent("settings ", cx); });
  EXPECT_TRUE(w->frame_pending());
  EXPECT_EQ(host.read().events.size(), 1u) << "a silent text emits nothing";
  // The silent text left no anchor, so the first cancel goes straight to the text. This event
  // reaches the root with the field already empty.
  edit([](QueryInput& q, auto& cx) { EXPECT_TRUE(q.cancel_layer(cx)); });
  EXPECT_EQ(host.read().events.back(), QueryInputEvent::Edited);
  EXPECT_EQ(host.read().seen.back(), "");
}

TEST_F(QueryFieldWindowTest, CompositionMarksCommitsAndCancels) {
  open();
  type("ab");
  preedit("ka", 2);
  EXPECT_EQ(field().text(), "abka");
  EXPECT_EQ(field().state.marked_range, (TextRange{2, 4}));
  EXPECT_EQ(field().state.cursor, 4u);
  preedit("kan", 3);
  EXPECT_EQ(field().state.marked_range, (TextRange{2, 5}));
  // Two typed letters and two composition steps. The later total of 7 adds the commit, the "x" and
  // its cancellation.
  EXPECT_EQ(edits(), 4u) << "every composition step is an edit";
  commit(QString::fromUtf8("\xE3\x81\x8B\xE3\x82\x93"));  // かん
  EXPECT_EQ(field().text(), "ab\xE3\x81\x8B\xE3\x82\x93");
  EXPECT_FALSE(field().state.marked_range);
  // "ab" plus two kana of three bytes each: 2 + 6 = 8. The kana replaced the marked "kan" rather
  // than following it.
  EXPECT_EQ(field().state.cursor, 8u);
  preedit("x", 1);
  preedit("", 0);  // the composition is cancelled: its text goes
  EXPECT_EQ(field().text(), "ab\xE3\x81\x8B\xE3\x82\x93");
  EXPECT_FALSE(field().state.marked_range);
  EXPECT_EQ(edits(), 7u);
}

// What fcitx5 and IBus send to delete around the cursor while composing: an
// event with a replacement range, which also ends the composition; and the
// surrounding text and the cursor they check such a range against.
TEST_F(QueryFieldWindowTest, SurroundingDeletesEndTheCompositionAndCountWithoutIt) {
  struct Step {
    QString commit;
    // Counted from the cursor as if the composition weren't there: with "ab" and "ka" being
    // composed, -1 means the "b", not the "k".
    int from = 0, len = 0;
    QString preedit;
  };
  struct Row {
    const char* name;
    int left = 0;  // cursor moves left after typing "ab"
    std::vector<Step> steps;
    std::string text;
    std::optional<TextRange> marked;
    size_t cursor;
  };
  // In the second row the deletes take "b", then "a", and the third finds nothing before the
  // cursor; its empty preedit still removes "ka". In the fifth, "b" goes and "kan" is then marked
  // after "a", at 1..4.
  const std::vector<Row> rows = {
      {"the character before the cursor", 0, {{"", -1, 1, ""}}, "a", std::nullopt, 1},
      {"again and again", 0, {{"", -1, 1, "ka"}, {"", -1, 1, "ka"}, {"", -1, 1, ""}}, "", std::nullopt, 0},
      {"the character after the cursor", 1, {{"", 0, 1, ""}}, "a", std::nullopt, 1},
      {"a commit over the character before", 0, {{"X", -1, 1, ""}}, "aX", std::nullopt, 2},
      {"a delete that keeps composing", 0, {{"", -1, 1, "kan"}}, "akan", TextRange{1, 4}, 4},
      {"a range past the start is cut at it", 0, {{"", -5, 5, ""}}, "", std::nullopt, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    open();
    type("ab");
    // Moves the cursor before the composition starts, so that the composition begins between "a"
    // and "b" in the row that deletes forwards.
    for (int i = 0; i < r.left; ++i) act(K::CursorLeft);
    preedit("ka", 2);
    ASSERT_TRUE(field().state.marked_range);

    // While composing, the surrounding text leaves the composition out and
    // the cursor and anchor count in that text.
    QInputMethodQueryEvent q(Qt::ImSurroundingText | Qt::ImCursorPosition | Qt::ImAnchorPosition |
                             Qt::ImCurrentSelection);
    send(q);
    EXPECT_EQ(q.value(Qt::ImSurroundingText).toString(), "ab");
    EXPECT_EQ(q.value(Qt::ImCursorPosition).toInt(), 2 - r.left);
    EXPECT_EQ(q.value(Qt::ImAnchorPosition).toInt(), 2 - r.left);
    EXPECT_EQ(q.value(Qt::ImCurrentSelection).toString(), "");

    for (const Step& st : r.steps) {
      QList<QInputMethodEvent::Attribute> attrs;
      if (!st.preedit.isEmpty()) attrs.append({QInputMethodEvent::Cursor, static_cast<int>(st.preedit.size()), 1});
      // One event carries both parts. The replacement is applied first and the new preedit text
      // goes in at the cursor that results, so the expected marks are offsets after the deletion.
      QInputMethodEvent e(st.preedit, attrs);
      e.setCommitString(st.commit, st.from, st.len);
      send(e);
    }
    EXPECT_EQ(field().text(), r.text);
    EXPECT_EQ(field().state.marked_range, r.marked);
    EXPECT_EQ(field().state.cursor, r.cursor);
  }
}

TEST_F(QueryFieldWindowTest, CommitIntoAFullFieldChangesNothing) {
  const QString ka = QString::fromUtf8("\xE3\x81\x8B");  // 3 bytes
  struct Row {
    const char* name;
    std::function<void(QueryFieldWindowTest&)> setup;
  };
  // Both fields hold exactly 4096 bytes when the commit comes. Replacing the composition frees two
  // bytes and replacing the selection frees one, while the kana needs three.
  const Row rows[] = {
      {"over a composition of 2 bytes",
       [&](QueryFieldWindowTest& t) {
         t.edit([](QueryInput& q, auto& cx) { q.set_text_silent(std::string(kMaxQueryBytes - 2, 'a'), cx); });
         t.preedit("ka", 2);
       }},
      {"over a selection of 1 byte",
       [](QueryFieldWindowTest& t) {
         t.edit([](QueryInput& q, auto& cx) { q.set_text_silent(std::string(kMaxQueryBytes, 'a'), cx); });
         t.act(K::SelectLeft);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    open();
    r.setup(*this);
    // A copy, not a reference: the commit works on the field's own state, and comparing that with
    // itself would prove nothing.
    QueryState before = field().state;
    ASSERT_EQ(before.text.size(), kMaxQueryBytes);
    // Taken after the setup, because the composition in the first row has already emitted an edit
    // of its own.
    size_t events = host.read().events.size();
    commit(ka);
    EXPECT_EQ(field().state.text, before.text);
    EXPECT_EQ(field().state.marked_range, before.marked_range);
    EXPECT_EQ(field().state.selection_anchor, before.selection_anchor);
    EXPECT_EQ(field().state.cursor, before.cursor);
    EXPECT_EQ(host.read().events.size(), events);
  }
}

TEST_F(QueryFieldWindowTest, AReplacementStartingInsideASurrogatePairMovesToItsEnd) {
  open();
  edit([](QueryInput& q, auto& cx) { q.set_text_silent("a\xF0\x9F\x98\x80" "b", cx); });
  frame();
  commit("X", -2, 0);  // from the cursor (unit 4) back to unit 2: inside the emoji
  EXPECT_EQ(field().text(), "a\xF0\x9F\x98\x80X" "b");
  // Unit 2 moved to the emoji's end at byte 5, and "X" went in there, so the cursor is at 5 + 1 =
  // 6. The length of 0 means that nothing was replaced.
  EXPECT_EQ(field().state.cursor, 6u);
}

TEST_F(QueryFieldWindowTest, InputMethodQueries) {
  open();
  // The height comes from the painted bounds rather than a constant, since the element is lower
  // than its row.
  const float h_el = field().last_bounds->h;
  type("abc");
  frame();
  auto cursor_rect = [&] {
    QInputMethodQueryEvent q(Qt::ImEnabled | Qt::ImCursorRectangle | Qt::ImSurroundingText);
    send(q);
    EXPECT_TRUE(q.value(Qt::ImEnabled).toBool());
    return q.value(Qt::ImCursorRectangle).toRectF();
  };
  // The input method places its window by this rectangle: the caret at the end of "abc" is 16 + 3
  // * 10 = 46, one pixel wide and as high as the element.
  EXPECT_EQ(cursor_rect(), QRectF(left() + 3 * kAdvance, 0, 1, h_el));
  act(K::SelectLeft);
  act(K::SelectLeft);  // reversed: the cursor is at 1
  frame();
  EXPECT_EQ(cursor_rect(), QRectF(left() + kAdvance, 0, 1, h_el));

  act(K::CursorEnd);
  preedit("ka", 2);
  QInputMethodQueryEvent q(Qt::ImSurroundingText);
  send(q);
  EXPECT_EQ(q.value(Qt::ImSurroundingText).toString(), "abc") << "the marked text is left out";

  // The composition must be painted before the handler is asked, because its answers come from the
  // last layout, now the five characters of "abcka".
  frame();
  gui::EntityInputHandler<QueryInput> handler(h.app, *w, field_entity().downgrade());
  EXPECT_EQ(handler.character_index_for_point({left() + 15, 999}), 1u) << "the point's y is not used";
  EXPECT_FALSE(handler.character_index_for_point({left() + 5 * kAdvance, 5})) << "at the line's end";
  // Characters 1 to 3 cover 10 to 30 px from the element's left edge, hence a width of 20. The 368
  // is the window's 400 less the padding on both sides.
  EXPECT_EQ(handler.bounds_for_range({1, 3}, {left(), 0, 368, h_el}), (gui::Rect{left() + 10, 0, 20, h_el}));

  // Before the first paint there is no geometry to answer from.
  auto fresh = new_query_input(h.app, h.app.new_focus_handle(), std::make_shared<const Theme>(theme));
  fresh.update(h.app, [](QueryInput& q, auto& cx) { q.set_text_silent("abc", cx); });
  gui::EntityInputHandler<QueryInput> unpainted(h.app, *w, fresh.downgrade());
  EXPECT_FALSE(unpainted.bounds_for_range({0, 1}, {0, 0, 100, 30}));
  EXPECT_FALSE(unpainted.character_index_for_point({5, 5}));
  // An unpainted field still answers the mouse with offset 0, a valid position in any text, where
  // the input-method calls above answer with none.
  EXPECT_EQ(fresh.read().index_for_mouse_position({50, 10}), 0u);
}

TEST_F(QueryFieldWindowTest, ClicksPlaceTheCursorAndSelectWords) {
  struct Row {
    const char* name;
    std::string text;
    size_t cursor;
    std::optional<size_t> anchor;
    float x, y;
    int count;
    bool shift;
    size_t want_cursor;
    std::optional<size_t> want_anchor;
  };
  const float L = kPadX;
  // Positions are at 10 px per character, so L + 23 is nearest to boundary 2. In "foo  bar" L + 40
  // is offset 4, between the two spaces, where the word is empty and anchor and cursor coincide;
  // offsets 3 and 5 touch a word and select it.
  const Row rows[] = {
      {"right of the text: the end", "hello world", 0, {}, L + 200, kCentre, 1, false, 11, {}},
      {"between letters: the nearest boundary", "hello world", 0, 4, L + 23, kCentre, 1, false, 2, {}},
      {"below the element: the length", "hello world", 0, {}, L + 23, 45, 1, false, 11, {}},
      {"shift-click extends from the old cursor", "hello world", 2, {}, L + 50, kCentre, 1, true, 5, 2},
      {"shift-click keeps the anchor", "hello world", 5, 2, L + 80, kCentre, 1, true, 8, 2},
      {"double click between two spaces", "foo  bar", 0, {}, L + 40, kCentre, 2, false, 4, 4},
      {"double click just after a word", "foo  bar", 0, {}, L + 30, kCentre, 2, false, 3, 0},
      {"double click just before a word", "foo  bar", 0, {}, L + 50, kCentre, 2, false, 8, 5},
      {"triple click selects all", "foo bar", 2, {}, L + 20, kCentre, 3, false, 7, 0},
      {"triple click on an empty field", "", 0, {}, L + 20, kCentre, 3, false, 0, 0},
      {"four clicks are still all", "foo bar", 2, {}, L + 20, kCentre, 4, false, 7, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    open();
    // The silent text comes first because it moves the cursor to the end and drops the anchor; set
    // earlier, the row's values would be lost.
    edit([&](QueryInput& q, auto& cx) {
      q.set_text_silent(r.text, cx);
      q.state.cursor = r.cursor;
      q.state.selection_anchor = r.anchor;
    });
    // The click is resolved against the last painted layout, so the new text has to be drawn
    // before the press.
    frame();
    click({r.x, r.y}, r.count, r.shift ? Qt::ShiftModifier : Qt::NoModifier);
    EXPECT_EQ(field().state.cursor, r.want_cursor);
    EXPECT_EQ(field().state.selection_anchor, r.want_anchor);
    EXPECT_TRUE(host.read().events.empty()) << "a press is no edit";
  }
  EXPECT_EQ(field().index_for_mouse_position({kPadX + 23, -1}), 0u) << "above the element";
}

TEST_F(QueryFieldWindowTest, ADragFollowsThePointerOnlyOverTheBox) {
  // Taller than one row, so that the pointer can leave the field and still be in the window.
  open(1, {400, 100});
  edit([](QueryInput& q, auto& cx) { q.set_text_silent("hello world", cx); });
  // Takes the focus away first, so that the check after the press can show that the field didn't
  // claim it.
  w->blur();
  frame();
  h.clock->advance(2s);
  mouse(QEvent::MouseButtonPress, {left(), kCentre});
  EXPECT_EQ(w->focused(), 0u) << "a press changes no focus";
  mouse(QEvent::MouseMove, {left() + 50, kCentre});
  EXPECT_EQ(field().state.cursor, 5u);
  // Offset 8 by its x, but outside the box, so the cursor stays at 5. The drag isn't over: the
  // next move, back inside, goes on from there.
  mouse(QEvent::MouseMove, {left() + 80, 80});  // off the box
  EXPECT_EQ(field().state.cursor, 5u);
  mouse(QEvent::MouseMove, {left() + 70, 20});  // back over it
  EXPECT_EQ(field().state.cursor, 7u);
  mouse(QEvent::MouseButtonRelease, {left() + 90, 80});  // released anywhere
  EXPECT_FALSE(field().selecting);
  // No button is held now. Had the release outside the box been missed, `selecting` would still be
  // set and this move would take the cursor to 10.
  mouse(QEvent::MouseMove, {left() + 100, kCentre}, {}, false);
  EXPECT_EQ(field().state.cursor, 7u);
  EXPECT_EQ(field().state.selection_anchor, 0u);
}

// ---------------------------------------------------------------------------
// The caret, on the manual clock

class CaretTest : public QueryFieldWindowTest {
 protected:
  gui::Instant t0{};
  void type_abc() {
    open();
    type("abc");
    // The time of the last keystroke, from which the caret's phase counts. Neither opening nor
    // typing lets time pass between the last key and this line.
    t0 = h.clock->now();
  }
  // Moves the clock to a time after the keystroke, not by an amount, so steps can be read as
  // absolute times. They must not go backwards. Whatever came due on the way runs afterwards, with
  // the clock already at the new time.
  void at(std::chrono::milliseconds ms) {
    h.clock->advance(t0 + ms - h.clock->now());
    h.app.run_until_idle();
  }
  // The caret's column at the end of "abc", below the glyph boxes.
  ::testing::AssertionResult caret_is(bool bright) {
    // Draws without running tasks first, unlike `frame()`, so a check doesn't change which timers
    // exist. The sample lies one pixel into the caret and below the glyphs.
    QImage img = w->draw_image();
    gui::Rgba want = bright ? theme.caret.to_rgba() : over(theme.caret_dim.to_rgba(), kBlack);
    return pixel_is(img, left() + 3 * kAdvance + 1, 24, want, bright ? "bright caret" : "dim caret");
  }
};

TEST_F(CaretTest, BrightAfterAKeystrokeThenFadesOrBlinks) {
  struct Row {
    bool fade;
    std::vector<std::pair<std::chrono::milliseconds, bool>> steps;  // time after the keystroke, bright
  };
  // The times sit on both sides of each switch: a hard blink is still bright at 529 and dim at
  // 530. The fade is sampled only where it is fully bright or fully dim, as the steps can name no
  // shade between.
  const Row rows[] = {
      {true, {{0ms, true}, {529ms, true}, {1060ms, false}, {1590ms, true}}},
      {false, {{0ms, true}, {529ms, true}, {530ms, false}, {1059ms, false}, {1060ms, true}, {1589ms, true}, {1590ms, false}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fade ? "fade" : "hard blink");
    theme.caret_fade = r.fade;
    type_abc();
    for (auto [ms, bright] : r.steps) {
      SCOPED_TRACE(ms.count());
      at(ms);
      EXPECT_TRUE(caret_is(bright));
    }
  }
}

TEST_F(CaretTest, HalfPeriodsAndNoTaskForASolidCaret) {
  struct Row {
    std::uint64_t cycle;
    std::optional<std::chrono::milliseconds> first_wait;
  };
  // The first wait is half the cycle but at least 50 ms: 100 gives 50, and 60 would give 30 and is
  // raised. A cycle of 0 turns blinking off, so there must be no task and no timer.
  for (const Row& r : {Row{1060, 530ms}, Row{100, 50ms}, Row{60, 50ms}, Row{0, std::nullopt}}) {
    SCOPED_TRACE(r.cycle);
    theme.caret_blink_ms = r.cycle;
    type_abc();
    frame();
    auto next = h.app.executor().next_deadline();
    EXPECT_EQ(field().blinking, r.first_wait.has_value());
    if (r.first_wait) {
      ASSERT_TRUE(next);
      // The clock hasn't moved since the last keystroke, so the whole wait is still ahead.
      EXPECT_EQ(*next - h.clock->now(), *r.first_wait);
    } else {
      EXPECT_FALSE(next);
      at(1060ms);
      EXPECT_TRUE(caret_is(true));
    }
  }
}

TEST_F(CaretTest, RestsSolidAfterTheTimeoutAndStopsRepainting) {
  type_abc();
  frame();
  std::vector<std::int64_t> ticks;  // ms after the keystroke
  // The limit ends the loop even if the caret never came to rest; the checks on the last tick
  // would then fail instead of the test hanging.
  for (int guard = 0; guard < 1000; ++guard) {
    auto next = h.app.executor().next_deadline();
    if (!next) break;
    // Goes exactly to the next deadline, so each recorded tick is the time the task asked for.
    h.clock->advance(*next - h.clock->now());
    h.app.run_until_idle();
    ticks.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*next - t0).count());
    EXPECT_TRUE(w->frame_pending()) << "each tick repaints";
    // Drawing clears the pending frame; without it the check in the next round would pass on this
    // round's request.
    w->draw_image();
  }
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.front(), 530);
  for (size_t i = 1; i < ticks.size(); ++i) ASSERT_EQ(ticks[i] - ticks[i - 1], 33) << "a fade wakes every 33 ms";
  // Resting begins at 530 + 4000 = 4530. Ticks fall at 530 + 33 * n, so the last is the first at
  // or past it: n = 122 gives 4556, and the one before, 4523, was too early.
  EXPECT_GE(ticks.back(), 4530);
  EXPECT_LT(ticks.back() - 33, 4530);
  EXPECT_FALSE(field().blinking);
  EXPECT_TRUE(caret_is(true));
  // Long after the rest began: no timer woke and no frame was asked for, so an idle field costs
  // nothing.
  at(20000ms);
  EXPECT_FALSE(w->frame_pending());
  EXPECT_EQ(h.app.executor().pending_timers(), 0u);
}

TEST_F(CaretTest, DeactivationSolidifiesAndEndsTheTaskReactivationRestartsIt) {
  type_abc();
  // Past the first tick, so that the window is deactivated while a blink task is asleep and not
  // before one has run.
  at(600ms);
  frame();
  activate(false);
  EXPECT_TRUE(caret_is(true)) << "solid at the next repaint";
  at(1060ms);  // the caret would be fully dim now
  EXPECT_FALSE(field().blinking) << "the task ended at its tick";
  EXPECT_EQ(h.app.executor().pending_timers(), 0u);
  EXPECT_FALSE(w->frame_pending()) << "an inactive window is not repainted for the caret";
  EXPECT_TRUE(caret_is(true));
  activate(true);
  EXPECT_TRUE(w->frame_pending());
  // The repaint starts the task, as activation itself only asks for a frame. One timer afterwards
  // means that no second task runs beside it.
  frame();
  EXPECT_TRUE(field().blinking);
  EXPECT_EQ(h.app.executor().pending_timers(), 1u);
  EXPECT_TRUE(caret_is(false)) << "the phase still counts from the keystroke";
}

// ---------------------------------------------------------------------------
// What a frame draws

TEST_F(QueryFieldWindowTest, PlaceholderShiftsOnlyForAWideCaret) {
  struct Row {
    float caret_width;
    float offset;
  };
  // A caret of 2 px covers little of the first letter, so the text stays at the edge; one of 4 px
  // moves it to 6. Column 5 then lies between caret and text and must show the background.
  for (const Row& r : {Row{2, 0}, Row{4, 6}}) {
    SCOPED_TRACE(r.caret_width);
    theme.caret_width = r.caret_width;
    open();
    QImage img = frame();
    gui::Rgba placeholder = over(theme.input_placeholder.to_rgba(), kBlack);
    // Fake glyph boxes start 1 px into each advance.
    EXPECT_TRUE(pixel_is(img, left() + r.offset + 5, kCentre, placeholder, "placeholder"));
    EXPECT_TRUE(pixel_is(img, left() + r.caret_width - 1, kCentre, theme.caret.to_rgba(), "caret at the left edge"));
    if (r.offset > 0) {
      EXPECT_TRUE(pixel_is(img, left() + r.offset - 1, kCentre, kBlack, "gap"));
    }
  }
  edit([](QueryInput& q, auto& cx) { q.set_placeholder_override("Ask claude", cx); });
  frame();
  // The query is empty, so the line shaped last is the placeholder; the stored layout shows which
  // text was painted.
  EXPECT_EQ(field().last_layout->text, "Ask claude");
}

TEST_F(QueryFieldWindowTest, ASelectionHidesTheCaretAndSpansTheFullHeight) {
  open();
  type("foo bar");
  act(K::SelectWordLeft);  // 4..7
  QImage img = frame();
  const float h_el = field().last_bounds->h;
  gui::Rgba sel = over(theme.input_selection.to_rgba(), kBlack);
  // 54 is in the sixth character, within the selected bytes 4 to 7, which span 40 to 70 px.
  const float x = left() + 54;  // inside the selection; rows 0 and h-1 lie off the glyph boxes
  EXPECT_TRUE(pixel_is(img, left() + 35, 0, kBlack, "before the selection"));
  EXPECT_TRUE(pixel_is(img, x, 0, sel, "selection at the top"));
  EXPECT_TRUE(pixel_is(img, x, h_el - 1, sel, "selection at the bottom"));
  EXPECT_TRUE(pixel_is(img, x, h_el + 2, kBlack, "below the element"));
  // The cursor stands at 4, where a caret would begin. Row 24 is below the glyphs, so only the
  // selection's colour can be there.
  EXPECT_TRUE(pixel_is(img, left() + 4 * kAdvance, 24, sel, "no caret at the cursor"));
  auto st = QueryInputElement::compute(field(), *field().last_bounds, style_at(20), h.app.text_system(),
                                       h.app.now());
  EXPECT_FALSE(st.caret_quad);
  ASSERT_TRUE(st.selection_quad);
  EXPECT_EQ(st.selection_quad->first, (gui::Rect{left() + 40, 0, 30, h_el}));
}

TEST_F(QueryFieldWindowTest, ACompositionIsUnderlinedAlone) {
  open();
  type("abf");
  act(K::CursorLeft);
  preedit("cde", 3);  // abcdef, marked 2..5
  QImage img = frame();
  // Recomputes from the current state at each call, so it can be used again after the commit
  // without drawing a frame.
  auto runs = [&] {
    return QueryInputElement::compute(field(), *field().last_bounds, style_at(20), h.app.text_system(),
                                      h.app.now())
        .line.runs;
  };
  auto rs = runs();
  ASSERT_EQ(rs.size(), 3u);
  // "ab", "cde" and "f": the runs must add up to the text's six bytes, with the mark alone in the
  // middle one.
  EXPECT_EQ((std::vector<size_t>{rs[0].len, rs[1].len, rs[2].len}), (std::vector<size_t>{2, 3, 1}));
  EXPECT_FALSE(rs[0].underline);
  ASSERT_TRUE(rs[1].underline);
  EXPECT_EQ(rs[1].underline->thickness, 1);
  EXPECT_FALSE(rs[2].underline);
  // The underline row: 1 px below the fake baseline (22.18 in a 32.36 px line).
  gui::Rgba ink = over(theme.input_text.to_rgba(), kBlack);
  EXPECT_TRUE(pixel_is(img, left() + 35, 24, ink, "under the marked run"));
  EXPECT_TRUE(pixel_is(img, left() + 5, 24, kBlack, "under the run before"));
  EXPECT_TRUE(pixel_is(img, left() + 55, 24, kBlack, "under the run after"));
  EXPECT_TRUE(pixel_is(img, left() + 35, 25, kBlack, "1 px thick"));

  commit("cde");
  // The commit removed the mark and left "abcdef"; from the start, "xy" is marked at 0..2 with no
  // text before it.
  act(K::CursorStart);
  preedit("xy", 2);
  rs = runs();
  ASSERT_EQ(rs.size(), 2u) << "the empty run before a composition at the start is dropped";
  EXPECT_TRUE(rs[0].underline);
  EXPECT_EQ(rs[0].len, 2u);
}

// Three fields with real fonts and the dark theme, written to query_field.png.
class QueryFieldShowcaseTest : public QueryFieldWindowTest {
 protected:
  QueryFieldShowcaseTest() : QueryFieldWindowTest(false) {}
};

TEST_F(QueryFieldShowcaseTest, ThreeFieldsWithCaretSelectionAndComposition) {
  // Made opaque because `over` assumes an opaque background when it works out the expected
  // colours.
  const gui::Rgba bg = theme.background.with_alpha(1).to_rgba();
  open(3, {520, 3 * kRowHeight}, bg);
  edit([](QueryInput& q, auto& cx) { q.set_text_silent("weather in lisbon", cx); }, 0);
  // Sets the selection directly in the state, so the offsets must be right by hand: bytes 5 to 13
  // of "open the terminal".
  edit([](QueryInput& q, auto& cx) {
    q.set_text_silent("open the terminal", cx);
    q.state.selection_anchor = 5;  // "the term"
    q.state.cursor = 13;
  }, 1);
  edit([](QueryInput& q, auto& cx) {
    q.set_text_silent("ask  here", cx);
    q.state.cursor = 4;
    // Calls the model past the entity, so the returned outcome isn't applied: no event goes out,
    // and the repaint has to be asked for by `notify` below. "kana" lands between the two spaces,
    // at 4..8.
    model::replace_and_mark_text_in_range(q.state, std::nullopt, "kana", std::nullopt, cx.now());
    cx.notify();
  }, 2);
  QImage img = frame();
  auto out = std::filesystem::current_path() / "query_field.png";
  ASSERT_TRUE(img.save(QString::fromStdString(out.string())));

  {  // the caret column of the first field
    const QueryInput& f = field(0);
    // Real fonts have no fixed advance, so each position is taken from the painted layout instead
    // of being counted in steps of 10 px.
    float x = f.last_bounds->x + f.last_layout->x_for_index(f.text().size());
    EXPECT_TRUE(pixel_is(img, x + 1, f.last_bounds->y + f.last_bounds->h / 2, theme.caret.to_rgba(), "caret"));
  }
  {  // the selection, from the element's top to its bottom
    const QueryInput& f = field(1);
    const gui::Rect b = *f.last_bounds;
    float x = b.x + (f.last_layout->x_for_index(5) + f.last_layout->x_for_index(13)) / 2;
    gui::Rgba sel = over(theme.input_selection.to_rgba(), bg);
    EXPECT_TRUE(pixel_is(img, x, b.y + 1, sel, "selection top"));
    EXPECT_TRUE(pixel_is(img, x, b.bottom() - 2, sel, "selection bottom"));
    EXPECT_TRUE(pixel_is(img, x, b.y - 2, bg, "above the selection"));
    EXPECT_TRUE(pixel_is(img, x, b.bottom() + 2, bg, "below the selection"));
  }
  {  // the composition's underline, under the marked run only
    const QueryInput& f = field(2);
    const gui::Rect b = *f.last_bounds;
    const gui::ShapedLine& line = *f.last_layout;
    // The underline sits below the baseline by 35% of the descent but at least 1 px: a descent of
    // 2 gives 0.7, raised to 1. This has to agree with where the element's line is painted.
    float y = std::round(b.y + line.baseline_in(b.h) + std::max(1.f, line.descent * 0.35f));
    auto mid = [&](size_t s, size_t e) { return b.x + (line.x_for_index(s) + line.x_for_index(e)) / 2; };
    EXPECT_TRUE(pixel_is(img, mid(4, 8), y, over(theme.input_text.to_rgba(), bg), "underline"));
    // Sampled under "ask", and the next line under "here": neither word has a letter reaching
    // below the baseline, which would put ink in that row.
    EXPECT_TRUE(pixel_is(img, mid(0, 3), y, bg, "no underline before"));
    EXPECT_TRUE(pixel_is(img, mid(9, 13), y, bg, "no underline after"));
  }
}

}  // namespace
}  // namespace tarvell::ui::views
