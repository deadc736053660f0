// The launcher window's tree and its rows in a real offscreen window: the
// accessibility tree only while it is active, row identity and sections,
// hints and chips, wheel scrolling and clicks, the repaint driver, the
// sideways slide, the toast strip, the action menu overlay, the query row's
// trailing item, and skins in place of borders.
#include "ui/a11y/widget_text.h"
#include "ui/views/launcher_test_support.h"

#include "base/log.h"
#include "base/text.h"
#include "gui/accessibility.h"
#include "ui/icons.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QColor>
#include <QImage>
#include <QMouseEvent>

#include <cmath>
#include <limits>
#include <numbers>

namespace tarvell::ui::views {
namespace {

using namespace testing_support;
// A fraction that compares unequal to everything, itself included, so a plain range clamp can let
// it through. ArcTable uses it to pin that such a task draws an empty arc.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// --- Tree helpers

const gui::Node* find_id(const gui::Node& n, const std::string& id) {
  // The search runs depth first, parent before children, and the first match wins. It compares the
  // id's own text and not its path, so an indexed id has to be passed as
  // gui::ElementId("menu-item", 3).text(). The pointer leads into the tree that was searched and
  // is good only as long as that tree lives.
  if (n.id && n.id->text() == id) return &n;
  for (const auto& c : n.children)
    if (const auto* f = find_id(*c, id)) return f;
  return nullptr;
}
// Texts come out in tree order, a node before its children. The tests compare whole vectors, so
// this order is what lets them check that a label stands before its chip or that the newest toast
// is on top.
void collect_texts(const gui::Node& n, std::vector<std::string>& out) {
  if (n.kind == gui::NodeKind::Text) out.push_back(n.text);
  for (const auto& c : n.children) collect_texts(*c, out);
}
std::vector<std::string> texts(const gui::Node& n) {
  std::vector<std::string> out;
  collect_texts(n, out);
  return out;
}
// Matches a whole text node, not a part of one: "1" is not found in "Ctrl+1".
bool has(const std::vector<std::string>& v, const std::string& s) { return std::ranges::find(v, s) != v.end(); }
bool any_a11y(const gui::Node& n) {
  if (n.a11y) return true;
  return std::ranges::any_of(n.children, [](const auto& c) { return any_a11y(*c); });
}

// Carries no score; callers wrap the row in a RankedResult to give it one. With ranked false it is
// an answer row, which has its own section and does not react to clicks.
domain::PluginRow widget_row(const std::string& plugin, const std::string& id, domain::PluginWidget w,
                             bool ranked = true) {
  domain::PluginRow p;
  p.plugin = plugin;
  p.id = id;
  p.ranked = ranked;
  p.widget = std::move(w);
  return p;
}

// --- Pure parts

TEST(LauncherA11yText, WidgetTextsAndRowLabels) {
  namespace w = domain::widget;
  // Each entry stands for one rule of widget_text: padded text is trimmed, blank labels and blank
  // table cells are dropped, pictures and canvases add nothing, a table gives its headers and then
  // its cells row by row, and markdown is passed on as source.
  domain::PluginWidget tree = w::Column{{
      w::Label{.text = "  Hi \n"},
      w::Button{.label = "Go"},
      w::Row{{w::Toggle{.label = "On"}, w::Image{}, w::Icon{}, w::Canvas{}}},
      w::Table{.headers = {"a", "b"}, .rows = {{"1", " "}, {"3", "4"}}},
      w::Markdown{.source = "**m**"},
      w::Label{.text = " \t "},
  }};
  std::vector<std::string> got;
  a11y::widget_text(tree, got);
  EXPECT_EQ(got, (std::vector<std::string>{"Hi", "Go", "On", "a", "b", "1", "3", "4", "**m**"}));

  struct Case {
    const char* what;
    RankedResult row;
    std::string want;
  };
  // Applications and files name their kind after a comma, and a file adds its folder if the path
  // has one. A plugin row has no such suffix: its widget texts are joined with ", " in the order
  // checked above.
  const std::vector<Case> cases = {
      {"application", app_row("Mail", 0), "Mail, application"},
      {"file in a folder", file_row("/home/me/notes.txt", 0), "notes.txt, file in /home/me"},
      {"file without a folder", file_row("notes.txt", 0), "notes.txt, file"},
      {"plugin texts joined", {widget_row("calc", "x", tree), 0}, "Hi, Go, On, a, b, 1, 3, 4, **m**"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(a11y::row_label(c.row), c.want);
  }

  // 300 bytes of two-byte characters, shifted by one so byte 240 falls inside one.
  std::string long_text = "x";
  while (long_text.size() < 300) long_text += "é";
  // The "x" is byte 0 and the two-byte characters fill bytes 1-2, 3-4 and so on up to 239-240. A
  // cut after 240 bytes would keep the first half of the last of these, so the cut has to step
  // back to 239.
  const std::string label = a11y::row_label({widget_row("p", "long", w::Label{.text = long_text}), 0});
  ASSERT_TRUE(label.ends_with("…"));
  // The ellipsis takes three bytes in UTF-8, so its length is measured and not assumed to be one.
  // What remains is the kept text, and the limit applies to that alone.
  const std::string body = label.substr(0, label.size() - std::string("…").size());
  EXPECT_LE(body.size(), 240u);
  EXPECT_GE(body.size(), 239u);
  EXPECT_TRUE(text::is_valid_utf8(body));
  EXPECT_EQ(a11y::cut_label(std::string(240, 'a')), std::string(240, 'a')) << "240 bytes are kept whole";
}

// Identity must leave out what a merge changes and keep what tells rows apart. Scores do not count
// and a path is compared in normal form, so /a//b/ equals /a/b. The plugin name, the id and the
// kind of item do count. Element ids are built from it, so a change here also affects hover and
// clicks.
TEST(LauncherRowIdentity, StableAcrossMergesAndDistinct) {
  EXPECT_EQ(row_identity(app_row("Mail", 0.1f)), row_identity(app_row("Mail", 0.9f)));
  EXPECT_EQ(row_identity(file_row("/a//b/", 0)), row_identity(file_row("/a/b", 0.5f)));
  EXPECT_EQ(row_identity(plugin_action_row("p", "go")), row_identity(plugin_action_row("p", "go")));
  EXPECT_NE(row_identity(plugin_action_row("p", "go")), row_identity(plugin_action_row("p", "stop")));
  EXPECT_NE(row_identity(plugin_action_row("p", "go")), row_identity(plugin_action_row("q", "go")));
  EXPECT_NE(row_identity(plugin_row("p", "a", 0)), row_identity(plugin_row("p", "b", 0)));
  EXPECT_NE(row_identity(app_row("x", 0)), row_identity(file_row("/Applications/x.app", 0)));
}

TEST(LauncherRowTask, ArcTable) {
  struct Case {
    std::optional<float> fraction;
    float start, sweep;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Start and sweep are in turns, and 0.3 is the phase passed in below. An unknown fraction gives
  // a quarter turn that starts at the phase; a known one starts at 0 and sweeps its own size, so
  // 1.7 is held to 1 and -1 to 0. Infinity is not treated as "more than full": like NaN it gives
  // 0.
  const std::vector<Case> cases = {{std::nullopt, 0.3f, 0.25f}, {0.5f, 0, 0.5f}, {1.7f, 0, 1},
                                   {-1.f, 0, 0},                {kNaN, 0, 0},   {inf, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fraction ? std::to_string(*c.fraction) : "unknown");
    const auto arc = task_arc(ActiveTask{"sync", c.fraction}, 0.3f);
    EXPECT_FLOAT_EQ(arc.start, c.start);
    EXPECT_FLOAT_EQ(arc.sweep, c.sweep);
  }
  // 1.7 draws the whole ring, NaN nothing at all.
  const gui::Rect box{0, 0, 12, 12};
  // A sweep of 1 must close the ring, so the first and last points of the path meet. A sweep of 0
  // gives no path at all, which the last check relies on.
  auto full = result_item::ring_path(box, 2, 0, task_arc({"", 1.7f}, 0).sweep);
  ASSERT_TRUE(full);
  EXPECT_NEAR(full->points.front().x, full->points.back().x, 1e-3);
  EXPECT_NEAR(full->points.front().y, full->points.back().y, 1e-3);
  EXPECT_FALSE(result_item::ring_path(box, 2, 0, task_arc({"", kNaN}, 0).sweep));
}

// --- The tree in a real window

class LauncherRenderTest : public LauncherWindowTest {
 protected:
  // Text is faked by default, since most tests here compare nodes, ids and bounds. The picture
  // tests pass false to get real glyphs.
  explicit LauncherRenderTest(bool fake_text = true) : LauncherWindowTest(fake_text) {}
  // Puts rows straight into the view without a query. Each call makes new records even for equal
  // rows, as a fresh merge would, and sets the selection back to row 0, so a test that needs
  // another row selected must do that afterwards.
  void show(std::vector<RankedResult> list) {
    with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
      lv.rows.clear();
      for (auto& r : list) lv.rows.push_back(std::make_shared<const RankedResult>(std::move(r)));
      lv.selected = 0;
      cx.notify();
    });
    frame();
  }
  // Edits the view, marks it dirty and draws a frame, in that order. A test that wants a stale
  // tree, or an edit the window has not yet noticed, calls with_view without notify instead. Node
  // references taken before a change should be fetched again after it.
  template <class F>
  void change(F f) {
    with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
      f(lv);
      cx.notify();
    });
    frame();
  }
  // Copies the view's current theme, edits the copy and swaps it in, so successive calls add up.
  // The fixture's own theme member stays as it was; expectations that read theme.border or
  // theme.menu_radius still mean the values from before.
  void retheme(const std::function<void(Theme&)>& f) {
    change([&](LauncherView& lv) {
      Theme t = *lv.theme;
      f(t);
      lv.theme = std::make_shared<const Theme>(t);
    });
  }
  const gui::Node& root() { return *window->root_node(); }
  // A missing id fails the test but does not stop it: the caller gets an empty static node, so
  // reading its style or texts stays valid and the later checks still run.
  const gui::Node& node(const std::string& id) {
    const auto* n = find_id(root(), id);
    EXPECT_TRUE(n) << id;
    static const gui::Node none;
    return n ? *n : none;
  }
  // The list's children as render_rows builds them.
  std::vector<gui::Element> rows_now() {
    // Calls render_rows directly and returns newly built elements, not those of the last frame.
    // They suit checks on structure, text and style; for positions use bounds_of on the window,
    // which knows the laid out frame.
    std::vector<gui::Element> out;
    with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) { out = lv.render_rows(*window, cx); });
    return out;
  }
  // The row must have been laid out by an earlier frame. If it was not, the test is marked failed
  // and the point is 0,0, the window's corner.
  gui::Point centre_of(const gui::ElementId& row) {
    auto b = window->bounds_of({"launcher", "results", row});
    EXPECT_TRUE(b);
    return b ? gui::Point{b->x + b->w / 2, b->y + b->h / 2} : gui::Point{};
  }
  // The score is not part of the identity, so a row made with any score finds its element:
  // app_row("Maps", 0) names the same row as app_row("Maps", 0.4f).
  gui::ElementId row_id(const RankedResult& r) { return gui::ElementId("row", row_identity(r)); }
  // Sends what a real pointer would: a move to the spot, then press and release at the same place.
  // The queue is drained before returning, so the view can be read at once.
  void click(gui::Point at) {
    window->dispatch_mouse_move({at});
    window->dispatch_mouse_down({.button = gui::MouseButton::Left, .pos = at});
    window->dispatch_mouse_up({.button = gui::MouseButton::Left, .pos = at});
    h.app.run_until_idle();
  }
};

