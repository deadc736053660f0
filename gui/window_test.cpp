/*
 * Drives real windows through input and checks what comes out: recorded handler calls, scroll
 * offsets, bounds or pixels. A test hands over a build function that returns an element tree,
 * draws once, sends events, and compares the result with literal values. In QtWindowTest the
 * handlers append to a shared log, and events are delivered synchronously, so a check can follow
 * at once. FieldTest puts a focused text field with an input handler on top of that. Changes to
 * focus or to what the build function reads need another draw, preceded by request_frame for the
 * latter, before a test relies on them.
 */
#include "gui/window.h"

#include "gui/test_support.h"

#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <gtest/gtest.h>

namespace tarvell::gui {
namespace {

using namespace std::chrono_literals;
using testing::Harness;

// Sends real Qt events to the window's QWindow, as the platform would.
class QtWindowTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: w goes first, then the log its handlers write to, and
  // last the harness that made the window.
  Harness h;
  std::vector<std::string> log;
  std::unique_ptr<Window> w;

  // What build captures by reference must outlive the window's use of it, since build can run
  // again for a later frame.
  void open(std::function<Element(Window&)> build) {
    w = h.qt({300, 200}, std::move(build));
    w->draw_image();
  }
  // The downcast is unchecked. It holds because open gets w from h.qt, so open has to come first.
  QWindow* qw() { return static_cast<QtWindowHost*>(w->host())->qwindow(); }
  void send(QEvent& e) { QCoreApplication::sendEvent(qw(), &e); }
  void mouse(QEvent::Type t, QPointF p, Qt::MouseButton b = Qt::LeftButton, Qt::KeyboardModifiers m = {}) {
    // Qt reports the buttons as they are after the event: a left press carries Left as held, a
    // left release carries none.
    Qt::MouseButtons held = t == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(b);
    // No button causes a move, so the event's own button is cleared. This must follow the line
    // above: held has already taken b, and a move still counts as a drag with b down.
    if (t == QEvent::MouseMove) b = Qt::NoButton;
    QMouseEvent e(t, p, qw()->mapToGlobal(p), b, held, m);
    send(e);
  }
  void click(QPointF p, Qt::KeyboardModifiers m = {}) {
    mouse(QEvent::MouseButtonPress, p, Qt::LeftButton, m);
    mouse(QEvent::MouseButtonRelease, p, Qt::LeftButton, m);
  }
  // Sends the press alone. A test that needs the release builds that event itself.
  void key(int k, Qt::KeyboardModifiers m = {}, QString text = {}, bool repeat = false) {
    QKeyEvent e(QEvent::KeyPress, k, m, text, repeat);
    send(e);
  }
  // The generic parameter lets one logger serve mouse and key handlers alike. The name is captured
  // by value because the handler outlives this call.
  auto logger(std::string name) {
    return [this, name](const auto&, EventCx&) { log.push_back(name); };
  }
};

TEST_F(QtWindowTest, MouseDownCapturesDownwardAndBubblesUpward) {
  open([this](Window&) {
    return div().id("root").size_full()
        .capture_mouse_down(logger("root capture"))
        .on_mouse_down(MouseButton::Left, logger("root bubble"))
        .child(div().id("child").size(100)
                   .capture_mouse_down(logger("child capture"))
                   .on_mouse_down(MouseButton::Left, logger("child bubble")));
  });
  // The child is a 100 px square at the root's origin, so (50, 50) hits both elements and (200,
  // 150) the root alone.
  mouse(QEvent::MouseButtonPress, {50, 50});
  EXPECT_EQ(log, (std::vector<std::string>{"root capture", "child capture", "child bubble", "root bubble"}));
  log.clear();
  mouse(QEvent::MouseButtonPress, {200, 150});  // outside the child
  EXPECT_EQ(log, (std::vector<std::string>{"root capture", "root bubble"}));
}

TEST_F(QtWindowTest, StopPropagationEndsTheBubble) {
  open([this](Window&) {
    return div().id("root").size_full().on_mouse_down(MouseButton::Left, logger("root"))
        .child(div().id("child").size(100).on_mouse_down(MouseButton::Left, [this](const auto&, EventCx& cx) {
          log.push_back("child");
          // The child's bubble handler runs before the root's, so stopping here keeps "root" out
          // of the log.
          cx.stop_propagation();
        }));
  });
  mouse(QEvent::MouseButtonPress, {10, 10});
  EXPECT_EQ(log, std::vector<std::string>{"child"});
}

TEST_F(QtWindowTest, AnOccludingChildHidesItsAncestorsAndWhatLiesBeneath) {
  // Later siblings lie above earlier ones. In the 300 by 200 window the row takes y 0 to 50,
  // "under" covers everything without occluding, and the overlay takes y 100 to 200. The presses
  // at y 10, 70 and 150 therefore each meet a different stack.
  open([this](Window&) {
    return div().id("root").size_full().on_mouse_down(MouseButton::Left, logger("sheet drag"))
        .child(div().id("row").h(50).on_mouse_down(MouseButton::Left, logger("row")).occlude())
        .child(div().id("under").absolute().inset(0).on_mouse_down(MouseButton::Left, logger("under")))
        .child(div().id("overlay").absolute().top(100).left(0).right(0).bottom(0).occlude()
                   .on_mouse_down(MouseButton::Left, logger("overlay")));
  });
  // "under" is painted above the row and receives the press; the row occludes,
  // so the sheet beneath it (its ancestor) does not.
  mouse(QEvent::MouseButtonPress, {10, 10});
  EXPECT_EQ(log, (std::vector<std::string>{"under", "row"}));
  log.clear();
  mouse(QEvent::MouseButtonPress, {10, 70});  // no occluder here: down to the sheet
  EXPECT_EQ(log, (std::vector<std::string>{"under", "sheet drag"}));
  log.clear();
  mouse(QEvent::MouseButtonPress, {10, 150});  // the overlay occludes everything beneath
  EXPECT_EQ(log, std::vector<std::string>{"overlay"});
}

TEST_F(QtWindowTest, AClickIsAPressAndReleaseOnTheSameElement) {
  open([this](Window&) {
    return div().id("root").size_full().flex_row()
        .child(div().id("a").size(100).on_click([this](const ClickEvent&, EventCx&) { log.push_back("a"); }))
        .child(div().id("b").size(100).on_click([this](const ClickEvent&, EventCx&) { log.push_back("b"); }));
  });
  click({50, 50});
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  // In the row layout a spans x 0 to 100 and b 100 to 200. Press and release land on different
  // elements, so neither gets a click and the log still holds just the entry from before.
  mouse(QEvent::MouseButtonPress, {50, 50});
  mouse(QEvent::MouseButtonRelease, {150, 50});  // released over b
  EXPECT_EQ(log, std::vector<std::string>{"a"});
}

TEST_F(QtWindowTest, ClickCountsDoubleAndTriple) {
  std::vector<int> counts;
  open([&](Window&) {
    return div().id("root").size_full().on_mouse_down(
        MouseButton::Left, [&](const MouseDownEvent& e, EventCx&) { counts.push_back(e.click_count); });
  });
  // The count depends on distance and on the harness clock, not on real time or on Qt's
  // double-click events, which are not sent here. Steps of one pixel and 100 ms continue the
  // series to 3; a long distance or a 5 s pause starts again at 1.
  click({20, 20});
  h.clock->advance(100ms);
  click({21, 20});
  h.clock->advance(100ms);
  click({21, 21});
  h.clock->advance(100ms);
  click({150, 150});  // far away: a new count
  h.clock->advance(5s);
  click({150, 150});  // too late: a new count
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 1, 1}));
}

