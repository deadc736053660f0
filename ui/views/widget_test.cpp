/*
 * Builds small widget trees through the row fixture and checks the nodes they produce, the pixels
 * they paint and the callbacks they fire. Window tests hand open() a closure that makes the tree;
 * a later draw() runs it again, so captured flags can change what a frame contains. Clicks end up
 * in the fixture's buttons and toggles lists, and opened links in its host. The two motion tests
 * skip the window: they step the fixture's clock by hand and call the motion frame's begin and end
 * around each render, since state that nothing used in between is dropped.
 */
#include "ui/views/widget.h"

#include "ui/skin_test_support.h"
#include "ui/views/row_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

namespace tarvell::ui {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
namespace w = domain::widget;
using domain::PluginWidget;

// gtest constructs a new object for each test, so image entries, motion state and recorded clicks
// never carry over from one test to the next.
class WidgetTest : public ::testing::Test, public RowFixture {};

TEST_F(WidgetTest, InteractiveElementsAreNumberedDepthFirstAndOneIsFocused) {
  // Depth first, this numbers One as 1, Two as 2, the toggle inside the column as 3 and Three as
  // 4. Focus 3 must therefore land on the toggle, which shows that both kinds of element share one
  // counter.
  PluginWidget tree = w::Row{{w::Button{"One", "b1"}, w::Button{"Two", "b2"},
                              w::Column{{w::Toggle{"Sound", "t1", false}, w::Button{"Three", "b3"}}}}};
  open([&] { return widget(tree, 3); });
  gui::Node* root = window->root_node();
  const char* ids[] = {"pw-btn-k-1", "pw-btn-k-2", "pw-toggle-k-3", "pw-btn-k-4"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    gui::Node* n = by_id(root, id);
    ASSERT_TRUE(n);
    bool focused = std::string(id) == "pw-toggle-k-3";
    EXPECT_EQ(n->style.border_color == theme->accent.to_rgba(), focused);
    // Buttons have a 1 px border with or without focus, so for them focus changes only the colour;
    // the toggle gets its border here from being focused.
    EXPECT_EQ(n->style.border_widths.left, focused || std::string(id).starts_with("pw-btn") ? 1.f : 0.f);
  }
  EXPECT_EQ(by_id(root, "pw-btn-k-1")->style.border_color, theme->button_border.to_rgba());
  // The focus border is drawn: the toggle's left edge is accent.
  gui::Rect t = by_id(root, "pw-toggle-k-3")->bounds;
  // Half a pixel in from the left is the middle of the 1 px border, at half height so that the
  // corners play no part.
  QColor edge = px(t.x + 0.5f, t.y + t.h / 2);
  EXPECT_GT(edge.blue(), 150);
  EXPECT_LT(edge.red(), 40);
}

TEST_F(WidgetTest, LabelColours) {
  struct Case {
    const char* name;
    std::optional<std::string> color;
    bool muted, selected;
    HslaColor Theme::*expected;  // null: red
  };
  // The order of precedence: a colour that parses beats muted, one that does not parse is treated
  // as absent, and only a label with neither takes the row's text colour, which depends on
  // selection.
  const Case cases[] = {
      {"unaccepted colour, muted", "tomato", true, false, &Theme::muted},
      {"valid red while muted", "#f00", true, false, nullptr},
      {"neither, selected row", std::nullopt, false, true, &Theme::selection_text},
      {"neither", std::nullopt, false, false, &Theme::text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain::PluginRow pr{.plugin = "p", .widget = w::Label{.text = "L", .color = c.color, .muted = c.muted}};
    // Rendered as a whole result row rather than a bare widget, because the selected state is an
    // input of the row.
    result_item::Inputs in{.row = std::make_shared<const domain::RankedResult>(domain::RankedResult{pr, 1}),
                           .selected = c.selected, .theme = theme};
    open([&] { return result_item::render(in, icon_map, lent); });
    gui::Node* label = by_text(window->root_node(), "L");
    ASSERT_TRUE(label);
    gui::Rgba want = (c.expected ? theme.get()->*c.expected : *theme::parse_hex("#f00")).to_rgba();
    EXPECT_EQ(label->text_style.color, want);
  }
}

TEST_F(WidgetTest, AToggleThatIsOnHasItsKnobRightAndAClickTurnsItOff) {
  open([&] { return widget(w::Toggle{"Sound", "sound-cb", true}); });
  gui::Node* t = by_id(window->root_node(), "pw-toggle-k-1");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->children.size(), 2u);
  // The toggle's first child comes before the track, and the knob is the track's only inspected
  // child; a change to that nesting breaks these indexes.
  gui::Node& track = *t->children[1];
  gui::Node& knob = *track.children[0];
  EXPECT_FLOAT_EQ(knob.bounds.right(), track.bounds.right() - theme->toggle_padding);
  EXPECT_FLOAT_EQ(knob.bounds.w, theme->toggle_knob_size);
  QColor under = qcolor(std::get<gui::Rgba>(theme->toggle_track_on.to_gui()));
  // The knob colour may be translucent, so the expected pixel is that colour composited over the
  // track's "on" colour, compared with a tolerance.
  EXPECT_TRUE(near(px(centre(knob.bounds).x, centre(knob.bounds).y), over(theme->toggle_knob_on.to_rgba(), under)));
  click(centre(knob.bounds));
  ASSERT_EQ(toggles.size(), 1u);
  // The callback receives the value the toggle should change to, not the one it shows: drawn with
  // true, it reports false.
  EXPECT_EQ(toggles[0], std::make_tuple(std::string("p"), std::string("sound-cb"), false));
  EXPECT_TRUE(buttons.empty());
}

TEST_F(WidgetTest, AButtonClickHandsItsCallback) {
  open([&] { return widget(w::Button{"Pick", "pick-cb", true}); });
  click(centre(by_id(window->root_node(), "pw-btn-k-1")->bounds));
  ASSERT_EQ(buttons.size(), 1u);
  // The last value is the button's own pick-folders flag, passed through unchanged.
  EXPECT_EQ(buttons[0], std::make_tuple(std::string("p"), std::string("pick-cb"), true));
}

TEST_F(WidgetTest, CanvasCommandsPaintUnclipped) {
  using namespace domain::canvas;
  w::Canvas cv{100, 50,
               {Rect{10, 10, 30, 20, std::nullopt, "#fff"}, Line{50, 5.5f, 90, 5.5f, "#f00", 0.2f},
                Text{46, 19, "XXXX", 12, "no-colour"}, Circle{90, 45, 20, "#0f0", std::nullopt}}};
  // The margin moves the canvas origin to (20, 20), and the window leaves room past the 100 x 50
  // box, so paint that spills over the edge can be sampled.
  open([&] { return gui::div().ml(20).mt(20).child(widget(cv)); }, {200, 120});
  const float ox = 20, oy = 20;
  EXPECT_EQ(px(ox + 10, oy + 20), QColor(255, 255, 255));  // the outline's left edge
  EXPECT_EQ(px(ox + 25, oy + 20), QColor(0, 0, 0));        // no fill inside
  EXPECT_EQ(px(ox + 12, oy + 20), QColor(0, 0, 0));        // 1 px wide
  // On a black ground, half coverage of a pixel gives a red of about 127 while 0.2 would give
  // about 51, so a threshold of 100 tells the minimum width from the requested one.
  EXPECT_GE(px(ox + 70, oy + 5).red(), 100);                // drawn 0.5 wide, not 0.2
  // The text's colour does not parse, so the command must paint nothing; the scan covers the area
  // where its glyphs would start.
  for (int x = 46; x < 66; ++x)
    for (int y = 19; y < 31; ++y) ASSERT_EQ(px(ox + x, oy + y), QColor(0, 0, 0)) << x << "," << y;
  // The point is (15, 10) from the circle's centre, about 18 away and so within the radius of 20,
  // yet it lies outside the 100 x 50 canvas.
  EXPECT_EQ(px(ox + 105, oy + 55), QColor(0, 255, 0));  // beyond the box's bottom-right corner
}

TEST_F(WidgetTest, TablesKeepTheirHeaderRow) {
  open([&] {
    return gui::div().id("a").child(widget(w::Table{{"Name", "Size"}, {}})).child(
        gui::div().id("b").child(widget(w::Table{{}, {{"x", "y"}}})));
  });
  gui::Node* a = by_id(window->root_node(), "a")->children[0].get();
  // A table with headers and no rows still has its header row, and nothing else.
  ASSERT_EQ(a->children.size(), 1u);
  EXPECT_GT(a->children[0]->bounds.h, 0);
  EXPECT_EQ(by_text(a, "Name")->text_style.color, theme->muted.to_rgba());
  gui::Node* b = by_id(window->root_node(), "b")->children[0].get();
  ASSERT_EQ(b->children.size(), 2u);
  EXPECT_EQ(b->children[0]->bounds.h, 0);
  // An empty header keeps its place as a row of zero height, so the first data row starts one
  // column gap down instead of at the top.
  EXPECT_FLOAT_EQ(b->children[1]->bounds.y - b->bounds.y, theme->widget_column_gap);
  // Cells share the row's width equally.
  EXPECT_FLOAT_EQ(by_text(b, "x")->parent->bounds.w, by_text(b, "y")->parent->bounds.w);
}

TEST_F(WidgetTest, ImageBytesByTheirLeadingBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<gui::ImageFormat> format;
  };
  const Case cases[] = {
      {"three spaces then <svg", "   <svg xmlns='http://www.w3.org/2000/svg'/>", gui::ImageFormat::Svg},
      {"xml prolog", "\n<?xml version='1.0'?><svg/>", gui::ImageFormat::Svg},
      {"jpeg marker alone", "\xFF\xD8\xFF", gui::ImageFormat::Jpeg},
      {"png", "\x89PNG\r\n\x1a\n", gui::ImageFormat::Png},
      {"gif", "GIF89a", gui::ImageFormat::Gif},
      {"bmp", "BM....", gui::ImageFormat::Bmp},
      {"webp", "RIFF\0\0\0\0WEBPVP8 ", gui::ImageFormat::Webp},
      {"riff too short", "RIFF\0\0\0\0WEB", std::nullopt},
      {"hello", "hello", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string b = c.bytes;
    // A string built from a literal without a length stops at the first NUL, which would leave
    // just "RIFF". Both RIFF cases are rebuilt with explicit lengths: 16 bytes hold the whole WEBP
    // tag, while 11 end one byte before it is complete.
    if (std::string(c.name) == "webp") b = std::string("RIFF\0\0\0\0WEBPVP8 ", 16);
    if (std::string(c.name) == "riff too short") b = std::string("RIFF\0\0\0\0WEB", 11);
    EXPECT_EQ(widget::recognize_image(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size())),
              c.format);
  }
}