TEST_F(LauncherRenderTest, AccessibilityOnlyWhileActiveWithRolesLabelsAndTheActiveDescendant) {
  open();
  show({plugin_row("calc", "answer", 0.1f, false), app_row("Mail", 0.5f), file_row("/home/me/notes.txt", 0.4f)});
  EXPECT_FALSE(any_a11y(root())) << "no role or label while the tree is inactive";
  EXPECT_TRUE(window->a11y_snapshot().empty());

  window->set_a11y_active(true);
  frame();
  auto snap = window->a11y_snapshot();
  // Reads snap by reference. When snap is assigned again after the menu opens, the same lambda
  // searches the new snapshot.
  auto of_role = [&](gui::A11yRole role) {
    std::vector<gui::A11yProps> out;
    for (const auto& n : snap)
      if (n.props.role == role) out.push_back(n.props);
    return out;
  };
  auto combo = of_role(gui::A11yRole::ComboBox);
  ASSERT_EQ(combo.size(), 1u);
  EXPECT_EQ(combo[0].label, "tarvell search");
  EXPECT_EQ(combo[0].value, "");
  EXPECT_EQ(combo[0].expanded, true);
  EXPECT_TRUE(combo[0].editable);
  auto list = of_role(gui::A11yRole::ListBox);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, "Results");
  auto options = of_role(gui::A11yRole::Option);
  ASSERT_EQ(options.size(), 3u);
  const std::vector<std::string> labels = {"calc", "Mail, application", "notes.txt, file in /home/me"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(options[i].label, labels[i]);
    // Positions count from 1 and the set size is the whole list, across the border between answer
    // and ranked rows: the answer is 1 of 3, Mail 2 of 3, the file 3 of 3.
    EXPECT_EQ(options[i].pos_in_set, i + 1);
    EXPECT_EQ(options[i].set_size, 3u);
    EXPECT_EQ(options[i].selected, i == 0);
    EXPECT_EQ(options[i].active_descendant, i == 0);
  }

  // With the menu open its selected item is the active descendant, no row.
  change([](LauncherView& lv) {
    lv.selected = 1;
    // The menu's selected index is 1, so "Reveal" is the one to be announced, while the list
    // selection moves to Mail. The two are separate states.
    lv.menu = MenuState{{{"Open", {MenuInvoke::Open{"/x"}}}, {"Reveal", {MenuInvoke::Reveal{"/x"}}}}, 1};
  });
  snap = window->a11y_snapshot();
  auto menus = of_role(gui::A11yRole::Menu);
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0].label, "Actions");
  auto items = of_role(gui::A11yRole::MenuItem);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].label, "Open");
  EXPECT_EQ(items[0].selected, false);
  EXPECT_EQ(items[1].selected, true);
  EXPECT_TRUE(items[1].active_descendant);
  for (const auto& o : of_role(gui::A11yRole::Option)) EXPECT_FALSE(o.active_descendant);
  // The row under the menu is still selected, though it is no longer the active descendant. Two
  // active descendants at once would leave a screen reader without a single current item.
  EXPECT_EQ(of_role(gui::A11yRole::Option)[1].selected, true);

  window->set_a11y_active(false);
  frame();
  EXPECT_FALSE(any_a11y(root()));
}