TEST_F(QtWindowTest, ReleaseOutsideReachesTheElementThatWasPressed) {
  open([this](Window&) {
    return div().id("root").size_full()
        .child(div().id("field").size(50).on_mouse_up(MouseButton::Left, logger("up"))
                   .on_mouse_up_out(MouseButton::Left, logger("up outside")));
  });
  // No press is sent: the position of the release decides. (10, 10) lies in the 50 px field and
  // gives "up", (200, 10) lies beyond it and gives "up outside".
  mouse(QEvent::MouseButtonRelease, {10, 10});
  mouse(QEvent::MouseButtonRelease, {200, 10});
  EXPECT_EQ(log, (std::vector<std::string>{"up", "up outside"}));
}

TEST_F(QtWindowTest, AMoveHoldsWhatThePlatformSaysAfterAReleaseOutsideTheWindow) {
  std::vector<std::optional<MouseButton>> held;
  open([&](Window&) {
    return div().id("root").size_full().on_mouse_move(
        [&](const MouseMoveEvent& e, EventCx&) { held.push_back(e.pressed); });
  });
  // This press is never released through the window. If the window kept its own record of buttons,
  // the second move would still report Left; the empty value shows that the event's state decides.
  mouse(QEvent::MouseButtonPress, {10, 10});
  mouse(QEvent::MouseMove, {20, 10});
  // The release happened elsewhere: the next move holds no button.
  QMouseEvent e(QEvent::MouseMove, QPointF(30, 10), qw()->mapToGlobal(QPointF(30, 10)), Qt::NoButton, Qt::NoButton,
                Qt::NoModifier);
  send(e);
  EXPECT_EQ(held, (std::vector<std::optional<MouseButton>>{MouseButton::Left, std::nullopt}));
}

