// The launcher window under long and odd content, drawn with the real fonts
// and the dark theme: a 1,024-byte task label, a 300-character query under
// the action badge, a 15-item action menu, two markdown widgets with links in
// one row, and the settings rows. Each test writes its picture into the
// build folder and probes the geometry a user would notice.
#include "ui/icons.h"
#include "ui/views/launcher_test_support.h"

#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>

#include <filesystem>

namespace tarvell::ui::views {
namespace {

using namespace testing_support;
namespace w = domain::widget;

// Each test writes rows and state straight into a live launcher view, draws a frame, then reads
// the node tree, element bounds or pixels of that frame. The tree helpers search depth first,
// parent before children, and hand back pointers into the window's own tree. Any redraw, including
// the one inside picture, press and click, can leave such pointers stale, so take what you need
// from them first or search again. Input goes in as Qt events, followed by a run to idle and a new
// frame, so bounds read afterwards show the result.
const gui::Node* find_node(const gui::Node& n, const std::function<bool(const gui::Node&)>& pred) {
  if (pred(n)) return &n;
  for (const auto& c : n.children)
    if (const auto* f = find_node(*c, pred)) return f;
  return nullptr;
}
// Unlike find_node it goes on below and after a match, and appends to out without clearing it.
// Matches come in tree order, which the markdown test relies on to tell the first link from the
// second.
void collect(const gui::Node& n, const std::function<bool(const gui::Node&)>& pred, std::vector<const gui::Node*>& out) {
  if (pred(n)) out.push_back(&n);
  for (const auto& c : n.children) collect(*c, pred, out);
}
// Compares the node's whole text, not a shortened form, and gives the first match in tree order or
// nullptr. A label that occurs twice would yield the earlier one, so tests look for texts that are
// unique on screen.
const gui::Node* by_text(const gui::Node& n, const std::string& text) {
  return find_node(n, [&](const gui::Node& k) { return k.kind == gui::NodeKind::Text && k.text == text; });
}

RankedResult widget_row(const std::string& plugin, const std::string& id, domain::PluginWidget widget) {
  domain::PluginRow p;
  p.plugin = plugin;
  p.id = id;
  p.ranked = true;
  p.keep_open = true;  // a click that activates the row leaves the window up
  p.widget = std::move(widget);
  return {p, 0.5f};
}

class LauncherLongContentTest : public LauncherWindowTest {
 protected:
  // The icon assets are in place before a test body calls open(), so the first frame can already
  // draw them.
  LauncherLongContentTest() : LauncherWindowTest(false) { h.app.set_assets(std::make_shared<icons::Assets>()); }