TEST_F(LauncherRenderTest, AHoveredRowKeepsItsHoverAcrossAMerge) {
  open();
  show({app_row("Mail", 0.5f), app_row("Maps", 0.4f)});
  const auto maps = row_id(app_row("Maps", 0));
  window->dispatch_mouse_move({centre_of(maps)});
  frame();
  // Hover is tracked by the global id, made from the path of element ids. It can outlive the swap
  // of rows below only because the last part comes from the row's identity and not from its index,
  // score or record.
  const auto gid = gui::global_id_of({"launcher", "results", maps});
  ASSERT_TRUE(window->is_hovered(gid));
  // A new merge: fresh row records, other scores, a row added below.
  show({app_row("Mail", 0.9f), app_row("Maps", 0.8f), app_row("Music", 0.1f)});
  EXPECT_TRUE(window->is_hovered(gid));
}

// The pointer leaving the window, or the window going away under it, ends
// the hover: the row loses its hover fill and keeps none across a summon.
TEST_F(LauncherRenderTest, LeavingOrHidingClearsTheHover) {
  open();
  show({app_row("Mail", 0.5f), app_row("Maps", 0.4f)});
  const auto maps = row_id(app_row("Maps", 0));
  const auto gid = gui::global_id_of({"launcher", "results", maps});
  struct Case {
    const char* what;
    std::function<void()> end;
  };
  // Two ways for the hover to end without a move to another row. In the second the same rows come
  // back at the same place, so a remembered hover or pointer position would light the row up again
  // although the pointer has not been seen since.
  const std::vector<Case> cases = {
      {"the pointer leaves", [&] {
         QEvent leave(QEvent::Leave);
         send(leave);
       }},
      {"the launcher is dismissed and summoned again over the same rows", [&] {
         with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) { lv.dismiss(cx); });
         h.app.run_until_idle();
         window->show();
         show({app_row("Mail", 0.5f), app_row("Maps", 0.4f)});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QPointF at(centre_of(maps).x, centre_of(maps).y);
    // The move goes in as a Qt event, the same way as the leave event, and is sent anew for each
    // case because the case before has ended the hover.
    QMouseEvent move(QEvent::MouseMove, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    send(move);
    const QImage hovered = frame();
    ASSERT_TRUE(window->is_hovered(gid));
    const auto b = *window->bounds_of({"launcher", "results", maps});
    // A point 80% across and 2 px below the row's top edge, meant to show the fill and not the
    // label. The bounds are read before the case ends the hover, and both pictures are probed at
    // the same pixel.
    const QPoint probe(static_cast<int>(b.x + b.w * 0.8f), static_cast<int>(b.y + 2));
    c.end();
    const QImage after = frame();
    EXPECT_FALSE(window->is_hovered(gid));
    // The position must be forgotten along with the hover; a frame that still had it could find
    // the row under it again.
    EXPECT_FALSE(window->mouse_position());
    EXPECT_NE(hovered.pixel(probe), after.pixel(probe)) << "the hover fill is gone";
  }
}

// A keystroke's query and the frame after it leave their trace spans, with
// the fields that say how much each covered.
TEST_F(LauncherRenderTest, TraceSpansOfAQueryAndAFrame) {
  open();
  // Capturing starts after open(), so the spans of opening the window do not count towards the
  // ones looked for.
  log::Capture cap;
  type('m');
  settle();
  with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    // The batch carries the view's current generation, so it counts as an answer to the query just
    // typed. Its two applications are where the row count of 2 expected from render.rows comes
    // from.
    lv.store_delivery(lv.generation, {domain::ResultBatch{"other", {app_row("Mail", 0.5f), app_row("Maps", 0.4f)}}},
                      cx);
  });
  frame();
  struct Case {
    const char* span;
    const char* field;
    std::string last_value;
  };
  // A null field asks for the span alone, and an empty last value asks that the field be there
  // with any content. Only the row count is compared, and on the newest span, since earlier frames
  // may have drawn a different number of rows.
  const std::vector<Case> cases = {
      {"kickoff", nullptr, ""},
      {"remerge", "sources", ""},
      {"render", nullptr, ""},
      {"render.rows", "n", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.span);
    const auto found = cap.find(c.span);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back().level, log::Level::Trace);
    EXPECT_EQ(found.back().target, "tarvell_ui::launcher");
    if (!c.field) continue;
    const auto* f = found.back().field(c.field);
    ASSERT_TRUE(f);
    if (!c.last_value.empty()) {
      EXPECT_EQ(f->value, c.last_value);
    }
  }
}

TEST_F(LauncherRenderTest, SectionHeadersAndConversationRow) {
  open();
  // What stands above a row: None is a bare row, Spacer an empty header, Title a header with the
  // "PLUGINS" text, and Rule a header with a line on top.
  enum Kind { None, Spacer, Title, Rule };
  auto kinds = [&]() {
    std::vector<Kind> out;
    for (auto& el : rows_now()) {
      gui::Node& n = el.node();
      // A bare row carries its own id. A row with a header is wrapped in an element without one,
      // whose two children are the header and then the row; this is how the two are told apart.
      if (n.id) {
        out.push_back(None);
        continue;
      }
      EXPECT_EQ(n.children.size(), 2u);
      const gui::Node& header = *n.children[0];
      if (has(texts(header), "PLUGINS")) {
        out.push_back(Title);
      } else if (header.style.border_widths.top == 1) {
        EXPECT_EQ(header.style.border_color, theme.border.to_rgba());
        out.push_back(Rule);
      } else {
        out.push_back(Spacer);
      }
    }
    return out;
  };
  const std::vector<RankedResult> mixed = {plugin_row("calc", "a1", 0.1f, false), plugin_row("calc", "a2", 0.1f, false),
                                           app_row("Mail", 0.5f), file_row("/f", 0.4f)};
  show(mixed);
  // The first row gets a spacer, the second answer row nothing, and the line marks the step from
  // answers to ranked rows. The file needs no header as it stays in the section Mail began.
  EXPECT_EQ(kinds(), (std::vector<Kind>{Spacer, None, Rule, None}));
  show({app_row("Mail", 0.5f), file_row("/f", 0.4f)});
  EXPECT_EQ(kinds(), (std::vector<Kind>{Spacer, None}));

  retheme([](Theme& t) { t.section_titles = true; });
  show(mixed);
  EXPECT_EQ(kinds(), (std::vector<Kind>{Title, None, Rule, None}));
  show({app_row("Mail", 0.5f), plugin_row("calc", "late", 0.1f, false)});
  // The title follows the start of the plugin section wherever that falls: here the answer row
  // comes after a ranked one and still gets it.
  EXPECT_EQ(kinds(), (std::vector<Kind>{Spacer, Title}));
  show({app_row("Mail", 0.5f), file_row("/f", 0.4f)});
  EXPECT_EQ(kinds(), (std::vector<Kind>{Spacer, None})) << "no title over ranked rows";

  // The captured conversation row: no header, no side margins.
  retheme([](Theme& t) { t.section_titles = false; });
  const RankedResult conv = plugin_row("agent", std::string(result_item::kConversationId), 0.5f, false);
  show({conv, app_row("Mail", 0.5f)});
  // Without a conversation in the view this id has no special effect, and the row gets the usual
  // header of a first row.
  EXPECT_EQ(kinds()[0], Spacer);
  change([](LauncherView& lv) { lv.conversation = "claude"; });
  auto els = rows_now();
  ASSERT_TRUE(els[0].node().id) << "no header over the captured conversation";
  EXPECT_EQ(els[0].node().style.margin.left, gui::px(0));
  EXPECT_EQ(els[0].node().style.margin.right, gui::px(0));
  // The row after the conversation still has a header, so its own margins are on the second child
  // of the wrapper. They keep the theme's inset, which shows that the zero margins belong to the
  // conversation row alone.
  EXPECT_EQ(els[1].node().children[1]->style.margin.left, gui::px(theme.row_inset));
}