TEST_F(QtWindowTest, WheelScrollsInLinesAndPixels) {
  ScrollHandle scroll;
  open([&](Window&) {
    auto list = div().id("list").size_full().flex_col().overflow_y(Overflow::Scroll).track_scroll(scroll)
                    .line_height(px(20));
    for (int i = 0; i < 10; ++i) list.child(div().id(ElementId("row", i)).h(50));
    return div().id("root").size_full().child(std::move(list));
  });
  // Ten rows of 50 px make 500 px of content in a 200 px high window, which leaves 300 to scroll.
  EXPECT_EQ(scroll.max_offset().h, 300);
  // With a null pixel delta the angle delta counts, and 120 units are one notch in Qt. The list's
  // line height of 20 sets the distance.
  QWheelEvent lines({10, 10}, qw()->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  send(lines);  // one notch: three lines of 20 px
  EXPECT_EQ(scroll.offset().y, -60);
  // Both deltas are set and the pixel one wins: -60 - 25 = -85. Adding the angle as well would
  // scroll further.
  QWheelEvent pixels({10, 10}, qw()->mapToGlobal(QPointF(10, 10)), QPoint(0, -25), QPoint(0, -30), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
  send(pixels);
  EXPECT_EQ(scroll.offset().y, -85);
  // Twenty more notches ask for 1200 px; the offset stops at the end of the content.
  for (int i = 0; i < 20; ++i) send(lines);
  EXPECT_EQ(scroll.offset().y, -300);
  // Bounds follow the offset after a new draw. The last row starts at 9 * 50 = 450 in the content,
  // and 450 - 300 = 150 puts its lower edge at the window's bottom, 200.
  w->draw_image();
  EXPECT_EQ(w->bounds_of({"root", "list", ElementId("row", 9)})->y, 150);
}

TEST_F(QtWindowTest, AModifierAloneOnlyChangesModifiers) {
  FocusHandle focus = h.app.new_focus_handle();
  std::vector<std::string> keys;
  std::vector<Modifiers> mods;
  open([&](Window&) {
    return div().id("root").size_full().track_focus(focus)
        .on_key_down([&](const KeyDownEvent& e, EventCx&) {
          keys.push_back(e.keystroke.text() + (e.is_held ? " held" : ""));
        })
        .on_modifiers_changed([&](const ModifiersChangedEvent& e, EventCx&) { mods.push_back(e.mods); });
  });
  w->focus(focus);
  w->draw_image();
  // As platforms send them: a modifier key's event carries the state before it.
  key(Qt::Key_Shift, Qt::NoModifier);
  // The keystroke names the unshifted key plus its modifier, so "!" is expected as "shift-1". The
  // repeat flag of the next press turns up as is_held.
  key(Qt::Key_Exclam, Qt::ShiftModifier, "!");
  key(Qt::Key_Exclam, Qt::ShiftModifier, "!", true);
  // The release still carries Shift, so the window has to take the released key out of the state
  // itself to report it as up.
  QKeyEvent up(QEvent::KeyRelease, Qt::Key_Shift, Qt::ShiftModifier);
  send(up);
  EXPECT_EQ(keys, (std::vector<std::string>{"shift-1", "shift-1 held"}));
  // Exactly two changes also means that the "!" presses, which carry Shift too, reported none. It
  // is an ASSERT because the next lines index the vector.
  ASSERT_EQ(mods.size(), 2u);
  EXPECT_TRUE(mods[0].shift);
  EXPECT_FALSE(mods[1].shift);
}

// A tiny text field: enough of the input-handler contract to see what the
// platform delivers.
struct Field {
  // Held as UTF-8, while the ranges and cursor16 count UTF-16 units, so edits go through QString.
  // The text "aか" is four bytes but two units.
  std::string text;
  std::optional<Range16> marked;
  size_t cursor16 = 0;
  int edits = 0;
  void replace_text_in_range(std::optional<Range16> r, std::string_view t, Window&, Cx<Field>&) {
    // An explicit range wins, then the marked text, then an empty range at the cursor, which makes
    // the edit an insertion.
    Range16 target = r ? *r : marked ? *marked : Range16{cursor16, cursor16};
    QString q = QString::fromStdString(text);
    q.replace(static_cast<qsizetype>(target.start), static_cast<qsizetype>(target.end - target.start),
              QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size())));
    text = q.toStdString();
    // The cursor ends up behind the new text, in UTF-16 units: か put in at 1 moves it to 2,
    // although it has three bytes.
    cursor16 = target.start + QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size())).size();
    marked.reset();
    ++edits;
  }
  void replace_and_mark_text_in_range(std::optional<Range16> r, std::string_view t, std::optional<Range16>,
                                      Window& w, Cx<Field>& cx) {
    // Has to be worked out before the call below, which clears marked and moves cursor16. The
    // unnamed range argument is ignored, so the cursor lands at the end of the marked text.
    Range16 target = r ? *r : marked ? *marked : Range16{cursor16, cursor16};
    replace_text_in_range(target, t, w, cx);
    size_t n = QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size())).size();
    // Empty text leaves nothing to mark, which is how a cancelled composition ends: its old range
    // is deleted and marked stays unset.
    if (n) marked = Range16{target.start, target.start + n};
  }
  // Returns the whole text whatever range is asked for, and reports through adj the range the
  // answer covers.
  std::optional<std::string> text_for_range(Range16, Range16& adj, Window&, Cx<Field>&) {
    adj = {0, static_cast<size_t>(QString::fromStdString(text).size())};
    return text;
  }
  // An empty range at the cursor: the field has a caret but no selection.
  std::optional<SelectedRange> selected_text_range(Window&, Cx<Field>&) { return SelectedRange{{cursor16, cursor16}}; }
  std::optional<Range16> marked_text_range(Window&, Cx<Field>&) { return marked; }
  void unmark_text(Window&, Cx<Field>&) { marked.reset(); }
  std::optional<Rect> bounds_for_range(Range16, Rect b, Window&, Cx<Field>&) { return b; }
  std::optional<size_t> character_index_for_point(Point, Window&, Cx<Field>&) { return 0; }
};