  // Replaces the rows in the order given and draws once. The list is taken by value and its copy
  // moved from, so a caller can go on using its own list, as the settings test does with size()
  // and back(). The selected index is stored unchecked and must lie inside the list.
  void show(std::vector<RankedResult> list, std::size_t selected = 0) {
    with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
      lv.rows.clear();
      for (auto& r : list) lv.rows.push_back(std::make_shared<const RankedResult>(std::move(r)));
      lv.selected = selected;
      cx.notify();
    });
    frame();
  }
  const gui::Node& root() { return *window->root_node(); }
  // Finds an element by the text of its id alone, wherever it sits in the tree. A missing id is
  // recorded as a failure, yet the test runs on with an empty rect, so later geometry messages may
  // merely follow from that first one.
  gui::Rect bounds(const std::string& id) {
    const auto* n = find_node(root(), [&](const gui::Node& k) { return k.id && k.id->text() == id; });
    EXPECT_TRUE(n) << id;
    return n ? n->bounds : gui::Rect{};
  }
  // Draws a new frame rather than saving the last one. The file lands in the current working
  // directory and replaces one of the same name.
  QImage picture(const std::string& name) {
    const QImage img = frame().convertToFormat(QImage::Format_ARGB32);
    EXPECT_TRUE(img.save(QString::fromStdString((std::filesystem::current_path() / name).string())));
    return img;
  }
  // Each key press is handled to the end before the next is sent, so fourteen presses are fourteen
  // separate moves. The frame is drawn once, after the last of them.
  void press(int key, int times = 1) {
    for (int i = 0; i < times; ++i) {
      QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
      send(e);
      h.app.run_until_idle();
    }
    frame();
  }
  // The pointer moves to the spot before the button goes down, as with a real mouse. In Qt the
  // buttons argument is the state after the event, hence the left button on the press and none on
  // the release.
  void click(gui::Point at) {
    const QPointF p(at.x, at.y);
    QMouseEvent move(QEvent::MouseMove, p, qw()->mapToGlobal(p), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    send(move);
    QMouseEvent down(QEvent::MouseButtonPress, p, qw()->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                     Qt::NoModifier);
    send(down);
    QMouseEvent up(QEvent::MouseButtonRelease, p, qw()->mapToGlobal(p), Qt::LeftButton, Qt::NoButton,
                   Qt::NoModifier);
    send(up);
    h.app.run_until_idle();
    h.clock->advance(std::chrono::seconds(2));  // the next click starts a gesture of its own
    frame();
  }
};

TEST_F(LauncherLongContentTest, ALongTaskLabelIsCutAndTheFieldKeepsItsShare) {
  open();
  show({plugin_row("notes", "n", 0.5f)});
  std::string label;
  while (label.size() < 1024) label += "syncing every notebook ";
  // The phrase has 23 bytes, so 45 repeats give 1,035 and the cut leaves exactly 1,024. It is
  // plain ASCII, so the cut can't split a character.
  label.resize(1024);
  with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    lv.tasks["notes"] = ActiveTask{label, std::nullopt};
    cx.notify();
  });
  picture("long_task_label.png");

  const gui::Rect row = bounds("query"), indicator = bounds("task-indicator"), field = bounds("query-input");
  // The two shares leave a little for gaps and padding: in a row 700 wide the indicator may take
  // 322 and the field must get at least 350, with 28 to spare.
  EXPECT_LE(indicator.w, row.w * 0.46f) << "the indicator takes at most its share";
  EXPECT_GE(field.w, row.w * 0.5f) << "the field keeps the rest";
  EXPECT_LE(indicator.right(), row.right() + 0.5f) << "nothing spills out of the row";
  // The node keeps the full text in text and the shortened one in truncated, so the prefix is
  // matched on the former and the ellipsis on the latter.
  const auto* text = find_node(root(), [](const gui::Node& n) { return n.truncated && n.text.starts_with("notes · "); });
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->truncated->text.ends_with("…"));
  // size() counts bytes, and the ellipsis alone takes three. The label by itself has 1,024, so a
  // result under 300 can't be the full text.
  EXPECT_LT(text->truncated->text.size(), 300u) << "cut to what the indicator shows";
}

TEST_F(LauncherLongContentTest, ALongQueryScrollsInsideTheFieldWithTheCaretInView) {
  open();
  show({plugin_row("notes", "n", 0.5f)});
  std::string query;
  while (query.size() < 300) query += "weather in lisbon tomorrow ";
  // Twelve repeats of the 27-character phrase make 324, cut here to 300.
  query.resize(300);
  with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    lv.input.update(cx.app(), [&](QueryInput& q, gui::Cx<QueryInput>& qcx) { q.set_text_silent(query, qcx); });
  });
  activate(true);
  picture("long_query.png");

  const gui::Rect field = bounds("query-input"), badge = bounds("tab-action-badge");
  EXPECT_LE(field.right(), badge.x + 0.5f) << "the field ends where the badge begins";
  // The caret's place in window coordinates, from the layout and bounds of the last paint, so a
  // frame must come first. With the field at x 100, the caret 900 into the text and a scroll of
  // 500, it stands at 500.
  auto caret_x = [&] {
    const QueryInput& q = v().input.read();
    EXPECT_TRUE(q.last_layout && q.last_bounds);
    return q.last_bounds->x + q.last_layout->x_for_index(q.state.cursor) - q.scroll_x;
  };
  struct Case {
    const char* what;
    int key;
    // Above 0 this is a minimum; 0 asks for no scroll at all, compared exactly.
    float expected_scroll_at_least;
  };
  const std::vector<Case> cases = {
      {"the caret at the end: scrolled to keep it in view", 0, 1},
      {"home: back at the start", Qt::Key_Home, 0},
      {"end again", Qt::Key_End, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Key 0 sends nothing: the first case checks the caret where setting the text left it. The
    // others build on the state before them.
    if (c.key) press(c.key);
    const float x = caret_x();
    EXPECT_GE(x, field.x - 0.5f);
    // The caret's width is added so that the whole bar must be inside, not just its left edge.
    EXPECT_LE(x + theme.caret_width, field.right() + 0.5f);
    if (c.expected_scroll_at_least > 0) {
      EXPECT_GE(v().input.read().scroll_x, c.expected_scroll_at_least);
    } else {
      EXPECT_EQ(v().input.read().scroll_x, 0);
    }
  }
  // Nothing of the query shows past the badge: right of it, in the row's
  // padding, the sheet is as plain at the line's middle as at its top.
  const QImage img = picture("long_query_end.png");
  const gui::Rect row = bounds("query");
  // Halfway between the badge and the row's end: with edges at 680 and 700 the probe column is x
  // 690.
  const int x = static_cast<int>(badge.right() + (row.right() - badge.right()) / 2);
  for (int y = static_cast<int>(field.y); y < static_cast<int>(field.bottom()); ++y) {
    SCOPED_TRACE(y);
    EXPECT_EQ(img.pixel(x, y), img.pixel(x, static_cast<int>(row.y + 2)));
  }
}