TEST_F(LauncherRenderTest, RowHintsPinStateAndTheActionsFlag) {
  // Distinct words, so that a chip or flag can be found among a row's texts without being taken
  // for its name.
  theme.pin_label = "PIN";
  theme.recent_label = "RECENT";
  theme.actions_label = "ACT";
  open();
  const std::vector<std::string> names = {"Alpha", "Bravo", "Charlie", "Delta", "Echo",
                                          "Foxtrot", "Golf", "Hotel", "India", "Juliett"};
  std::vector<RankedResult> apps;
  for (const auto& n : names) apps.push_back(app_row(n, 0.5f));
  show(apps);
  auto hint_of = [&](gui::Element& el) -> std::string {
    // A hint is taken to be a text of at most two characters that starts with a digit, which no
    // name in this test does. The cast is needed because std::isdigit is undefined for negative
    // char values.
    for (const auto& s : texts(el.node()))
      if (s.size() <= 2 && std::isdigit(static_cast<unsigned char>(s[0]))) return s;
    return "";
  };
  auto hints = [&] {
    std::vector<std::string> out;
    for (auto& el : rows_now()) out.push_back(hint_of(el));
    return out;
  };
  EXPECT_EQ(hints(), std::vector<std::string>(10, "")) << "hints only while shown";
  change([](LauncherView& lv) { lv.row_hints_shown = true; });
  // There are nine digits to give out, so the tenth row has no hint even while hints are shown.
  EXPECT_EQ(hints(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", ""}));
  retheme([](Theme& t) { t.row_hint = RowHint::None; });
  EXPECT_EQ(hints(), std::vector<std::string>(10, ""));

  // A pin is a pair of plugin and query. Of the rows below only the one whose query is "pinned"
  // matches it.
  plugins->pinned.insert({"notes", "pinned"});
  auto with_query = [](std::string id, std::optional<std::string> q, bool action) {
    RankedResult r = action ? plugin_action_row("notes", id) : plugin_row("notes", id, 0.5f);
    auto& p = std::get<domain::PluginRow>(r.item);
    // Each row gets its own id, so the seven rows have different identities even though six rules
    // are tried on similar content.
    p.id = id;
    p.query = std::move(q);
    return r;
  };
  struct Case {
    const char* what;
    RankedResult row;
    bool pin, recent, actions;
  };
  const std::vector<Case> cases = {
      {"a plugin row with an action always has the flag", with_query("act", std::nullopt, true), false, false, true},
      {"unpinned query: recent chip and the flag", with_query("r", "recent", false), false, true, true},
      {"pinned query: pin chip, no flag", with_query("p", "pinned", false), true, false, false},
      {"empty query: neither chip, no flag", with_query("e", "", false), false, false, false},
      {"no query, nothing typed: no flag", with_query("n", std::nullopt, false), false, false, false},
      {"application: never", app_row("Mail", 0.5f), false, false, false},
      {"file: always", file_row("/f", 0.5f), false, false, true},
  };
  std::vector<RankedResult> list;
  for (const auto& c : cases) list.push_back(c.row);
  show(list);
  auto els = rows_now();
  // The sizes must match before rows and cases are paired by index; an extra or missing row would
  // shift every later case and could read past the end.
  ASSERT_EQ(els.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto t = texts(els[i].node());
    EXPECT_EQ(has(t, "PIN"), cases[i].pin);
    EXPECT_EQ(has(t, "RECENT"), cases[i].recent);
    EXPECT_EQ(has(t, "ACT"), cases[i].actions);
  }
}

TEST_F(LauncherRenderTest, WheelScrollsByLinesClampedAtBothEnds) {
  open();
  std::vector<RankedResult> many;
  for (int i = 0; i < 30; ++i) many.push_back(plugin_row("p", "r" + std::to_string(i), 0.5f));
  show(many);
  frame();
  // max_offset is a positive length, while the offset runs the other way: 0 at the top and -max at
  // the bottom.
  const float max = v().scroll.max_offset().h;
  const float line = window->line_height();
  // The list must be able to scroll by more than three lines. In a shorter one the first step
  // would already stop at the end and the check would not measure lines.
  ASSERT_GT(max, 3 * line);
  // The point is taken once. The rows move away beneath it, but it stays inside the list, so all
  // later wheel events still reach it.
  const gui::Point at = centre_of(row_id(many[0]));
  auto wheel = [&](std::variant<gui::ScrollLines, gui::ScrollPixels> d) {
    window->dispatch_scroll_wheel({at, d});
    frame();
    return v().scroll.offset().y;
  };
  // Each step starts from the offset the last one left. Three lines down, then no change for a
  // sideways delta, a huge pixel delta that stops at -max, 20 px back up to -max + 20, and a huge
  // line delta that stops at 0.
  EXPECT_FLOAT_EQ(wheel(gui::ScrollLines{0, -3}), -3 * line);
  EXPECT_FLOAT_EQ(wheel(gui::ScrollLines{5, 0}), -3 * line) << "the horizontal delta is ignored";
  EXPECT_FLOAT_EQ(wheel(gui::ScrollPixels{0, -1e6f}), -max);
  EXPECT_FLOAT_EQ(wheel(gui::ScrollPixels{0, 20}), -max + 20);
  EXPECT_FLOAT_EQ(wheel(gui::ScrollLines{0, 1e6f}), 0);
}

TEST_F(LauncherRenderTest, ClicksSelectAndActivateRankedRowsOnly) {
  open();
  const RankedResult answer = plugin_row("calc", "answer", 0.1f, false);
  const RankedResult maps = app_row("Maps", 0.3f);
  show({answer, app_row("Mail", 0.5f), maps});
  click(centre_of(row_id(answer)));
  // Row 0 was selected by show() already, so this value would be the same had the click worked.
  // The flag checked next is what shows that it did nothing.
  EXPECT_EQ(v().selected, 0u);
  EXPECT_FALSE(v().selection_moved) << "an answer row has no click of its own";
  click(centre_of(row_id(maps)));
  EXPECT_EQ(v().selected, 2u);
  EXPECT_TRUE(v().selection_moved);

  // The rows change before the next render: the click finds nothing.
  log::Capture logs;
  // The centre has to be taken while Mail is still listed and laid out.
  const gui::Point mail = centre_of(row_id(app_row("Mail", 0)));
  // No notify here: the view's list changes but the window keeps the old tree, so the press lands
  // on an element whose row is gone. Mail must not be replaced by whatever row took its place, so
  // the selection stays as set.
  with_view([&](LauncherView& lv, gui::Cx<LauncherView>&) {
    lv.rows = {std::make_shared<const RankedResult>(maps)};
    lv.selected = 0;
  });
  window->dispatch_mouse_down({.button = gui::MouseButton::Left, .pos = mail});
  window->dispatch_mouse_up({.button = gui::MouseButton::Left, .pos = mail});
  h.app.run_until_idle();
  EXPECT_TRUE(logs.contains("clicked item no longer listed; ignoring click"));
  EXPECT_EQ(v().selected, 0u);
}

TEST_F(LauncherRenderTest, RepaintDriverRunsWhileATaskSpinsAndTheWindowIsActive) {
  open();
  activate(true);
  settle();
  change([](LauncherView& lv) {
    // A task without a fraction is what makes the indicator spin. It belongs to the plugin of a
    // listed row.
    lv.rows = {std::make_shared<const RankedResult>(plugin_row("notes", "n", 0.5f))};
    lv.tasks["notes"] = ActiveTask{"sync", std::nullopt};
  });
  ASSERT_TRUE(v().repaint_running);
  ASSERT_TRUE(v().spin_epoch);
  const gui::Instant epoch = *v().spin_epoch;
  // Counts the renders that come from the passing of time alone. The count is taken before the
  // clock moves, so the render made by an earlier change() is left out.
  auto renders_after = [&](gui::Duration d) {
    const auto before = window->render_count();
    h.clock->advance(d);
    frame();
    return window->render_count() - before;
  };
  // The period is 33 ms: nothing after 32, one render when the next millisecond completes it, and
  // then one for each further 33.
  EXPECT_EQ(renders_after(32ms), 0u);
  EXPECT_EQ(renders_after(1ms), 1u) << "33 ms after the start";
  EXPECT_EQ(renders_after(33ms), 1u);
  EXPECT_EQ(v().spin_epoch, epoch) << "the phase runs on across frames";

  // Set without notify, so no render tells the driver. It has to see the flag itself when its
  // timer next fires, and then stop without asking for a frame.
  with_view([](LauncherView& lv, gui::Cx<LauncherView>&) { lv.window_active = false; });
  EXPECT_EQ(renders_after(33ms), 0u);
  EXPECT_FALSE(v().repaint_running);
  EXPECT_EQ(renders_after(99ms), 0u);

  change([](LauncherView& lv) { lv.window_active = true; });
  EXPECT_TRUE(v().repaint_running) << "render restarts it";
  EXPECT_EQ(renders_after(33ms), 1u);
  // A task with a known fraction draws a still arc. The render drops the spin epoch at once, while
  // the driver stays marked as running until its next tick finds nothing to turn.
  change([](LauncherView& lv) { lv.tasks["notes"].fraction = 0.5f; });
  EXPECT_FALSE(v().spin_epoch);
  EXPECT_EQ(renders_after(33ms), 0u);
  EXPECT_FALSE(v().repaint_running);
}

TEST_F(LauncherRenderTest, NavigationSlidesTheListFiftySixPixels) {
  open();
  show({app_row("Mail", 0.5f)});
  const float x0 = window->bounds_of({"launcher", "results"})->x;
  auto x_now = [&] { return window->bounds_of({"launcher", "results"})->x; };
  // The frames an active window asks for while the spring moves.
  auto settle_spring = [&] {
    // The limit of 200 frames, 3.2 s of test time, ends the loop if the spring does not come to
    // rest, so the test fails on the position below and does not hang.
    for (int i = 0; i < 200 && window->animating(); ++i) {
      h.clock->advance(16ms);
      window->request_repaint();
      frame();
    }
  };
  const float w0 = window->bounds_of({"launcher", "results"})->w;
  change([](LauncherView& lv) { lv.nav_depth = 1; });
  // The clock has not moved since the change, so this is the first position of the slide. Going
  // deeper starts 56 px to the right and going back starts 56 px to the left; both end where the
  // list was.
  EXPECT_FLOAT_EQ(x_now(), x0 + 56);
  EXPECT_FLOAT_EQ(window->bounds_of({"launcher", "results"})->w, w0) << "the width stays";
  settle_spring();
  EXPECT_NEAR(x_now(), x0, 0.5);
  change([](LauncherView& lv) { lv.nav_depth = 0; });
  EXPECT_FLOAT_EQ(x_now(), x0 - 56);
  settle_spring();
  EXPECT_NEAR(x_now(), x0, 0.5);
}

TEST_F(LauncherRenderTest, ToastStripShowsTheLastThreeNewestFirstUntilFiveSeconds) {
  open();
  // The age is taken off the current time, so a negative age gives a toast that starts in the
  // future.
  auto toast = [&](std::string source, domain::AlertKind kind, gui::Duration age) {
    return AlertToast{domain::PluginAlert{std::move(source), std::move(kind)}, h.clock->now() - age};
  };
  change([&](LauncherView& lv) {
    lv.toasts = {toast("a", domain::alert::Info{"first"}, 1s), toast("calc", domain::alert::Error{"boom"}, 1s),
                 toast("net", domain::alert::Http{"example.com"}, 2s), toast("b", domain::alert::Info{"fourth"}, 0s)};
  });
  // The list is stored oldest first. The strip takes the last three and turns them round, so
  // "first" is cut off. An info shows its text alone, while errors and network alerts name their
  // source.
  EXPECT_EQ(texts(node("toasts")), (std::vector<std::string>{"fourth", "⌁  net → example.com", "⚠  calc: boom"}));
  const auto& lines = node("toasts").children;
  EXPECT_EQ(lines[2]->style.text.color, theme.toast_error.to_rgba());
  EXPECT_EQ(lines[0]->style.text.color, theme.toast_http.to_rgba());

  h.clock->advance(3s);  // "net" is 5.0 s old now
  // Moving the clock does not draw by itself; the empty change is there for the new frame.
  change([](LauncherView&) {});
  // A toast is gone once it is 5 s old, the limit included. The old ones are dropped before the
  // last three are picked, so "first", now 4 s old, moves into the place "net" left.
  EXPECT_EQ(texts(node("toasts")), (std::vector<std::string>{"fourth", "⚠  calc: boom", "first"}));
  h.clock->advance(2s);
  // By now "fourth" is 5 s old and the others 6 s, so they have expired. The new toast has an age
  // of -10 s, which must count as young.
  change([&](LauncherView& lv) { lv.toasts.push_back(toast("c", domain::alert::Info{"ahead"}, -10s)); });
  EXPECT_EQ(texts(node("toasts")), (std::vector<std::string>{"ahead"})) << "a toast from the future stays";
}

TEST_F(LauncherRenderTest, ActionMenuOverlayChipsCornersAndShadow) {
  open();
  MenuState m;
  // The labels end in letters, "Itemb" to "Itemk", so a digit among an item's texts can only be
  // its chip.
  for (int i = 1; i <= 10; ++i) m.items.push_back({"Item" + std::string(1, char('a' + i)), {MenuInvoke::Open{"/x"}}});
  change([&](LauncherView& lv) { lv.menu = m; });
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto t = texts(node(gui::ElementId("menu-item", i).text()));
    EXPECT_EQ(t.front(), m.items[i].label);
    EXPECT_EQ(t.size() == 2 ? t[1] : "", i < 9 ? std::to_string(i + 1) : "");
  }
  EXPECT_EQ(node("action-menu").style.shadows.size(), 1u);
  // The overlay must block the pointer, or a click beside the menu would reach the rows beneath
  // it.
  EXPECT_TRUE(node("menu-overlay").style.occlude);
  EXPECT_EQ(node("menu-overlay").style.background, gui::Fill(theme.scrim.to_rgba()));

  // Items use a radius one pixel smaller than the menu's, so that a filled item follows the inside
  // of the rounded edge and does not stick out at the corners.
  const float r = theme.menu_radius - 1;
  const auto& first = node(gui::ElementId("menu-item", 0).text()).style;
  // The order is the two top corners, then the two bottom ones. The first item rounds only the top
  // pair, the last one only the bottom pair, so neighbouring items meet without gaps.
  EXPECT_EQ(first.radii, (gui::Corners<float>{r, r, 0, 0}));
  EXPECT_EQ(first.background, theme.menu_selection.to_gui());
  EXPECT_EQ(node(gui::ElementId("menu-item", 9).text()).style.radii, (gui::Corners<float>{0, 0, r, r}));
  EXPECT_FALSE(node(gui::ElementId("menu-item", 5).text()).style.background);

  change([](LauncherView& lv) { lv.menu->items.resize(1); });
  // A single item is first and last at once and so rounds all four corners.
  EXPECT_EQ(node(gui::ElementId("menu-item", 0).text()).style.radii, gui::Corners<float>::all(r));
  retheme([](Theme& t) {
    t.menu_radius = 0.5f;
    t.menu_shadow.color.a = 0;
  });
  // A menu radius of 0.5 less 1 would be -0.5; it is held at 0.
  EXPECT_EQ(node(gui::ElementId("menu-item", 0).text()).style.radii, gui::Corners<float>::all(0));
  // A fully transparent shadow is left out altogether and not drawn unseen.
  EXPECT_TRUE(node("action-menu").style.shadows.empty());

  // A click on the scrim does nothing; a click on an item runs it, which closes the menu.
  const auto item = window->bounds_of({"launcher", "menu-overlay", "action-menu", gui::ElementId("menu-item", 0)});
  ASSERT_TRUE(item);
  click({2, 2});
  EXPECT_TRUE(v().menu) << "the scrim keeps the menu open";
  click({item->x + 4, item->y + 4});
  EXPECT_FALSE(v().menu) << "the item ran";
}

TEST_F(LauncherRenderTest, TrailingItemPrecedenceAndTheConversationChip) {
  open();
  show({plugin_row("notes", "n", 0.5f)});
  // Asks the view for the trailing item directly, so the cases need neither notify nor a frame. No
  // item at all comes back as an empty list.
  auto trailing = [&]() -> std::vector<std::string> {
    std::optional<gui::Element> el;
    with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) { el = lv.render_input_trailing(*window, cx); });
    return el ? texts(el->node()) : std::vector<std::string>{};
  };
  struct Case {
    const char* what;
    bool capture;
    std::vector<std::string> chord;
    bool task, menu;
    std::vector<std::string> want;
  };
  // The order of rank is the capture prompt, then the chord typed so far, then a running task, and
  // last the badge of the selected row. Each case also sets what it should outrank, as in the
  // chord case, where a task is running too.
  const std::vector<Case> cases = {
      {"only the badge of the selected row", false, {}, false, false, {"Actions  ⇥"}},
      {"a task", false, {}, true, false, {"notes · sync…"}},
      {"a chord over a task", false, {"ctrl-k", "ctrl-t"}, true, false, {"Ctrl+K Ctrl+T …"}},
      {"the capture prompt over all", true, {"ctrl-k"}, true, false, {"press a shortcut · esc to cancel"}},
      {"an open menu keeps the chord", false, {"ctrl-k"}, false, true, {"Ctrl+K …"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case resets all the state that can claim the place, so nothing from the case before can
    // win in its stead.
    with_view([&](LauncherView& lv, gui::Cx<LauncherView>&) {
      lv.pending_capture.reset();
      if (c.capture) lv.pending_capture = std::pair{std::string("notes"), std::string("cb")};
      lv.chord_prefix = c.chord;
      lv.tasks.clear();
      if (c.task) lv.tasks["notes"] = ActiveTask{"sync", std::nullopt};
      lv.menu.reset();
      if (c.menu) lv.menu = MenuState{{{"Open", {MenuInvoke::Open{"/x"}}}}, 0};
    });
    EXPECT_EQ(trailing(), c.want);
  }

  // The spinner turns only while the window is active.
  change([](LauncherView& lv) {
    lv.pending_capture.reset();
    lv.chord_prefix.clear();
    lv.menu.reset();
    lv.tasks["notes"] = ActiveTask{"sync", std::nullopt};
    lv.window_active = true;
  });
  // The repeat is the endless turning animation. An inactive window keeps the icon but drops the
  // repeat, so it does not go on asking for frames in the background.
  EXPECT_TRUE(node("task-spinner").repeat);
  EXPECT_EQ(node("task-spinner").svg_path, "icons/arrow-path.svg");
  change([](LauncherView& lv) { lv.window_active = false; });
  EXPECT_FALSE(node("task-spinner").repeat);

  // A captured conversation with a pending capture: chip, field, prompt.
  change([](LauncherView& lv) {
    lv.conversation = "claude";
    lv.pending_capture = std::pair{std::string("notes"), std::string("cb")};
  });
  // The conversation chip comes first and the trailing item last, with the search field between
  // them. The row may hold more than three children, so the test looks at the ends and not at
  // fixed places.
  const auto& q = node("query").children;
  ASSERT_GE(q.size(), 3u);
  EXPECT_EQ(texts(*q.front()), std::vector<std::string>{"claude"});
  EXPECT_EQ(texts(*q.back()), std::vector<std::string>{"press a shortcut · esc to cancel"});
}

TEST_F(LauncherRenderTest, SkinsReplaceTheHairlineAndTheQueryRowBorder) {
  open();
  EXPECT_EQ(node("launcher").style.border_widths, gui::Edges<float>::all(1));
  // The sides run top, right, bottom, left: the query row has a line at its bottom only.
  EXPECT_EQ(node("query").style.border_widths, (gui::Edges<float>{0, 0, 1, 0}));
  // Four by four pixels of four bytes each. What the picture looks like does not matter here; that
  // a skin is set does.
  std::vector<std::uint8_t> px(4 * 4 * 4, 0x80);
  auto skin = std::make_shared<SkinImage>(SkinImage{gui::RenderImage::from_bgra(4, 4, px), std::nullopt, 4, 4});
  retheme([&](Theme& t) { t.skins[Surface::Window] = skin; });
  EXPECT_EQ(node("launcher").style.border_widths, gui::Edges<float>{});
  // Skins act on their own surface only. The window's skin removes the outer hairline and leaves
  // the query row's line, which goes when the input surface gets a skin as well.
  EXPECT_EQ(node("query").style.border_widths, (gui::Edges<float>{0, 0, 1, 0}));
  retheme([&](Theme& t) { t.skins[Surface::Input] = skin; });
  EXPECT_EQ(node("query").style.border_widths, gui::Edges<float>{});
}

// What a screen reader reads: the tree through Qt's accessibility.
TEST_F(LauncherRenderTest, QtAccessibilityReadsTheFieldTheRowsAndTheSelection) {
  open();
  show({app_row("Mail", 0.5f), file_row("/home/me/notes.txt", 0.4f)});
  QAccessibleInterface* win = QAccessible::queryAccessibleInterface(qw());
  ASSERT_TRUE(win);
  EXPECT_EQ(win->role(), QAccessible::Window);
  // Asking for the child count must not build elements while accessibility is off, so the counter
  // is read before and after. This keeps the cost away from users without a screen reader.
  const std::size_t built = gui::accessible_elements_built();
  EXPECT_EQ(win->childCount(), 0) << "nothing while accessibility is inactive";
  EXPECT_EQ(gui::accessible_elements_built(), built);
  EXPECT_FALSE(window->a11y_active());

  QAccessible::setActive(true);
  // Qt's flag is global to the process. The guard turns it off even when an ASSERT leaves the test
  // early, so it does not leak into the tests that follow.
  struct Off {
    ~Off() { QAccessible::setActive(false); }
  } off;
  EXPECT_TRUE(window->a11y_active()) << "the window follows Qt's flag";
  // Besides moving the selection this draws a frame, and that frame is the first to put roles and
  // labels on the nodes.
  change([](LauncherView& lv) { lv.selected = 1; });
  ASSERT_EQ(win->childCount(), 1);
  QAccessibleInterface* combo = win->child(0);
  ASSERT_TRUE(combo);
  EXPECT_EQ(combo->role(), QAccessible::ComboBox);
  EXPECT_EQ(combo->text(QAccessible::Name), "tarvell search");
  EXPECT_TRUE(combo->state().editable);
  EXPECT_TRUE(combo->state().expanded);
  // The field may have other children, so the list is looked up by its role and not by position.
  QAccessibleInterface* list = nullptr;
  for (int i = 0; i < combo->childCount(); ++i)
    if (combo->child(i)->role() == QAccessible::List) list = combo->child(i);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->text(QAccessible::Name), "Results");
  EXPECT_EQ(list->parent(), combo);
  ASSERT_EQ(list->childCount(), 2);
  EXPECT_EQ(list->child(0)->role(), QAccessible::ListItem);
  EXPECT_EQ(list->child(0)->text(QAccessible::Name), "Mail, application");
  EXPECT_FALSE(list->child(0)->state().selected);
  EXPECT_EQ(list->child(1)->text(QAccessible::Name), "notes.txt, file in /home/me");
  EXPECT_TRUE(list->child(1)->state().selected);
  ASSERT_TRUE(win->focusChild());
  // Focus is reported on the row and not on the field, as the field points to its active
  // descendant. Comparing pointers also shows that asking twice gives the same interface object.
  EXPECT_EQ(win->focusChild(), list->child(1)) << "the selected row is the active descendant";
  EXPECT_FALSE(list->child(1)->rect().isEmpty());

  // Done by hand before the guard does it, because the last checks need accessibility to be off.
  // The frame after it lets the window rebuild its tree without the properties.
  QAccessible::setActive(false);
  frame();
  EXPECT_FALSE(window->a11y_active());
  EXPECT_EQ(win->childCount(), 0);
}