// The field sits inside a root with its own key listener, so tests can see which keys the listener
// takes and which reach the text.
class FieldTest : public QtWindowTest {
 protected:
  // The base fixture is constructed first, so h is ready for these initialisers.
  FocusHandle focus = h.app.new_focus_handle();
  Entity<Field> field = h.app.new_entity<Field>([](Cx<Field>&) { return Field{}; });
  bool consume_k = true;
  void SetUp() override {
    open([this](Window& win) {
      // Shared because the canvas callback keeps a copy after this build function has returned.
      auto handler = std::make_shared<EntityInputHandler<Field>>(h.app, win, field.downgrade());
      return div().id("root").size_full().key_context("Launcher")
          .on_key_down([this](const KeyDownEvent& e, EventCx& cx) {
            // Stopping propagation marks the key as used, and the handler is then not offered its
            // text.
            if (consume_k && e.keystroke.key == "k") cx.stop_propagation();
          })
          .child(div().id("field").h(30).track_focus(focus).child(canvas(
              [this, handler](Rect b, Painter&, Window& win) { win.handle_input(focus, b, handler); })
                                                                .w(pct(100)).h(30)));
    });
    // The canvas passes the handler to handle_input from its paint callback, so the draw after the
    // focus change registers it again with the field in focus.
    w->focus(focus);
    w->draw_image();
  }
};

TEST_F(FieldTest, UnconsumedPrintableKeysAreTyped) {
  key(Qt::Key_H, {}, "h");
  key(Qt::Key_K, {}, "k");  // consumed by the root listener
  key(Qt::Key_I, {}, "i");
  key(Qt::Key_I, Qt::ControlModifier, "\t");  // a control character is never typed
  key(Qt::Key_J, Qt::MetaModifier, "j");      // nor a command key
  EXPECT_EQ(field.read().text, "hi");
}

