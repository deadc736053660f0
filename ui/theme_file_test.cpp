/*
 * Checks how one theme layer is read and how it is then laid over a theme. The reader tests pass
 * TOML text or JSON values to ThemeFile and look at the optional fields or the error text that
 * come back. The application tests go through Theme::apply_toml_str or Theme::apply_value, mostly
 * by way of applied(), which starts from the dark theme, and compare the resulting Theme. Two
 * kinds of bad input are kept apart: a wrong shape or type fails the whole read and leaves the
 * theme as it was, while a well-typed but unusable value is logged and that key keeps its current
 * value.
 */
#include "ui/theme_file.h"

#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace tarvell::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Dereferences the result without a check, so pass only text that parse_hex accepts. A four-digit
// form such as #ffff gives no value, and reading it would be undefined behaviour.
HslaColor hex(const char* s) { return *theme::parse_hex(s); }

// ---- readers --------------------------------------------------------------

TEST(ThemeFileRead, EmptyAndCommentedDocumentsHaveNoKeys) {
  // The second text has its key commented out and the last one has nothing but table headers.
  // Missing keys must stay unset rather than take a default, because a filled-in default would
  // overwrite what an earlier layer had set.
  for (const char* text : {"", "# [colors]\n# accent = \"#ff6363\"\n", "[colors]\n[font]\n[layout]\n[images]\n"}) {
    auto f = ThemeFile::from_toml(text);
    ASSERT_TRUE(f) << f.error();
    EXPECT_FALSE(f->colors.accent);
    EXPECT_FALSE(f->layout.window_width);
    EXPECT_TRUE(f->images.empty());
  }
}

// The misspelt accnet holds an integer where accent would need a string, so this reads only if an
// unknown key is skipped without a look at its type. The good key after it must still arrive.
TEST(ThemeFileRead, UnknownKeysAndTablesAreIgnored) {
  auto f = ThemeFile::from_toml("[colors]\naccnet = 5\naccent = \"#fff\"\n[sounds]\nbeep = true\n");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->colors.accent, "#fff");
}