// --- The window as a user sees it

gui::Rgba over(gui::Rgba fg, gui::Rgba bg) {
  // Places one straight-alpha colour over another. The channels are weighted by alpha, added, and
  // divided by the resulting alpha: white at 0.5 over opaque black gives 0.5 grey at alpha 1. If
  // both are fully transparent the sum is 0, and the early return avoids dividing by it.
  const float a = fg.a + bg.a * (1 - fg.a);
  if (a <= 0) return {0, 0, 0, 0};
  auto mix = [&](float f, float b) { return (f * fg.a + b * bg.a * (1 - fg.a)) / a; };
  return {mix(fg.r, bg.r), mix(fg.g, bg.g), mix(fg.b, bg.b), a};
}
// Within a few steps of 255 per channel (the image is premultiplied).
::testing::AssertionResult near(QRgb px, gui::Rgba want, int tol = 6) {
  const int c[4] = {qRed(px), qGreen(px), qBlue(px), qAlpha(px)};
  const int w[4] = {int(std::lround(want.r * 255)), int(std::lround(want.g * 255)), int(std::lround(want.b * 255)),
                    int(std::lround(want.a * 255))};
  // Alpha is compared like the colours, so a right colour with the wrong opacity fails too.
  for (int i = 0; i < 4; ++i) {
    if (std::abs(c[i] - w[i]) > tol)
      return ::testing::AssertionFailure() << "pixel " << c[0] << "," << c[1] << "," << c[2] << "," << c[3]
                                           << " want " << w[0] << "," << w[1] << "," << w[2] << "," << w[3];
  }
  return ::testing::AssertionSuccess();
}