TEST_F(FieldTest, InputMethodCompositionMarksCommitsAndCancels) {
  // A letter in front makes the marked range start at 1, so an offset wrongly taken from 0 would
  // show.
  key(Qt::Key_A, {}, "a");
  {
    // Puts the input method's caret at 2 within "ka". Field ignores it, and the marked range is 1
    // to 1 + 2 = 3.
    QList<QInputMethodEvent::Attribute> attrs{{QInputMethodEvent::Cursor, 2, 1}};
    QInputMethodEvent pre("ka", attrs);
    send(pre);
  }
  EXPECT_EQ(field.read().text, "aka");
  EXPECT_EQ(field.read().marked, (Range16{1, 3}));
  {
    // The pre-edit is empty and a commit string is set, so か replaces the marked "ka" and the mark
    // goes.
    QInputMethodEvent commit;
    commit.setCommitString(QString::fromUtf8("\xe3\x81\x8b"));  // か
    send(commit);
  }
  EXPECT_EQ(field.read().text, "a\xe3\x81\x8b");
  EXPECT_FALSE(field.read().marked);
  {
    QInputMethodEvent pre("xy", {});
    send(pre);
  }
  EXPECT_EQ(field.read().marked, (Range16{2, 4}));
  {
    QInputMethodEvent cancel("", {});  // an empty pre-edit over marked text deletes it
    send(cancel);
  }
  // Cancelling takes back only "xy"; か was committed earlier and stays.
  EXPECT_EQ(field.read().text, "a\xe3\x81\x8b");
  EXPECT_FALSE(field.read().marked);
}

TEST_F(FieldTest, InputMethodQueriesAnswerFromTheHandler) {
  key(Qt::Key_A, {}, "a");
  key(Qt::Key_B, {}, "b");
  // One event carries four questions. The answers are written into q itself and can be read as
  // soon as send returns.
  QInputMethodQueryEvent q(Qt::ImEnabled | Qt::ImCursorPosition | Qt::ImSurroundingText | Qt::ImCursorRectangle);
  send(q);
  EXPECT_TRUE(q.value(Qt::ImEnabled).toBool());
  EXPECT_EQ(q.value(Qt::ImCursorPosition).toInt(), 2);
  EXPECT_EQ(q.value(Qt::ImSurroundingText).toString(), "ab");
  // Field returns the bounds it is given, which are those of the 30 px high canvas.
  EXPECT_EQ(q.value(Qt::ImCursorRectangle).toRectF().height(), 30);
}

TEST_F(FieldTest, WithoutFocusNothingIsTyped) {
  w->blur();
  // Paints the canvas again with the focus gone, so the following key has no field to go to.
  w->draw_image();
  key(Qt::Key_H, {}, "h");
  EXPECT_EQ(field.read().text, "");
}

TEST_F(QtWindowTest, KeysFollowTheFocusPathAndBindingsTheirContext) {
  FocusHandle a = h.app.new_focus_handle(), b = h.app.new_focus_handle();
  // The third value limits the binding to focus paths with that key context; of the two siblings
  // below only b has it. Qt's Meta modifier counts as "cmd".
  h.app.bind_keys(std::vector<KeyBinding>{{"cmd-y", "toggle", std::string("Panel")}});
  open([&](Window&) {
    return div().id("root").size_full().on_key_down(logger("root"))
        .child(div().id("a").h(10).track_focus(a).on_key_down(logger("a")))
        .child(div().id("b").h(10).track_focus(b).key_context("Panel").on_key_down(logger("b"))
                   .on_action("toggle", [this](EventCx&) { log.push_back("toggle"); }));
  });
  w->focus(a);
  w->draw_image();
  key(Qt::Key_X, {}, "x");
  key(Qt::Key_Y, Qt::MetaModifier, "y");  // no "Panel" on a's path: an ordinary key
  EXPECT_EQ(log, (std::vector<std::string>{"a", "root", "a", "root"}));
  log.clear();
  w->focus(b);
  w->draw_image();
  key(Qt::Key_Y, Qt::MetaModifier, "y");
  // The binding is matched before the key listeners run: neither b nor root logs the key.
  EXPECT_EQ(log, std::vector<std::string>{"toggle"});
}