TEST(ThemeFileRead, ValueFormsInToml) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  // Sizes take integer or float literals, but the unsigned counts refuse even 1060.0 as a wrong
  // type, while -1 has the right type and is refused as a value. A fill that fits neither the
  // string nor the from/to form gets one general message, whichever part is at fault: a missing
  // to, a numeric to and a text angle read alike. An array in place of a table is taken by
  // position and must be complete. Image entries stay raw at this stage, so even window = 5 reads.
  const Case cases[] = {
      {"[layout]\nwindow_width = 720", ""},
      {"[layout]\nwindow_width = 720.5", ""},
      {"[layout]\ncaret_blink_ms = 1060", ""},
      {"[layout]\ncaret_blink_ms = 1060.0", "invalid type: floating point `1060.0`, expected u64"},
      {"[layout]\ncaret_blink_ms = -1", "invalid value: integer `-1`, expected u64"},
      {"[layout]\nmax_results = -3", "invalid value: integer `-3`, expected usize"},
      {"[layout]\nmax_results = 2.5", "invalid type: floating point `2.5`, expected usize"},
      {"[colors]\naccent = 5", "invalid type: integer `5`, expected a string"},
      {"[colors]\nbackground = 5\naccent = \"#fff\"", "invalid type: integer `5`, expected a string"},
      {"[layout]\nsection_titles = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {"[layout]\nrow_hint = true", "invalid type: boolean `true`, expected a string"},
      {"[font]\nsize = \"big\"", "invalid type: string \"big\", expected f32"},
      {"colors = 3", "invalid type: integer `3`, expected struct ColorsFile"},
      {"images = 3", "invalid type: integer `3`, expected a map"},
      {"[colors]\nmenu_shadow = 1", "invalid type: integer `1`, expected struct ShadowFile"},
      {"[colors]\nselection = { from = \"#fff\", to = \"#000\" }", ""},
      {"[colors]\nselection = { from = \"#fff\", angle = 3 }",
       "data did not match any variant of untagged enum FillFile"},
      {"[colors]\nselection = [\"#fff\", \"#000\"]", "data did not match any variant of untagged enum FillFile"},
      {"[colors]\nselection = { from = \"#fff\", to = 1 }", "data did not match any variant of untagged enum FillFile"},
      {"[colors]\nselection = { from = \"#fff\", to = \"#000\", angle = \"up\" }",
       "data did not match any variant of untagged enum FillFile"},
      {"[font]\nfont = 1\n", ""},
      {"font = [\"x\", 1]", "invalid length 2, expected struct FontFile with 7 elements"},
      {"[images]\nwindow = 5", ""},
      {"[images]\nwindow = { file = \"a.png\", slice = [1, 2, 3] }", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = ThemeFile::from_toml(c.text);
    if (!*c.error) {
      EXPECT_TRUE(f) << f.error();
    } else {
      ASSERT_FALSE(f);
      // A prefix match, because the position follows the message and differs from case to case.
      // The two checks below only ask that it is there; the exact numbers are pinned in the next
      // test.
      EXPECT_THAT(f.error(), StartsWith(c.error));
      EXPECT_THAT(f.error(), HasSubstr(" at line "));
      EXPECT_THAT(f.error(), HasSubstr(", column "));
    }
  }
}

TEST(ThemeFileRead, TomlErrorsNameTheLineAndColumn) {
  auto bad = ThemeFile::from_toml("[colors]\n\naccent = 5\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: integer `5`, expected a string at line 3, column 10");
  auto syntax = ThemeFile::from_toml("[colors\naccent = 1");
  ASSERT_FALSE(syntax);
  EXPECT_THAT(syntax.error(), HasSubstr("at line 1"));
  auto twice = ThemeFile::from_toml("[colors]\naccent = \"#fff\"\naccent = \"#000\"\n");
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error(), HasSubstr("at line 3"));
}

TEST(ThemeFileRead, GradientAndShadowShapes) {
  auto f = ThemeFile::from_toml(
      "[colors]\nselection = { from = \"#ff6363\", to = \"#b02efb\" }\n"
      "menu_shadow = { color = \"#000\", y = 4, glow = true }\n");
  ASSERT_TRUE(f) << f.error();
  // std::get throws if the fill was read as a solid colour, so this line also checks the chosen
  // form. The angle left out of the text stays unset in the record; its default of 180 appears
  // when the layer is applied. The unknown glow inside the shadow table is skipped just like an
  // unknown key in colors.
  auto& g = std::get<FillFile::Gradient>(f->colors.selection->v);
  EXPECT_EQ(g.from, "#ff6363");
  EXPECT_FALSE(g.angle);
  ASSERT_TRUE(f->colors.menu_shadow);
  EXPECT_EQ(f->colors.menu_shadow->color, "#000");
  EXPECT_EQ(f->colors.menu_shadow->y, 4.0f);
  EXPECT_FALSE(f->colors.menu_shadow->x);
  EXPECT_FALSE(f->colors.menu_shadow->blur);
}

