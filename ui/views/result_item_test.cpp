/*
 * Checks the result row's renderer in two ways: by reading the element tree it returns, and by
 * sampling pixels of frames drawn in an offscreen Qt window. RowTest lends the fixture's theme,
 * icon map and caches to each render, so a change a test makes to one of them shows in its later
 * renders. Helpers flatten the icon column and the chips into strings, which lets tables of cases
 * compare plain text. Tests of position or colour go through open() first, because bounds and the
 * frame come from a draw. The ring's arithmetic is tested with no fixture at all.
 */
#include "ui/views/result_item.h"

#include "ui/skin_test_support.h"
#include "ui/views/row_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace tarvell::ui {
namespace {

using namespace testing_support;
namespace w = domain::widget;
namespace fs = std::filesystem;

// No expectation here depends on the 0.5; it only completes the record.
std::shared_ptr<const domain::RankedResult> row_of(domain::RankedItem item) {
  return std::make_shared<const domain::RankedResult>(domain::RankedResult{std::move(item), 0.5f});
}
// Leaves the row's id unset and gives it no action, so its key falls back to the plugin name "p".
// That is why the showcase looks up ids such as "pw-btn-p-2".
domain::PluginRow plugin_row(domain::PluginWidget widget, std::optional<domain::Icon> icon = std::nullopt) {
  return domain::PluginRow{.plugin = "p", .widget = std::move(widget), .icon = icon};
}
// Only the path and the icon file matter to these tests, so the name is the same for each
// application.
domain::Application app(fs::path path, std::optional<fs::path> icon) {
  return domain::Application::create(std::move(path), "Editor", std::nullopt, std::move(icon), std::nullopt);
}

class RowTest : public ::testing::Test, public RowFixture {
 protected:
  // Fills in the fixture's theme where the case brought none. The theme is shared, not copied, so
  // a skin put into it between two renders is seen by the second.
  gui::Element render(result_item::Inputs in) {
    if (!in.theme) in.theme = theme;
    return result_item::render(in, icon_map, lent);
  }
  // Writes a 4 by 4 picture and loads it as an anchored skin. The file name is fixed, so a second
  // call in one test would overwrite the first picture on disk.
  std::shared_ptr<const SkinImage> skin(QRgb color) {
    write_png(tmp.path() / "skin.png", 4, 4, color);
    ImageSpec s;
    s.file = tmp.path() / "skin.png";
    s.anchored = true;
    return *skin::load(s);
  }
  TempDir tmp;
};

// What the icon column shows: "image <file>", "placeholder", "glyph <asset> <px>", "app icon" or "none".
std::string icon_column(gui::Node& row, const Theme& theme) {
  // With no icon column the body is the only child. This holds for rows without chips; a chip
  // would be counted as a second child.
  if (row.children.size() < 2) return "none";
  gui::Node& c = *row.children[0];
  if (c.kind == gui::NodeKind::Image) {
    // The file name alone is compared, as the directory is a temporary one.
    if (auto* p = std::get_if<gui::ImagePath>(&*c.image)) return "image " + p->path.filename().string();
    return std::get<gui::ImageBytes>(*c.image).bytes == std::get<gui::ImageBytes>(icons::app_icon()).bytes
               ? "app icon"
               : "other bytes";
  }
  // A plugin glyph sits inside a box of its own, so the Svg node is one level down and its width,
  // not the box's, is the glyph's size.
  if (!c.children.empty() && c.children[0]->kind == gui::NodeKind::Svg)
    return "glyph " + c.children[0]->svg_path + " " + std::to_string(int(c.children[0]->style.width.value));
  // Both the fill and the width must match, so a box that merely has some background ends up as
  // "unknown".
  if (c.style.background && std::get<gui::Rgba>(*c.style.background) == theme.icon_placeholder.to_rgba() &&
      c.style.width == gui::px(theme.icon_size))
    return "placeholder";
  return "unknown";
}

// The order under test: an application's own icon file if it exists, then the map's entry, then
// the placeholder. A plugin row without an icon gets no column at all, where an application or
// file gets the placeholder.
TEST_F(RowTest, IconColumnFallbacks) {
  write_png(tmp.path() / "own.png", 8, 8, qRgb(1, 2, 3));
  const fs::path app_path = tmp.path() / "Editor.app", file_path = tmp.path() / "notes.txt";
  // Neither from-map.png nor file-icon.png is ever written: a path from the map is shown without a
  // check that the file exists, unlike the application's own icon file.
  icon_map[app_path] = tmp.path() / "from-map.png";
  icon_map[file_path] = tmp.path() / "file-icon.png";
  // An entry that holds no file has to look the same as a missing entry.
  icon_map[tmp.path() / "pending.txt"] = std::nullopt;
  struct Case {
    const char* name;
    domain::RankedItem item;
    std::string shows;
  };
  const Case cases[] = {
      {"app icon file present", app(app_path, tmp.path() / "own.png"), "image own.png"},
      {"app icon file gone: the map's entry", app(app_path, tmp.path() / "gone.png"), "image from-map.png"},
      {"app icon file gone, nothing in the map", app(tmp.path() / "Other.app", tmp.path() / "gone.png"),
       "placeholder"},
      {"app without icon file, not yet in the map", app(tmp.path() / "New.app", std::nullopt), "placeholder"},
      {"file in the map", domain::IndexedFile::create(file_path), "image file-icon.png"},
      {"file whose map entry holds no file", domain::IndexedFile::create(tmp.path() / "pending.txt"), "placeholder"},
      {"plugin row without icon", plugin_row(w::Label{"x"}), "none"},
      {"plugin row with the product mark", plugin_row(w::Label{"x"}, *domain::Icon::from_name("tarvell")),
       "app icon"},
      {"plugin row with a glyph", plugin_row(w::Label{"x"}, *domain::Icon::from_name("clock")),
       "glyph icons/clock.svg 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gui::Element e = render({.row = row_of(c.item)});
    EXPECT_EQ(icon_column(e.node(), *theme), c.shows);
  }
}

TEST_F(RowTest, AFileRowShowsItsFolderAsAHint) {
  // A bare file name has no folder, and its hint is empty. The node is still expected, as the
  // count of two texts below applies to each case.
  const std::pair<const char*, const char*> cases[] = {
      {"/report.pdf", "/"}, {"report.pdf", ""}, {"/home/u/docs/report.pdf", "/home/u/docs"}};
  for (const auto& [path, hint] : cases) {
    SCOPED_TRACE(path);
    for (bool selected : {false, true}) {
      gui::Element e = render({.row = row_of(domain::IndexedFile::create(path)), .selected = selected});
      gui::Node& texts = *e.node().children[1];
      ASSERT_EQ(texts.children.size(), 2u);
      gui::Node& h = *texts.children[1];
      EXPECT_EQ(h.text, hint);
      EXPECT_EQ(h.style.text.size, gui::px(theme->font.small_size));
      // The selected row's hint multiplies the alpha of the selection text instead of replacing
      // it: an alpha of 0.5 would give 0.36.
      HslaColor want =
          selected ? theme->selection_text.with_alpha(theme->selection_text.a * 0.72f) : theme->muted;
      EXPECT_EQ(h.style.text.color, want.to_rgba());
    }
  }
}

// Texts and glyphs of the chips after the body, in order.
std::vector<std::string> chips(gui::Node& row) {
  std::vector<std::string> out;
  // Skips the icon column at 0 and the body at 1, so the row passed in needs an icon and must have
  // no skin, which would shift the indices.
  for (std::size_t i = 2; i < row.children.size(); ++i) {
    std::string d;
    walk(row.children[i].get(), [&](gui::Node& n) {
      if (n.kind == gui::NodeKind::Svg) d += "<" + n.svg_path + ">";
      if (n.kind == gui::NodeKind::Text) d += n.text;
      if (n.kind == gui::NodeKind::Canvas) d += "(ring)";
    });
    // A chip that draws nothing would still add an empty string. An expected empty list therefore
    // means that no chip node exists, not that one is invisible.
    out.push_back(d);
  }
  return out;
}

// Covers which chips appear and in which order: pin or recent, actions, then the shortcut.
TEST_F(RowTest, ChipRules) {
  using result_item::PinState;
  // The icon is there so that the chips start at index 2, where chips() begins to read.
  auto body = plugin_row(w::Label{"x"}, *domain::Icon::from_name("key"));
  auto conv = body;
  // This row differs from body in its id alone, so its missing actions chip rests on the id and
  // not on the plugin's name.
  conv.id = "agent:conversation";
  // The cases refer to these altered copies by reference, so both are declared before the table;
  // the fixture's theme stays as it was.
  Theme pinned = *theme;
  pinned.pin_label = "Pinned";
  Theme bare = *theme;
  bare.actions_label = "";
  struct Case {
    const char* name;
    domain::PluginRow row;
    PinState pin;
    bool actions;
    std::optional<std::string> shortcut;
    const Theme& t;
    std::vector<std::string> chips;
  };
  const Case cases[] = {
      {"pinned with the defaults: no chip", body, PinState::Pinned, false, {}, *theme, {}},
      {"pinned with a label", body, PinState::Pinned, false, {}, pinned, {"Pinned"}},
      {"recent: the clock glyph alone", body, PinState::Recent, false, {}, *theme, {"<icons/clock.svg>"}},
      {"actions with the default label", body, PinState::None, true, {}, *theme, {"\u21e5"}},
      {"actions with neither icon nor label", body, PinState::None, true, {}, bare, {}},
      {"the conversation row never has an actions chip", conv, PinState::None, true, {}, *theme, {}},
      {"shortcut chip last", body, PinState::Recent, true, "2", *theme, {"<icons/clock.svg>", "\u21e5", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gui::Element e = render({.row = row_of(c.row),
                             .shortcut = c.shortcut,
                             .pin = c.pin,
                             .actions = c.actions,
                             .theme = std::make_shared<Theme>(c.t)});
    EXPECT_EQ(chips(e.node()), c.chips);
  }
  // A running task adds its ring behind the recent chip, even though neither an action nor a
  // shortcut is present.
  gui::Element e = render({.row = row_of(body), .pin = PinState::Recent, .task = result_item::RunningTask{0, 0.5f}});
  EXPECT_EQ(chips(e.node()), (std::vector<std::string>{"<icons/clock.svg>", "(ring)"}));
}

// The conversation row keeps its ordinary fill and text colour when selected and marks the
// selection with a left border instead. Capture removes that border and the rounded corners.
TEST_F(RowTest, TheConversationRow) {
  auto conv = domain::PluginRow{.plugin = "agent", .id = "agent:conversation", .widget = w::Label{"hi"}};
  for (bool captured : {false, true}) {
    SCOPED_TRACE(captured);
    gui::Element e = render({.row = row_of(conv), .selected = true, .conversation_captured = captured});
    const gui::Style& s = e.node().style;
    // Both paddings are twice those of an ordinary row.
    EXPECT_EQ(s.padding.left, gui::px(2 * theme->row_pad_x));
    EXPECT_EQ(s.padding.top, gui::px(2 * theme->row_pad_y));
    EXPECT_EQ(std::get<gui::Rgba>(*s.background), theme->row_background.to_rgba());
    EXPECT_FALSE(s.hover_background);
    EXPECT_EQ(s.text.color, theme->text.to_rgba());
    EXPECT_EQ(s.radii, gui::Corners<float>::all(captured ? 0.f : theme->row_radius));
    // The edges run top, right, bottom, left, so only the left one has a width.
    EXPECT_EQ(s.border_widths, (gui::Edges<float>{0, 0, 0, captured ? 0.f : 2.f}));
    if (!captured) {
      EXPECT_EQ(s.border_color, theme->accent.to_rgba());
    }
  }
  // Even with a selection skin the conversation row shows none.
  theme->skins[Surface::Selection] = skin(qRgb(0, 255, 0));
  gui::Element e = render({.row = row_of(conv), .selected = true});
  EXPECT_TRUE(e.node().style.background);
  // A skin would come first, as an absolutely placed child. This row has no icon, so its first
  // child must be the body.
  EXPECT_NE(e.node().children[0]->style.position, gui::Position::Absolute);
}

TEST_F(RowTest, FillsHoverAndSkins) {
  auto item = domain::IndexedFile::create("/a/b.txt");
  gui::Element plain = render({.row = row_of(item)});
  EXPECT_EQ(std::get<gui::Rgba>(*plain.node().style.background), theme->row_background.to_rgba());
  EXPECT_EQ(plain.node().style.hover_background, gui::Fill(theme->row_hover.to_rgba()));
  EXPECT_EQ(plain.node().style.text.color, theme->text.to_rgba());
  gui::Element sel = render({.row = row_of(item), .selected = true});
  // The selection may be a gradient, so it is compared as a whole fill and not as one colour.
  EXPECT_EQ(sel.node().style.background, theme->selection.to_gui());
  // A hover fill here would cover the selection while the pointer is over the row.
  EXPECT_FALSE(sel.node().style.hover_background);
  EXPECT_EQ(sel.node().style.text.color, theme->selection_text.to_rgba());

  // A skinned selection draws under the content and replaces the fill.
  theme->skins[Surface::Selection] = skin(qRgb(0, 255, 0));
  // The skin's bounds exist only after layout, hence a real window here in place of a bare render.
  open([&] { return render({.row = row_of(item), .selected = true}); }, {300, 80});
  gui::Node& row = *window->root_node()->children[0];
  EXPECT_FALSE(row.style.background);
  ASSERT_EQ(row.children.size(), 3u);  // skin, icon, texts
  EXPECT_EQ(row.children[0]->style.position, gui::Position::Absolute);
  EXPECT_EQ(row.children[0]->bounds, row.bounds);
  // Two pixels below the top edge, halfway across, lies above the icon and the text, so the skin's
  // own green is read.
  EXPECT_EQ(px(row.bounds.x + row.bounds.w / 2, row.bounds.y + 2), QColor(0, 255, 0));
}

// Box 12 and stroke 2 put the centre at (6, 6) and the radius at 5, the middle of the stroke, so
// the ring's outer edge just touches the box.
TEST(RingTest, Geometry) {
  const gui::Rect b{0, 0, 12, 12};
  auto half = result_item::ring_path(b, 2, 0, 0.5f);
  ASSERT_TRUE(half);
  ASSERT_EQ(half->points.size(), 25u);  // 24 segments
  EXPECT_NEAR(half->points.front().x, 6, 1e-4);
  EXPECT_NEAR(half->points.front().y, 1, 1e-4);  // the top: r = (12 - 2) / 2
  EXPECT_NEAR(half->points.back().x, 6, 1e-4);
  EXPECT_NEAR(half->points.back().y, 11, 1e-4);  // the bottom
  for (const auto& p : half->points) EXPECT_GE(p.x, 6 - 1e-4);  // clockwise: through the right half
  // Point 12 of 24 segments is a quarter turn in, the rightmost point: 6 + 5 = 11.
  EXPECT_NEAR(half->points[12].x, 11, 1e-4);
  EXPECT_EQ(half->width, 2);
  // A zero or negative sweep gives no path at all, where a tiny positive one below still gives a
  // segment.
  EXPECT_FALSE(result_item::ring_path(b, 2, 0, 0));
  EXPECT_FALSE(result_item::ring_path(b, 2, 0, -1));
  EXPECT_EQ(result_item::ring_path(b, 2, 0.3f, 0.001f)->points.size(), 2u);  // at least one segment
  // A full turn has 48 segments and so 49 points, the last falling on the first.
  EXPECT_EQ(result_item::ring_path(b, 2, 0, 1)->points.size(), 49u);

  struct Size {
    float progress, pad, stroke, inset;
  };
  // The strokes follow 0.14 of the size with a floor of 1: 4 gives 0.56, raised to 1, and 12 gives
  // 1.68. The insets centre the ring in the padding, (20 - 4) / 2 = 8, and stop at 0 when it is
  // wider than that: (20 - 30) / 2 would be -5.
  for (auto c : {Size{4, 20, 1, 8}, Size{12, 20, 1.68f, 4}, Size{30, 20, 4.2f, 0}}) {
    SCOPED_TRACE(c.progress);
    EXPECT_FLOAT_EQ(result_item::ring_stroke(c.progress), c.stroke);
    EXPECT_FLOAT_EQ(result_item::ring_right_inset(c.pad, c.progress), c.inset);
  }
  EXPECT_EQ(result_item::glyph_size(28), 18);
  // 40 * 18 / 28 is 25.7, which rounds to 26.
  EXPECT_EQ(result_item::glyph_size(40), 26);
}

// The ring belongs in the row's right padding, so its distance is measured from the row's own edge
// and not from the body.
TEST_F(RowTest, TheRingSitsInTheRightPadding) {
  auto row = plugin_row(w::Label{"Indexing"});
  open([&] { return render({.row = row_of(row), .task = result_item::RunningTask{0, 0.5f}}); }, {300, 60});
  gui::Node& r = *window->root_node()->children[0];
  gui::Node* canvas = find_node(&r, [](const gui::Node& n) { return n.kind == gui::NodeKind::Canvas; });
  ASSERT_TRUE(canvas);
  EXPECT_FLOAT_EQ(canvas->bounds.right(), r.bounds.right() - 4);  // (20 - 12) / 2
  EXPECT_FLOAT_EQ(canvas->bounds.w, theme->progress_size);
  EXPECT_NEAR(centre(canvas->bounds).y, centre(r.bounds).y, 0.5f);
}

// The whole set of row kinds, with real fonts and the embedded glyphs, as a
// user would see them.
class ShowcaseTest : public ::testing::Test, public RowFixture {
 public:
  ShowcaseTest() : RowFixture(true) {}
};

// Draws one row of each kind into a single picture, saves it for viewing, then samples the spots
// where a wrong fill, border or stroke would show.
TEST_F(ShowcaseTest, ResultRowsPng) {
  TempDir tmp;
  write_png(tmp.path() / "editor.png", 28, 28, qRgb(230, 120, 40));
  theme->selection = Gradient{90, *theme::parse_hex("#e0306acc"), *theme::parse_hex("#3060e0cc")};
  auto glyph = [](const char* n) { return *domain::Icon::from_name(n); };
  using namespace domain::canvas;
  std::vector<domain::CanvasCmd> cmds = {Rect{0, 0, 100, 50, "#1e2a3a", "#4a6a8a"},
                                         Line{5, 40, 30, 15, "#7fd1ff", 2},
                                         Line{30, 15, 55, 30, "#7fd1ff", 2},
                                         Line{55, 30, 80, 8, "#7fd1ff", 2},
                                         Text{6, 2, "load", 11, "#cfe3ff"},
                                         Circle{90, 45, 16, "#ffb020cc", "#ffffff"}};
  // The checks below address rows by their index here, as does the lambda that sets selection,
  // focus and task. A new row belongs at the end, or those numbers have to move with it.
  std::vector<domain::RankedResult> rows = {
      {app(tmp.path() / "Editor.app", tmp.path() / "editor.png"), 1},
      {domain::IndexedFile::create("/home/ada/Documents/Reports/quarterly-report.pdf"), 1},
      {plugin_row(w::Row{{w::Label{.text = "Timer 04:59", .bold = true}, w::Button{"Start", "start"},
                          w::Button{"Reset", "reset"}, w::Toggle{"Sound", "sound", true}}},
                  glyph("clock")),
       1},
      {plugin_row(w::Row{{w::Table{{"City", "Temp"}, {{"Oslo", "-3°"}, {"Lima", "19°"}}}, w::Canvas{100, 50, cmds},
                          w::Image{png(40, 40, QColor(40, 180, 90))}}},
                  glyph("globe-alt")),
       1},
      {plugin_row(w::Markdown{"## Notes\n\n- first point\n- second point\n\n"
                              "Press `cmd+k` or read [the guide](https://example.com/guide).\n\n"
                              "```\nlet answer = 42;\n```\n"},
                  glyph("information-circle")),
       1},
      {plugin_row(w::Label{"Indexing files\u2026"}, glyph("arrow-path")), 1},
      {domain::PluginRow{.plugin = "agent",
                         .id = "agent:conversation",
                         .widget = w::Markdown{"The **answer** is in the second report."}},
       1},
  };
  auto inputs = [&](std::size_t i) {
    result_item::Inputs in{.row = std::make_shared<const domain::RankedResult>(rows[i]), .theme = theme};
    in.selected = i == 1 || i == 6;
    // Buttons and toggles count from 1 in tree order: Start is 1, Reset 2, Sound 3. The focus is
    // thus on Reset.
    if (i == 2) in.widget_focus = 2;
    if (i == 5) in.task = result_item::RunningTask{0, 0.5f};
    return in;
  };
  // The builder runs again on each draw and reads rows and theme by reference, so both must
  // outlive the last draw.
  open(
      [&] {
        // The background is forced opaque so that the sampled colours do not depend on what lies
        // behind the list.
        auto list = gui::div().flex_col().gap(4).p(theme->row_inset).size_full()
                        .bg(gui::Fill(theme->background.with_alpha(1).to_rgba()))
                        .text_color(theme->text.to_rgba()).text_size(theme->font.size);
        // The id on each wrapper is what the row lookup below searches for, and flex_none keeps
        // the rows at their natural height.
        for (std::size_t i = 0; i < rows.size(); ++i)
          list.child(gui::div().id(gui::ElementId("row", i)).flex_none().child(result_item::render(inputs(i), icon_map, lent)));
        return list;
      },
      {720, 720});
  // Path images load off the UI thread: wait for the icon, then draw again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The draw inside open() asked for the icon. The loop ends when it is no longer loading, loaded
  // or failed, or after 30 seconds, so a stuck load cannot hang the test.
  while (std::chrono::steady_clock::now() < deadline &&
         h.app.images().get(gui::ImagePath{tmp.path() / "editor.png"}).state == gui::ImageCache::State::Loading) {
    h.app.run_until_idle();
    std::this_thread::yield();
  }
  draw();
  // The picture goes to the working directory, not the temporary one, so it is still there after
  // the test.
  ASSERT_TRUE(frame.save(QString::fromStdString((fs::current_path() / "result_rows.png").string())));

  gui::Node* root = window->root_node();
  // The id belongs to the wrapper; the row itself is its only child.
  auto row = [&](std::size_t i) { return by_id(root, gui::ElementId("row", i))->children[0].get(); };

  // The selection gradient: its "from" colour at the left, "to" at the right.
  gui::Rect sel = row(1)->bounds;
  QColor left = px(sel.x + 4, sel.y + 4), right = px(sel.right() - 4, sel.y + 4);
  // At full strength red leads blue by 224 - 106 = 118 on the left, and blue leads red by 224 - 48
  // = 176 on the right. The alpha of cc keeps four fifths, about 94 and 141, which leaves room
  // above the margin of 60.
  EXPECT_GT(left.red(), left.blue() + 60);
  EXPECT_GT(right.blue(), right.red() + 60);

  // The focused button's border in accent; the other in button_border.
  gui::Rect focused = by_id(row(2), "pw-btn-p-2")->bounds, other = by_id(row(2), "pw-btn-p-1")->bounds;
  // Half a pixel down from the top is inside the border, which is one pixel wide.
  QColor rim_focused = px(focused.x + focused.w / 2, focused.y + 0.5f);
  EXPECT_GT(rim_focused.blue(), 150);
  EXPECT_LT(rim_focused.red(), 60);
  // The face is sampled in the button's left padding, clear of the label.
  QColor rim = px(other.x + other.w / 2, other.y + 0.5f), face = px(other.x + 4, centre(other).y);
  EXPECT_FALSE(near(rim, qcolor(theme->accent.to_rgba()), 60));
  EXPECT_GT(rim.red(), face.red());  // button_border: a light hairline on the dark face

  // The knob of the toggle that is on.
  gui::Node* toggle = by_id(row(2), "pw-toggle-p-3");
  // The toggle's children are its label and its track, and the track's only child is the knob.
  gui::Rect knob = toggle->children[1]->children[0]->bounds;
  // The knob's colour may be translucent, so the expected value is composited over accent, the
  // track's colour when on.
  EXPECT_TRUE(near(px(centre(knob).x, centre(knob).y),
                   over(theme->toggle_knob_on.to_rgba(), qcolor(theme->accent.to_rgba())), 6));

  // The code block's surface background.
  gui::Node* code = by_text(row(4), "let answer = 42;\n")->parent;
  QColor code_bg = px(code->bounds.x + 3, code->bounds.y + 2);
  // Taken at the same height as the code sample but at the row's left edge, outside the block, so
  // the two differ only by the block's own surface.
  QColor row_bg = px(row(4)->bounds.x + 2, code->bounds.y + 2);
  EXPECT_GT(code_bg.red(), row_bg.red() + 8);

  // The link's underline in accent: a long run of accent pixels on one line.
  gui::Node* para = find_node(row(4), [](const gui::Node& n) { return !n.link_ranges.empty(); });
  ASSERT_TRUE(para);
  // Counts the longest unbroken horizontal run of accent pixels in the paragraph. The link's
  // letters may be in accent too, but their strokes are short; a run over 40 needs the underline.
  int best = 0;
  for (int y = int(para->bounds.y); y < int(para->bounds.bottom()); ++y) {
    int run = 0;
    for (int x = int(para->bounds.x); x < int(para->bounds.right()); ++x) {
      run = near(px(x, y), qcolor(theme->accent.to_rgba()), 30) ? run + 1 : 0;
      best = std::max(best, run);
    }
  }
  EXPECT_GT(best, 40);

  // The ring at sweep 0.5: the arc on its right half, the track on its left.
  gui::Node* ring = find_node(row(5), [](const gui::Node& n) { return n.kind == gui::NodeKind::Canvas; });
  gui::Rect rb = ring->bounds;
  // The radius to the middle of the stroke, as in ring_path, so both samples land on the line and
  // not on its edge.
  float stroke = result_item::ring_stroke(theme->progress_size), rad = (rb.w - stroke) / 2;
  // Half a turn clockwise from the top passes three o'clock and ends at the bottom, so nine
  // o'clock shows the track alone.
  QColor arc = px(centre(rb).x + rad, centre(rb).y), track = px(centre(rb).x - rad, centre(rb).y);
  EXPECT_GT(arc.blue(), 180);
  EXPECT_LT(arc.red(), 80);
  EXPECT_LT(track.blue(), 120);
  EXPECT_GT(track.red(), 20);  // the faint light track, not empty

  // The canvas circle reaches outside its box.
  gui::Node* cv = find_node(row(3), [](const gui::Node& n) { return n.kind == gui::NodeKind::Canvas; });
  // The sample is canvas point (101, 51), 11 and 6 away from the circle's centre (90, 45). That is
  // about 12.5, within the radius of 16, yet outside the 100 by 50 box.
  QColor outside = px(cv->bounds.x + 100 + 1, cv->bounds.y + 50 + 1);
  EXPECT_GT(outside.red(), 150);
  EXPECT_GT(outside.green(), 100);

  // The selected conversation row's 2 px accent border on the left.
  gui::Rect conv = row(6)->bounds;
  // Two samples, one in each of the border's two pixel columns, at mid-height where rounded
  // corners do not reach.
  EXPECT_TRUE(near(px(conv.x + 0.5f, centre(conv).y), qcolor(theme->accent.to_rgba()), 6));
  EXPECT_TRUE(near(px(conv.x + 1.5f, centre(conv).y), qcolor(theme->accent.to_rgba()), 6));
}

}  // namespace
}  // namespace tarvell::ui