class LauncherPictureTest : public LauncherRenderTest {
 protected:
  // Real text and the real icons are needed because these tests draw pictures. Both are set up
  // before a test calls open().
  LauncherPictureTest() : LauncherRenderTest(false) { h.app.set_assets(std::make_shared<icons::Assets>()); }
};

TEST_F(LauncherPictureTest, LauncherWindowPng) {
  open();
  type('w');
  type('e');
  settle();
  auto widget = [](std::string plugin, std::string id, std::string text, bool ranked) {
    // All these rows get the same score of 0.5. The list goes into the view as it stands, so the
    // order is that of the list below and not one worked out from scores.
    return RankedResult{widget_row(plugin, id, domain::widget::Label{.text = text}, ranked), 0.5f};
  };
  const RankedResult report = file_row("/home/ada/Documents/weekly-report.pdf", 0.6f);
  const RankedResult weather = app_row("Weather", 0.7f);
  change([&](LauncherView& lv) {
    std::vector<RankedResult> list = {widget("calc", "sum", "2 × 21 = 42", false),
                                      widget("weather", "oslo", "Oslo  −3°  light snow", false),
                                      weather, report, widget("notes", "weekly", "Weekly notes", true)};
    lv.rows.clear();
    for (auto& r : list) lv.rows.push_back(std::make_shared<const RankedResult>(std::move(r)));
    // Index 3 is the report, the second of the ranked rows.
    lv.selected = 3;
    lv.tasks["notes"] = ActiveTask{"syncing", std::nullopt};
    const gui::Instant now = h.clock->now();
    lv.toasts = {AlertToast{{"net", domain::alert::Http{"api.example.com"}}, now},
                 AlertToast{{"index", domain::alert::Info{"Index updated: 1,204 files"}}, now},
                 AlertToast{{"calc", domain::alert::Error{"division by zero"}}, now}};
  });
  // At this rate a full turn takes 1.1 s. The step is also far below the 5 s after which the
  // toasts would go.
  h.clock->advance(275ms);  // a quarter of the way round
  change([](LauncherView&) {});
  // ARGB32 keeps colours apart from alpha, as the results of over() do, so the two can be compared
  // channel by channel.
  const QImage img = window->draw_image().convertToFormat(QImage::Format_ARGB32);
  // Saved before the pixel checks, so the picture is there to look at when one of them fails.
  ASSERT_TRUE(img.save(QString::fromStdString((std::filesystem::current_path() / "launcher_window.png").string())));
  ASSERT_EQ(img.width(), 720);
  ASSERT_EQ(img.height(), 440);

  const gui::Rgba bg = theme.background.to_rgba();
  const gui::Rgba clear{0, 0, 0, 0};
  // The background over nothing. The theme's colours can be translucent, so all later expected
  // values are laid over this one and keep its alpha.
  const gui::Rgba sheet = over(bg, clear);
  auto px = [&](float x, float y) { return img.pixel(static_cast<int>(x), static_cast<int>(y)); };

  EXPECT_EQ(qAlpha(px(0, 0)), 0) << "the corner lies outside the rounded sheet";
  EXPECT_TRUE(near(px(0, 220), over(theme.border.to_rgba(), sheet))) << "the hairline";

  const auto query = *window->bounds_of({"launcher", "query"});
  // The border is the last pixel row inside the query row, hence the height less 1.
  EXPECT_TRUE(near(px(query.x + query.w / 2, query.y + query.h - 1), over(theme.border.to_rgba(), sheet)))
      << "the query row's bottom border";

  const auto selected = *window->bounds_of({"launcher", "results", row_id(report)});
  EXPECT_TRUE(near(px(selected.x + selected.w * 0.6f, selected.y + 3),
                   over(std::get<gui::Rgba>(theme.selection.to_gui()), sheet)))
      << "the selected row's fill";

  const auto first_ranked = *window->bounds_of({"launcher", "results", row_id(weather)});
  // Lines at fractional positions spread over two pixel rows: what one
  // column holds of a line's colour above its surroundings, in rows.
  auto line_rows = [&](float x, float y0, float y1, gui::Rgba line, gui::Rgba under) {
    auto premul = [](float c, float a) { return c * a; };
    // What a fully covered pixel adds to the ground in premultiplied red. Each row gives its share
    // of this, so a line split 0.3 and 0.7 over two rows still sums to 1. The line and the ground
    // must differ in red, because this is the divisor.
    const float full = premul(over(line, under).r, over(line, under).a) - premul(under.r, under.a);
    float sum = 0;
    for (int y = int(y0); y <= int(y1); ++y) {
      const QRgb p = px(x, y);
      sum += (premul(qRed(p) / 255.f, qAlpha(p) / 255.f) - premul(under.r, under.a)) / full;
    }
    return sum;
  };
  // Upwards from the row come the header's bottom padding and then the line, 1 px thick. The sum
  // below covers two pixel rows to either side, so a line at a fractional position is caught
  // whole.
  const float rule_y = first_ranked.y - theme.section_header_pad_bottom - 1;
  const float rule_x = first_ranked.x + first_ranked.w * 0.6f;
  EXPECT_NEAR(line_rows(rule_x, rule_y - 2, rule_y + 2, theme.border.to_rgba(), sheet), 1, 0.25)
      << "the rule above the first ranked row";

  const gui::Node& strip = node("toasts");
  const gui::Rect sb = strip.bounds;
  const gui::Rgba toast_bg = over(theme.toast_background.to_rgba(), sheet);
  // The strip's top edge lies between pixel rows: its brightest row holds at
  // least half of the border line, the strip below it none.
  float peak = 0;
  // Measured 40 px from the right end, away from the texts that start at the left. Each pass looks
  // at one row, since y is both the first and the last.
  for (float y = sb.y; y < sb.y + 2; ++y)
    peak = std::max(peak, line_rows(sb.x + sb.w - 40, y, y, theme.border.to_rgba(), toast_bg));
  EXPECT_GE(peak, 0.45f) << "the strip's top border";
  EXPECT_NEAR(line_rows(sb.x + sb.w - 40, sb.y + 4, sb.y + 12, theme.border.to_rgba(), toast_bg), 0, 0.2);
  EXPECT_TRUE(near(px(sb.x + sb.w - 40, sb.y + sb.h / 2), toast_bg)) << "the strip";

  // The newest toast, the error, is the top line; its glyphs are toast_error.
  auto glyph_pixels = [&](const gui::Rect& r, gui::Rgba colour) {
    int n = 0;
    for (int y = int(r.y); y < int(r.y + r.h); ++y)
      for (int x = int(r.x); x < int(r.x + r.w); ++x)
        if (near(img.pixel(x, y), colour, 20)) ++n;
    return n;
  };
  ASSERT_EQ(strip.children.size(), 3u);
  const gui::Rgba error = over(theme.toast_error.to_rgba(), toast_bg);
  EXPECT_GT(glyph_pixels(strip.children[0]->bounds, error), 10);
  // The second line is the info toast in another colour. No error pixel there shows that the error
  // is on top and that its colour stays on its own line.
  EXPECT_EQ(glyph_pixels(strip.children[1]->bounds, error), 0);

  // The spinner in the query row and the quarter ring on the notes row.
  EXPECT_TRUE(find_id(root(), "task-spinner"));
  EXPECT_EQ(texts(node("task-indicator")), std::vector<std::string>{"notes · syncing…"});
}