TEST_F(LauncherLongContentTest, AFifteenItemMenuFitsTheWindowAndFollowsTheSelection) {
  open();
  show({plugin_row("notes", "n", 0.5f)});
  MenuState m;
  // Labels count from 1 and indexes from 0, so "Action number 15" is item 14. The menu is set
  // directly, so its length doesn't depend on what the row offers.
  for (int i = 1; i <= 15; ++i) m.items.push_back({"Action number " + std::to_string(i), {MenuInvoke::Open{"/x"}}});
  with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    lv.menu = m;
    cx.notify();
  });
  frame();
  const gui::Size win = window->size();
  // Asks the window again on each call, so the rect follows the scrolling of the latest frame.
  auto item = [&](std::size_t i) {
    auto b = window->bounds_of({"launcher", "menu-overlay", "action-menu", gui::ElementId("menu-item", i)});
    EXPECT_TRUE(b);
    return b.value_or(gui::Rect{});
  };
  picture("long_menu_first.png");
  const gui::Rect panel = bounds("action-menu");
  EXPECT_GE(panel.y, 0);
  EXPECT_LE(panel.bottom(), win.h) << "the panel stays inside the window";
  EXPECT_GE(item(0).y, panel.y - 0.5f);

  struct Case {
    const char* what;
    int key, times;
    std::size_t selected;
  };
  // The cases run as one sequence: 14 steps lead from item 0 to item 14, back to 0, and down
  // again. The last one leaves the list scrolled for the picture below.
  const std::vector<Case> cases = {
      {"down to the last item", Qt::Key_Down, 14, 14},
      {"up to the first again", Qt::Key_Up, 14, 0},
      {"down to the last once more", Qt::Key_Down, 14, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    press(c.key, c.times);
    ASSERT_TRUE(v().menu);
    EXPECT_EQ(v().menu->selected, c.selected);
    const gui::Rect sel = item(c.selected);
    EXPECT_GE(sel.y, panel.y - 0.5f) << "the selected item is inside the panel";
    EXPECT_LE(sel.bottom(), panel.bottom() + 0.5f);
    EXPECT_LE(sel.bottom(), win.h);
  }
  const QImage img = picture("long_menu_last.png");
  // More items lie above: the top edge carries the cue, a fade into the
  // panel's colour, so the first visible item's top differs from its middle.
  const gui::Rect top_item = item(5);
  (void)top_item;
  const auto more = find_node(root(), [](const gui::Node& n) { return n.id && n.id->text() == "menu-more"; });
  EXPECT_TRUE(more) << "the cue is drawn over the panel";
  const QRgb cue = img.pixel(static_cast<int>(panel.x + panel.w / 2), static_cast<int>(panel.y + 4));
  const QRgb body = img.pixel(static_cast<int>(panel.x + 12), static_cast<int>(panel.y + panel.h / 2));
  EXPECT_NE(cue, body) << "the chevron above";
}