TEST(ThemeFileRead, ValueForm) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  // A null means "not given" for a single key such as accent or x, but is an error for a whole
  // table such as colors. Arrays fill a record by position. The top level may stop early, so one
  // element sets colors alone, whereas the nested records here must be complete. Too many elements
  // give a different message from too few. The counts 39, 47, 7 and 5 are the numbers of members
  // in the structs, so a new key changes the text expected here.
  const Case cases[] = {
      {R"({"colors":{"accent":null,"text":"#fff"},"layout":{"window_width":720}})", ""},
      {R"({"colors":null})", "invalid type: null, expected struct ColorsFile"},
      {R"("dark")", "invalid type: string \"dark\", expected struct ThemeFile"},
      {R"(5)", "invalid type: integer `5`, expected struct ThemeFile"},
      {R"(true)", "invalid type: boolean `true`, expected struct ThemeFile"},
      {R"({"layout":{"caret_blink_ms":1060.0}})", "invalid type: floating point `1060.0`, expected u64"},
      {R"([{"accent":"#fff"}])", ""},
      {R"([{}, {}, {}, {}, {}])", "invalid length 5, expected fewer elements in array"},
      {R"({"font":["a", 1]})", "invalid length 2, expected struct FontFile with 7 elements"},
      {R"({"font":["a", 1, 2, 3, 4, 5, 6, 7]})", "invalid length 8, expected fewer elements in array"},
      {R"({"colors":{"menu_shadow":{"x":null,"y":2}}})", ""},
      {R"({"colors":[]})", "invalid length 0, expected struct ColorsFile with 39 elements"},
      {R"({"layout":[1]})", "invalid length 1, expected struct LayoutFile with 47 elements"},
      {R"({"colors":{"menu_shadow":["#000"]}})", "invalid length 1, expected struct ShadowFile with 5 elements"},
      {R"({"colors":{"menu_shadow":["#000", 1, 2, 3, 4]}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto f = ThemeFile::from_value(JsonValue::parse(c.json));
    if (!*c.error) {
      EXPECT_TRUE(f) << f.error();
    } else {
      ASSERT_FALSE(f);
      // Compared in full, unlike the TOML cases, because an error from a value carries no line or
      // column after the message.
      EXPECT_EQ(f.error(), c.error);
    }
  }
  // Elements go to the members in the order they are declared in FontFile: the first is family,
  // the second size and the seventh section_header_weight. A null fills its place but leaves the
  // member unset, so reordering the struct would change what such an array means.
  auto positional = ThemeFile::from_value(JsonValue::parse(R"({"font":["Menlo", 13, null, null, null, null, 700]})"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->font.family, "Menlo");
  EXPECT_EQ(positional->font.size, 13.0f);
  EXPECT_FALSE(positional->font.header_size);
  EXPECT_EQ(positional->font.section_header_weight, 700.0f);
}

// ---- application -------------------------------------------------------------

Theme applied(const char* toml, Theme base = Theme::dark()) {
  // base is a copy, so the caller's theme is untouched and layers can be stacked by passing in an
  // earlier result. EXPECT is used because ASSERT cannot return from a function with a value;
  // after a read error the test is marked failed and carries on with base as it stands.
  auto r = Theme::apply_toml_str(base, toml);
  EXPECT_TRUE(r) << r.error();
  return base;
}

TEST(ThemeApply, EmptyLayerChangesNothing) {
  EXPECT_EQ(applied(""), Theme::dark());
  EXPECT_EQ(applied("# only a comment\n"), Theme::dark());
}

TEST(ThemeApply, AReadingErrorLeavesTheThemeUntouched) {
  Theme t = Theme::dark();
  // The good width comes before the wrong type on purpose. If keys were applied while reading, 300
  // would be left behind in t, so the layer has to be read in full before any of it is applied.
  auto r = Theme::apply_toml_str(t, "[layout]\nwindow_width = 300\n[colors]\nbackground = 5\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(t, Theme::dark());
  auto v = Theme::apply_value(t, JsonValue("x"));
  ASSERT_FALSE(v);
  EXPECT_EQ(t, Theme::dark());
}

TEST(ThemeApply, BadValuesWarnAndKeepThePreviousValue) {
  struct Case {
    const char* toml;
    const char* warning;
    std::function<bool(const Theme&)> kept;
  };
  // Some of the lambdas below hold d by reference, so it must be declared before cases and outlive
  // the loop.
  const Theme d = Theme::dark();
  // Sizes with a minimum report that minimum even for negative input, as -5 does for window_width,
  // while other sizes report negative, NaN and infinite values as invalid. A gradient with one bad
  // stop is dropped whole, not half applied. Words match by exact case, so "Blurred" is unknown.
  // As the dark theme is blurred already, it is the warning and not the kept value that shows the
  // refusal.
  const Case cases[] = {
      {"[colors]\naccent = \"#ffff\"", "invalid theme color, keeping default",
       [&](const Theme& t) { return t.accent == d.accent; }},
      {"[colors]\naccent = \"rgb(0,0,0)\"", "invalid theme color, keeping default",
       [&](const Theme& t) { return t.accent == d.accent; }},
      {"[colors]\nselection = \"nope\"", "invalid theme color, keeping default",
       [&](const Theme& t) { return t.selection == d.selection; }},
      {"[colors]\nselection = { from = \"#fff\", to = \"nope\" }", "invalid gradient stop, keeping default",
       [&](const Theme& t) { return t.selection == d.selection; }},
      {"[layout]\nwindow_width = 150", "theme size below minimum, keeping default",
       [](const Theme& t) { return t.window_width == 720; }},
      {"[layout]\nwindow_width = -5", "theme size below minimum, keeping default",
       [](const Theme& t) { return t.window_width == 720; }},
      {"[layout]\nwindow_height = 79", "theme size below minimum, keeping default",
       [](const Theme& t) { return t.window_height == 440; }},
      {"[layout]\nicon_size = -1", "invalid theme size, keeping default",
       [](const Theme& t) { return t.icon_size == 28; }},
      {"[layout]\nicon_size = nan", "invalid theme size, keeping default",
       [](const Theme& t) { return t.icon_size == 28; }},
      {"[layout]\nmenu_radius = inf", "invalid theme size, keeping default",
       [](const Theme& t) { return t.menu_radius == 14; }},
      {"[colors]\nmenu_shadow = { x = -2 }", "invalid theme size, keeping default",
       [](const Theme& t) { return t.menu_shadow.x == 0; }},
      {"[font]\nsection_header_weight = nan", "non-finite theme weight, keeping default",
       [](const Theme& t) { return t.font.section_header_weight == 600; }},
      {"[layout]\nrow_hint = \"Keys\"", "unknown theme row_hint (key, keys or none), keeping default",
       [](const Theme& t) { return t.row_hint == RowHint::Key; }},
      {"[layout]\nwindow_background = \"Blurred\"", "unknown window_background, keeping default",
       [](const Theme& t) { return t.window_background == WindowBackground::Blurred; }},
      {"[layout]\nrecent_icon = \"alarm\"", "unknown theme icon, keeping the current one",
       [](const Theme& t) { return t.recent_icon && t.recent_icon->name() == "clock"; }},
      {"[images]\nwallpaper = \"w.png\"", "unknown theme image, ignored",
       [](const Theme& t) { return t.images.empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    // Opened before the layer is applied so that its warnings are caught, and anew for each case
    // so that the expected count of one belongs to that case alone.
    log::Capture cap;
    Theme t = applied(c.toml);
    EXPECT_TRUE(c.kept(t));
    EXPECT_EQ(cap.find(c.warning).size(), 1u);
  }
  {
    log::Capture cap;
    // A bad key does not stop the rest of its table: 150 is under the minimum of 200 and is
    // dropped, while the height of 300 in the same layer is taken. The warning must name the key
    // and the limit.
    Theme t = applied("[layout]\nwindow_width = 150\nwindow_height = 300\n");
    EXPECT_EQ(t.window_height, 300);
    auto w = cap.find("theme size below minimum, keeping default");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].field("key")->value, "window_width");
    EXPECT_EQ(w[0].field("min")->value, "200");
  }
  {
    log::Capture cap;
    applied("[colors]\nmenu_shadow = { x = -2 }");
    EXPECT_EQ(cap.find("invalid theme size, keeping default")[0].field("key")->value, "menu_shadow.x");
  }
}

TEST(ThemeApply, AccentLayerMovesTheComponentsThatFollowIt) {
  // In the dark theme these components still equal what the old accent gives, so they move with
  // it. Their opacity comes from the derivation rule: selection becomes red at 0.3 and
  // input_selection red at 0.35, while caret keeps the full opacity of the accent. The background
  // is a palette colour of its own and stays.
  Theme t = applied("[colors]\naccent = \"#ff0000\"");
  HslaColor red = hex("#ff0000");
  EXPECT_EQ(t.accent, red);
  EXPECT_EQ(t.selection, Fill::solid(red.with_alpha(0.3f)));
  EXPECT_EQ(t.caret, red);
  EXPECT_EQ(t.input_selection, red.with_alpha(0.35f));
  EXPECT_EQ(t.menu_selection, Fill::solid(red));
  EXPECT_EQ(t.progress, Fill::solid(red));
  EXPECT_EQ(t.toggle_track_on, Fill::solid(red));
  EXPECT_EQ(t.toast_error, Theme::dark().toast_error);  // fixed colours never follow
  EXPECT_EQ(t.background, Theme::dark().background);
}

TEST(ThemeApply, ComponentsSetByAnEarlierLayerStay) {
  // A component follows a palette change only while it still equals its derivation from the
  // current palette. The gradient does not, so the later accent leaves it alone, while the caret,
  // never set, turns green.
  Theme t = applied("[colors]\nselection = { from = \"#ff6363\", to = \"#b02efb\", angle = 118 }\n");
  Fill gradient = t.selection;
  ASSERT_FALSE(gradient.is_solid());
  t = applied("[colors]\naccent = \"#00ff00\"", t);
  EXPECT_EQ(t.selection, gradient);
  EXPECT_EQ(t.caret, hex("#00ff00"));

  // Set to exactly its derivation: counts as following.
  Theme follows = applied("[colors]\ncaret = \"#0a81ff\"\naccent = \"#0a81ff\"");
  // Assigned directly so that the two match bit for bit before the next layer. The test for
  // following compares values, so having been set by a layer does not protect a caret that equals
  // the accent.
  follows.caret = follows.accent;
  follows = applied("[colors]\naccent = \"#123456\"", follows);
  EXPECT_EQ(follows.caret, hex("#123456"));
}

TEST(ThemeApply, ComponentKeysWinOverThePaletteRule) {
  // The accent alone would turn selection into red at 0.3. The explicit key in the same layer must
  // win and give opaque green.
  Theme t = applied("[colors]\naccent = \"#ff0000\"\nselection = \"#00ff00\"\n");
  EXPECT_EQ(t.selection, Fill::solid(hex("#00ff00")));
}

TEST(ThemeApply, Gradients) {
  Theme t = applied("[colors]\nselection = { from = \"#fff\", to = \"#000\" }\n");
  auto& g = std::get<Gradient>(t.selection.v);
  EXPECT_EQ(g.angle, 180);
  EXPECT_EQ(g.from, hex("#fff"));
  // A non-finite angle falls back to 180, as a missing one does, and the two stops are still
  // taken. A finite angle is kept as written, so 400 does not become 40.
  Theme inf = applied("[colors]\nselection = { from = \"#fff\", to = \"#000\", angle = inf }\n");
  EXPECT_EQ(std::get<Gradient>(inf.selection.v).angle, 180);
  Theme odd = applied("[colors]\nprogress = { from = \"#fff\", to = \"#000\", angle = 400 }\n");
  EXPECT_EQ(std::get<Gradient>(odd.progress.v).angle, 400);  // not normalised
}

TEST(ThemeApply, RangesAndWords) {
  // Weights and result counts are pulled into range, unlike sizes, which are refused: 50 becomes
  // 100, 1000 becomes 900, 0 becomes 1 and 500 becomes 100. A width of exactly 200 is accepted, so
  // that minimum is inclusive.
  EXPECT_EQ(applied("[font]\nsection_header_weight = 50").font.section_header_weight, 100);
  EXPECT_EQ(applied("[font]\nsection_header_weight = 1000").font.section_header_weight, 900);
  EXPECT_EQ(applied("[layout]\nmax_results = 0").max_results, 1u);
  EXPECT_EQ(applied("[layout]\nmax_results = 500").max_results, 100u);
  EXPECT_EQ(applied("[layout]\nrow_hint = \"none\"").row_hint, RowHint::None);
  EXPECT_EQ(applied("[layout]\nwindow_background = \"opaque\"").window_background, WindowBackground::Opaque);
  EXPECT_EQ(applied("[layout]\nwindow_width = 200").window_width, 200);
  EXPECT_EQ(applied("[font]\nfamily = \"\"").font.family, "");
  // A shadow is merged member by member. With y alone given, the blur of 24 and the colour of the
  // theme below remain.
  Theme shadow = applied("[colors]\nmenu_shadow = { y = 9 }");
  EXPECT_EQ(shadow.menu_shadow.y, 9);
  EXPECT_EQ(shadow.menu_shadow.blur, 24);
  EXPECT_EQ(shadow.menu_shadow.color, Theme::dark().menu_shadow.color);
}

TEST(ThemeApply, RowChips) {
  // The dark theme shows recent as a clock icon with no text. A layer that gives just the label
  // means text instead of the icon, so the icon goes. When a layer names both, as with actions
  // below, each is taken as given, and the empty label replaces the arrow.
  Theme text_only = applied("[layout]\nrecent_label = \"recent\"");
  EXPECT_FALSE(text_only.recent_icon);
  EXPECT_EQ(text_only.recent_label.str(), "recent");
  Theme pin = applied("[layout]\npin_icon = \"pin\"");
  ASSERT_TRUE(pin.pin_icon);
  EXPECT_EQ(pin.pin_icon->name(), "pin");
  Theme cleared = applied("[layout]\nrecent_icon = \"\"");
  EXPECT_FALSE(cleared.recent_icon);
  Theme both = applied("[layout]\nactions_icon = \"key\"\nactions_label = \"\"");
  ASSERT_TRUE(both.actions_icon);
  EXPECT_EQ(both.actions_label.str(), "");
  EXPECT_EQ(applied("[layout]\nenter_hint = \"\"").enter_hint.str(), "");
}

TEST(ThemeApply, ApplyingTwiceEqualsApplyingOnce) {
  const char* layer =
      "[colors]\naccent = \"#ff6363\"\nselection = { from = \"#ff6363\", to = \"#b02efb\" }\n"
      "[layout]\nwindow_width = 800\nmax_results = 20\npin_label = \"p\"\n[images]\nwindow = \"w.png\"\n";
  Theme once = applied(layer);
  // The second pass meets a theme that already has the new accent and the gradient. It must not
  // pull the gradient back to a solid fill or add the image a second time.
  Theme twice = applied(layer, once);
  EXPECT_EQ(once, twice);
}

TEST(ThemeApply, ValueLayerUsesTheSameKeys) {
  Theme t = Theme::dark();
  // 16.5e2 is a float in JSON and is fine for a size, giving 1650, while max_results needs a plain
  // integer. The caret check at the end shows that value layers run the same accent rule as TOML
  // ones.
  auto r = Theme::apply_value(t, JsonValue::parse(R"({"colors":{"accent":"#ff0000"},"layout":{"window_width":16.5e2,
                                                       "max_results":3},"font":{"size":15}})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(t.accent, hex("#ff0000"));
  EXPECT_EQ(t.window_width, 1650);
  EXPECT_EQ(t.max_results, 3u);
  EXPECT_EQ(t.font.size, 15);
  EXPECT_EQ(t.caret, hex("#ff0000"));
}

}  // namespace
}  // namespace tarvell::ui