// What a user reads of the keys: the row hints and the action menu's chips
// name them as Linux keyboards do, and no macOS glyph shows anywhere.
TEST_F(LauncherPictureTest, KeysAreShownWithLinuxNames) {
  // Set before open(), so the view starts with it. In this mode a hint names the whole key,
  // "Ctrl+1", where the other mode shows the bare digit.
  theme.row_hint = RowHint::Keys;
  open();
  std::vector<RankedResult> apps;
  for (const char* n : {"Alpha", "Bravo", "Charlie"}) apps.push_back(app_row(n, 0.5f));
  show(apps);
  change([](LauncherView& lv) { lv.row_hints_shown = true; });
  auto all_texts = [&] { return texts(root()); };
  auto no_foreign_names = [&](const std::vector<std::string>& seen) {
    for (const auto& t : seen) {
      // The macOS signs for Command, Control, Option and Shift, and two spelled names. They are
      // searched for inside each text, because a key name may be part of a longer label.
      for (std::string_view foreign : {"\u2318", "\u2303", "\u2325", "\u21e7", "Meta", "cmd-"})
        EXPECT_EQ(t.find(foreign), std::string::npos) << t;
    }
  };
  auto shown = all_texts();
  for (const char* hint : {"Ctrl+1", "Ctrl+2", "Ctrl+3"}) EXPECT_TRUE(has(shown, hint)) << hint;
  no_foreign_names(shown);
  QImage img = window->draw_image().convertToFormat(QImage::Format_ARGB32);
  ASSERT_TRUE(img.save(QString::fromStdString((std::filesystem::current_path() / "launcher_key_names.png").string())));

  MenuState m;
  for (const char* label : {"Launch Alpha", "Copy Path", "Reveal"}) m.items.push_back({label, {MenuInvoke::Open{"/x"}}});
  change([&](LauncherView& lv) {
    // The row hints are switched off, so the digits looked for next come from the menu's chips.
    lv.row_hints_shown = false;
    lv.menu = m;
  });
  shown = all_texts();
  for (const char* chip : {"1", "2", "3"}) EXPECT_TRUE(has(shown, chip)) << chip;
  no_foreign_names(shown);
  img = window->draw_image().convertToFormat(QImage::Format_ARGB32);
  ASSERT_TRUE(img.save(QString::fromStdString((std::filesystem::current_path() / "launcher_menu_keys.png").string())));
}

}  // namespace
}  // namespace tarvell::ui::views