TEST(WindowTest, SpringStartsAtItsTargetAndSettles) {
  Harness h;
  float target = 0;
  Window::Options o;
  o.size = {300, 100};
  Window w(h.app, nullptr, o);
  h.show(w, [&](Window&) {
    return div().id("root").size_full().flex_row().child(
        div().id("list").flex_1().animate_spring("nav-slide", target, SpringParams{}, [&](Style& s, float v) {
          // v is the spring's current value, so target - v is the way still to go. With target 1
          // and v 0 the margins are 56 and -56, which shifts the list and leaves its width at 300.
          s.margin.left = px((target - v) * 56);
          s.margin.right = px(-(target - v) * 56);
        }));
  });
  w.set_active(true);
  w.draw_image();
  EXPECT_EQ(w.bounds_of({"root", "list"})->x, 0);
  EXPECT_FALSE(w.animating());
  // The build function reads target by reference, so a new frame is all it takes to set the spring
  // going from 0 to 1.
  target = 1;
  w.request_frame();
  w.draw_image();
  EXPECT_EQ(w.bounds_of({"root", "list"})->x, 56);  // starts 56 px to the right
  EXPECT_EQ(w.bounds_of({"root", "list"})->w, 300);
  float last = 56;
  // The limit of 100 frames, 1.6 s on the harness clock, ends the loop if the spring never
  // settles; the check after it then fails.
  for (int i = 0; i < 100 && w.animating(); ++i) {
    h.clock->advance(16ms);
    w.draw_image();
    float x = w.bounds_of({"root", "list"})->x;
    // The list should only move left. One pixel of slack allows for a slight swing back.
    EXPECT_LE(x, last + 1.f);
    last = x;
  }
  EXPECT_FALSE(w.animating());
  EXPECT_EQ(w.bounds_of({"root", "list"})->x, 0);
}

TEST(WindowTest, AccessibilityIsAttachedOnlyWhileActive) {
  Harness h;
  Window w(h.app, nullptr);
  h.show(w, [](Window&) {
    return div().id("root").size_full().a11y({A11yRole::ListBox, "Results"})
        .child(div().id("r").h(20).a11y({.role = A11yRole::Option, .label = "Safari", .selected = true, .pos_in_set = 1,
                                          .set_size = 1}));
  });
  w.draw_image();
  EXPECT_TRUE(w.a11y_snapshot().empty());
  w.set_a11y_active(true);
  // Switching accessibility on does not fill the snapshot by itself; the next draw does.
  w.draw_image();
  auto snap = w.a11y_snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[1].props.label, "Safari");
  // The list box comes first in the snapshot, so its option names entry 0 as parent.
  EXPECT_EQ(snap[1].parent, 0);
  EXPECT_EQ(snap[1].bounds.h, 20);
}

TEST(WindowTest, HoverRepaintsWithoutARender) {
  Harness h;
  Window w(h.app, nullptr);
  h.show(w, [](Window&) {
    return div().id("root").size_full().child(
        div().id("row").h(40).bg(Rgba{0, 0, 0, 1}).hover_bg(Rgba{1, 0, 0, 1}).cursor(CursorStyle::Pointer));
  });
  auto img = w.draw_image();
  EXPECT_EQ(img.pixelColor(5, 5), QColor(0, 0, 0));
  w.dispatch_mouse_move({{10, 10}});
  // The cursor changes with the move itself, before the next draw.
  EXPECT_EQ(w.cursor(), CursorStyle::Pointer);
  img = w.draw_image();
  EXPECT_EQ(img.pixelColor(5, 5), QColor(255, 0, 0));
  // Two draws but one render: the hover colour is picked while painting the existing tree, without
  // calling the build function again.
  EXPECT_EQ(w.render_count(), 1u);
}

TEST(WindowTest, ElementStateNotTouchedInAFrameIsDropped) {
  Harness h;
  bool show_list = true;
  Window w(h.app, nullptr);
  h.show(w, [&](Window&) {
    auto root = div().id("root").size_full();
    if (show_list) root.child(div().id("list").h(50).overflow_y(Overflow::Scroll).child(div().h(200)));
    return root;
  });
  w.draw_image();
  // The scrolling list is the one element here that keeps state between frames; the plain divs add
  // nothing to the count.
  EXPECT_EQ(w.element_state_count(), 1u);
  show_list = false;
  w.request_frame();
  w.draw_image();
  EXPECT_EQ(w.element_state_count(), 0u);
}

TEST(WindowTest, AbsurdSizesAreClampedBeforeTheBackingStore) {
  Harness h;
  auto w = h.qt({300, 200}, [](Window&) { return div(); });
  // The size read back must already be cut down, or the next image would need a billion pixels per
  // side.
  w->resize({1e9f, 1e9f});
  EXPECT_LE(w->size().w, 16384);
  EXPECT_LE(w->size().h, 16384);
}

}  // namespace
}  // namespace tarvell::gui