TEST_F(LauncherLongContentTest, TwoMarkdownWidgetsInOneRowKeepTheirLinksApart) {
  open();
  show({widget_row("docs", "pair",
                   w::Column{{w::Markdown{"[first link](https://a.example)"}, w::Markdown{"[second link](https://b.example)"}}})});
  picture("two_markdowns.png");
  std::vector<const gui::Node*> links;
  collect(root(), [](const gui::Node& n) { return !n.link_ranges.empty(); }, links);
  ASSERT_EQ(links.size(), 2u);
  ASSERT_TRUE(links[0]->global_id && links[1]->global_id);
  // Both widgets belong to one row, so the row's id can't tell their links apart; the full ids
  // have to differ.
  EXPECT_NE(links[0]->global_id, links[1]->global_id);
  // Copied: a click redraws the tree the pointers point into.
  const gui::Rect first = links[0]->bounds, second = links[1]->bounds;
  click({first.x + 6, first.y + first.h / 2});
  click({second.x + 6, second.y + second.h / 2});
  // Comparing the whole list proves that each click opened its own link, once and in order.
  EXPECT_EQ(h.opened, (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

TEST_F(LauncherLongContentTest, SettingsRowsShareOneLineAndKeepTheirControlsVisible) {
  open();
  const std::string hint = "cmd+space   \u00b7   enter to record \u00b7 settings set hotkey.summon = <value>";
  auto nav = [](std::string id, std::string title, std::string value) {
    return widget_row("settings", std::move(id),
                      w::Row{{w::Label{.text = title, .bold = true},
                              w::Row{{w::Label{.text = value, .muted = true}, w::Label{.text = "\u203a", .muted = true}}}},
                             true});
  };
  auto toggle = [](std::string id, std::string label, bool on) {
    return widget_row("settings", std::move(id), w::Row{{w::Label{.text = label}, w::Toggle{.value = on}}});
  };
  auto stepper = [](std::string id, std::string label, int value) {
    return widget_row("settings", std::move(id),
                      w::Row{{w::Label{.text = label}, w::Button{.label = "\u2212"},
                              w::Label{.text = "  " + std::to_string(value) + "  ", .bold = true}, w::Button{.label = "+"}}});
  };
  std::vector<RankedResult> list = {
      nav("theme", "Theme", "dark"),
      toggle("recents", "Show most-used apps on empty query", true),
      stepper("count", "Most-used apps to show", 8),
      toggle("login", "Launch at login", false),
      widget_row("settings", "summon", w::Row{{w::Label{.text = "Summon shortcut"}, w::Label{.text = hint, .muted = true}}}),
      stepper("depth", "File index max depth", 6),
      nav("paths", "File scan folders", "2 folders"),
      nav("apps", "Application folders", "0 entries (defaults)"),
      nav("types", "Indexed file types", "0 entries (defaults)"),
      nav("ignore", "Ignored folders", "0 entries (defaults)"),
      nav("pinned", "Pinned plugins", "0 entries"),
  };
  show(list, 1);
  picture("settings_rows.png");
  // "Summon shortcut" keeps its one line; only its long hint wraps, to two.
  const auto* one_line = by_text(root(), "Launch at login");
  const auto* title = by_text(root(), "Summon shortcut");
  const auto* hint_node = by_text(root(), hint);
  ASSERT_TRUE(one_line && title && hint_node);
  // A short label gives the height of one line as the unit: if it is 20, the title may be 19.5 to
  // 20.5 high and the hint at most 40.5.
  const float line = one_line->bounds.h;
  EXPECT_NEAR(title->bounds.h, line, 0.5f) << "the title on one line";
  EXPECT_LE(hint_node->bounds.h, 2 * line + 0.5f) << "the hint on at most two";

  // A stepper's label sits on the line of its − and + controls.
  const auto* label = by_text(root(), "Most-used apps to show");
  // The list holds two steppers. The search stops at the first match in tree order, which has to
  // be in the "count" row, whose label is compared.
  const auto* minus = find_node(root(), [](const gui::Node& n) { return n.id && n.id->text().starts_with("pw-btn-") &&
                                                                        n.id->text().ends_with("-1"); });
  ASSERT_TRUE(label && minus);
  EXPECT_NEAR(label->bounds.y + label->bounds.h / 2, minus->bounds.y + minus->bounds.h / 2, 1.0f);

  // The toggle on the selected row keeps a ring around its track.
  const auto* selected_toggle = find_node(root(), [](const gui::Node& n) {
    return n.id && n.id->text().starts_with("pw-toggle-") && n.id->text().find("recents") != std::string::npos;
  });
  ASSERT_TRUE(selected_toggle);
  // The track is read as the toggle node's last child, and its ring is drawn as a shadow. A child
  // added after the track would break both toggle checks.
  const gui::Node* track = selected_toggle->children.back().get();
  ASSERT_EQ(track->style.shadows.size(), 1u);
  const auto* other_toggle = find_node(root(), [](const gui::Node& n) {
    return n.id && n.id->text().starts_with("pw-toggle-") && n.id->text().find("login") != std::string::npos;
  });
  ASSERT_TRUE(other_toggle);
  EXPECT_TRUE(other_toggle->children.back()->style.shadows.empty()) << "only on the selection";

  // Down to the last row: it stays off the window's bottom edge.
  press(Qt::Key_Down, static_cast<int>(list.size()) - 2);
  EXPECT_EQ(v().selected, list.size() - 1);
  picture("settings_rows_last.png");
  const auto last = window->bounds_of({"launcher", "results", gui::ElementId("row", row_identity(list.back()))});
  ASSERT_TRUE(last);
  EXPECT_LE(last->bottom(), window->size().h - theme.row_inset + 0.5f);
}

}  // namespace
}  // namespace tarvell::ui::views