TEST_F(WidgetTest, ImageBytesThatDoNotDecodeShowTheUnrecognisedText) {
  TempDir tmp;
  // Only a header is written, declaring 1.6 billion pixels, or about 6.4 GB at four bytes each.
  // The leading bytes pass as PNG, so the refusal has to come from decoding.
  write_png_header_only(tmp.path() / "bomb.png", 40000, 40000);
  std::ifstream in(tmp.path() / "bomb.png", std::ios::binary);
  std::string bomb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Case {
    const char* name;
    domain::ImageBytes bytes;
    bool drawn;
  };
  const Case cases[] = {
      {"a real png", png(30, 20, Qt::red), true},
      {"hello", bytes_of("hello"), false},
      {"a png declaring 40,000 x 40,000 pixels", bytes_of(bomb), false},
      {"jpeg marker without a picture", bytes_of("\xFF\xD8\xFF"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open([&] { return widget(w::Image{c.bytes}); });
    gui::Node* text = by_text(window->root_node(), std::string(widget::kUnrecognizedImage));
    // Text and image exclude each other: a failed decode replaces the image element instead of
    // leaving an empty one beside the message.
    EXPECT_EQ(text == nullptr, c.drawn);
    gui::Node* img = find_node(window->root_node(), [](const gui::Node& n) { return n.kind == gui::NodeKind::Image; });
    EXPECT_EQ(img != nullptr, c.drawn);
    if (c.drawn) {
      EXPECT_EQ(img->bounds.size(), (gui::Size{30, 20}));
    }
  }
}

TEST_F(WidgetTest, AnSvgIsRasterisedAtItsDrawnSize) {
  auto svg = bytes_of(
      "<svg xmlns='http://www.w3.org/2000/svg' width='40000' height='40000' viewBox='0 0 10 10'>"
      "<rect width='10' height='10' fill='#00f'/></svg>");
  open([&] { return widget(w::Image{svg}); }, {300, 200});
  gui::Node* img = find_node(window->root_node(), [](const gui::Node& n) { return n.kind == gui::NodeKind::Image; });
  ASSERT_TRUE(img);
  // The declared 40000 x 40000 does not set the layout size; the square picture is fitted to 160 x
  // 160, and (80, 80) below is its centre.
  EXPECT_EQ(img->bounds.size(), (gui::Size{160, 160}));
  EXPECT_EQ(px(80, 80), QColor(0, 0, 255));
}

TEST_F(WidgetTest, ImageEntriesAreReusedByAddressThenByContentAndDropped) {
  auto a = png(8, 8, Qt::green);
  // Equal content in a separate allocation: the address lookup misses, so only the hash can link
  // it to the first block.
  auto same = std::make_shared<const std::vector<std::uint8_t>>(*a);
  bool show_a = true, show_same = false;
  open([&] {
    auto col = gui::div();
    if (show_a) col.child(widget(w::Image{a}));
    if (show_same) col.child(widget(w::Image{same}));
    return col;
  });
  auto key = [](const domain::ImageBytes& b) { return reinterpret_cast<std::uintptr_t>(b.get()); };
  ASSERT_EQ(images.entries.size(), 1u);
  const std::uint64_t real = images.entries.at(key(a)).hash;
  images.entries.at(key(a)).hash = 42;  // a redraw that hashed again would overwrite it
  draw();
  EXPECT_EQ(images.entries.at(key(a)).hash, 42u);

  // The true hash has to be back before the copy is drawn, or the lookup by content would find no
  // match for it.
  images.entries.at(key(a)).hash = real;
  show_same = true;
  draw();
  ASSERT_EQ(images.entries.size(), 2u);
  // The copy gets an entry under its own address, but that entry's image still points at the first
  // block, so the picture is not decoded twice.
  const auto& reused = std::get<gui::ImageBytes>(*images.entries.at(key(same)).image);
  EXPECT_EQ(reused.bytes.get(), a.get());  // the surface decoded from the first block

  show_a = show_same = false;
  // A frame that draws neither image leaves both entries with an old stamp, and the end of the
  // frame erases them.
  draw();
  EXPECT_TRUE(images.entries.empty());
}

TEST_F(WidgetTest, PathImages) {
  TempDir tmp;
  write_png(tmp.path() / "shot.PNG", 10, 10, qRgb(255, 0, 0));
  write_text(tmp.path() / "noext", "x");
  write_text(tmp.path() / "doc.xyz", "x");
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that did not
  // check for a regular file first would hang here.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo.png").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::optional<std::string> text;  // none: an image element
  };
  const Case cases[] = {
      {"upper-case extension loads", tmp.path() / "shot.PNG", std::nullopt},
      {"a FIFO named .png draws nothing and never blocks", tmp.path() / "fifo.png", std::nullopt},
      {"no extension", tmp.path() / "noext", widget::unsupported_image_text(std::nullopt)},
      {"unknown extension", tmp.path() / "doc.xyz", widget::unsupported_image_text("xyz")},
      {"missing", tmp.path() / "gone.png", "[missing image " + (tmp.path() / "gone.png").string() + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open([&] { return widget(w::Image{c.path}); });
    gui::Node* img = find_node(window->root_node(), [](const gui::Node& n) { return n.kind == gui::NodeKind::Image; });
    if (c.text) {
      EXPECT_FALSE(img);
      gui::Node* t = by_text(window->root_node(), *c.text);
      ASSERT_TRUE(t);
      EXPECT_EQ(t->text_style.color, theme->muted.to_rgba());
    } else {
      // The element exists even when nothing can be loaded, as with the FIFO; it simply paints
      // nothing.
      EXPECT_TRUE(img);
    }
  }
  EXPECT_NE(widget::unsupported_image_text(std::nullopt).find(".?"), std::string::npos);
  EXPECT_NE(widget::unsupported_image_text("xyz").find("png, jpeg, gif, webp, svg, bmp, ico, tiff\u2026"),
            std::string::npos);
}

TEST_F(WidgetTest, AMarkdownLinkOpensOnPressAndReleaseInTheSameLink) {
  open([&] { return widget(w::Markdown{"[one](https://a.example) and [two](https://b.example)"}); }, {400, 100});
  gui::Node* t = find_node(window->root_node(), [](const gui::Node& n) { return !n.link_ranges.empty(); });
  ASSERT_TRUE(t);
  ASSERT_EQ(t->id, gui::ElementId("md-inline", 0));
  // Fixed advances: 8 px per character at 16 px.
  auto at = [&](std::size_t byte) { return gui::Point{t->bounds.x + 8.f * byte + 4, t->bounds.y + 5}; };
  mouse(QEvent::MouseButtonPress, {at(1).x, at(1).y});
  mouse(QEvent::MouseButtonRelease, {at(9).x, at(9).y});
  // Press and release hit different links, so neither opens.
  EXPECT_TRUE(h.opened.empty());
  click(at(9));
  EXPECT_EQ(h.opened, std::vector<std::string>{"https://b.example"});
}

// The text runs of the first styled text under a widget.
std::vector<gui::TextRun> runs_of(gui::Element& e) {
  gui::Node* t = find_node(&e.node(), [](const gui::Node& n) { return n.runs.has_value(); });
  // The runs are copied out, so they stay valid after the element is replaced by the next frame;
  // without styled text the result is empty.
  return t ? *t->runs : std::vector<gui::TextRun>{};
}

TEST_F(WidgetTest, AStreamedReplyFadesItsNewestBytesIn) {
  const std::string reply(1000, 'a');
  w::Markdown md{reply, 0, std::nullopt};
  auto clock = h.clock;
  // The same bracket the launcher puts around a list. The reveal survives end() only because the
  // markdown widget used it during the frame.
  auto frame = [&] {
    motion.begin(h.app.now(), true);
    gui::Element e = widget(md);
    motion.end();
    return e;
  };
  frame();  // the reveal starts
  ASSERT_TRUE(motion.reveal);
  clock->advance(16ms);
  gui::Element e = frame();
  auto runs = runs_of(e);
  ASSERT_FALSE(runs.empty());
  EXPECT_LT(runs[0].color.a, theme->text.to_rgba().a);  // the first 64 bytes fade in
  EXPECT_TRUE(motion.animating);
  // Long enough for the first block's fade to finish, so the leading run is back at the theme's
  // full alpha and covers at least those 64 bytes.
  clock->advance(250ms);
  e = frame();
  runs = runs_of(e);
  EXPECT_EQ(runs[0].color.a, theme->text.to_rgba().a);
  EXPECT_GE(runs[0].len, 64u);

  int frames = 0;
  // The cap, 16 s of simulated time, turns an animation that never settles into a failed check
  // instead of an endless loop.
  while (motion.animating && frames < 1000) {
    clock->advance(16ms);
    e = frame();
    ++frames;
  }
  EXPECT_FALSE(motion.animating);
  for (const auto& r : runs_of(e)) EXPECT_EQ(r.color.a, theme->text.to_rgba().a);
  EXPECT_EQ(motion.reveal->shown(), reply.size());

  // Settled and no longer streamed: the same text finishes and the reveal goes.
  md.reveal_from.reset();
  // With no agent running and no reveal requested, the widget leaves the reveal unused, and end()
  // discards it.
  motion.begin(h.app.now(), false);
  widget(md);
  motion.end();
  EXPECT_FALSE(motion.reveal);
}

TEST_F(WidgetTest, APulsingLabelBreathes) {
  auto clock = h.clock;
  // Each call is one complete frame. The pulse epoch outlives it because the label marks it used;
  // otherwise the second call would start again at full strength.
  auto alpha = [&] {
    motion.begin(h.app.now(), true);
    gui::Element e = widget(w::Label{.text = "thinking", .pulse = true});
    motion.end();
    return e.node().style.text.color->a;
  };
  const float a = theme->text.to_rgba().a;
  EXPECT_FLOAT_EQ(alpha(), a);  // the epoch starts at full strength
  clock->advance(700ms);        // half a cycle: 40 %
  EXPECT_NEAR(alpha(), a * 0.4f, 1e-4);
  EXPECT_TRUE(motion.animating);
}

}  // namespace
}  // namespace tarvell::ui
