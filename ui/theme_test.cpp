/*
 * Pins the built-in dark and light themes to literal values and checks the rules that layering
 * rests on: how component colours derive from the palette, how colours and themes compare, and how
 * hex text becomes a colour. Tables of member pointers let one loop read the same field from both
 * themes, and the row name is reported when a check fails. The derivation tests take a theme,
 * change its palette or leave it, call Theme::derive_components and compare. Since colours compare
 * bit for bit, expected values must round exactly as those in the theme do.
 */
#include "ui/theme.h"

#include "base/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace tarvell::ui {
namespace {

// Takes the hue in degrees and stores it as a fraction of a full turn, so 211 becomes about 0.586.
// The division stays in float because the results are compared bit for bit, and a double step
// could round differently.
HslaColor hsla(float deg, float s, float l, float a) { return {deg / 360.0f, s, l, a}; }

using ColorField = HslaColor Theme::*;
using FillField = Fill Theme::*;

TEST(BuiltinThemes, Palette) {
  struct Row {
    const char* name;
    ColorField field;
    HslaColor dark, light;
  };
  const Row rows[] = {
      {"background", &Theme::background, hsla(220, 0.15f, 0.09f, 0.6f), hsla(0, 0, 1, 0.55f)},
      {"surface", &Theme::surface, hsla(220, 0.1f, 0.16f, 0.92f), hsla(0, 0, 1, 0.8f)},
      {"border", &Theme::border, hsla(0, 0, 1, 0.1f), hsla(0, 0, 0, 0.09f)},
      {"text", &Theme::text, hsla(0, 0, 0.96f, 0.96f), hsla(0, 0, 0.1f, 0.98f)},
      {"muted", &Theme::muted, hsla(0, 0, 1, 0.55f), hsla(0, 0, 0, 0.48f)},
      {"accent", &Theme::accent, hsla(211, 1, 0.52f, 1), hsla(211, 1, 0.5f, 1)},
  };
  Theme dark = Theme::dark(), light = Theme::light();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(dark.*r.field, r.dark);
    EXPECT_EQ(light.*r.field, r.light);
  }
  // The rows above build their hues with hsla(), so this one literal checks the scale itself: 211
  // / 360 is 0.5861111.
  EXPECT_FLOAT_EQ(dark.accent.h, 0.5861111f);
}

TEST(BuiltinThemes, ComponentsFollowThePalette) {
  // (component, palette colour, alpha it is set to; negative: the palette's own)
  struct Row {
    const char* name;
    std::variant<ColorField, FillField> field;
    ColorField from;
    float alpha;
  };
  // A negative alpha keeps that of the palette colour, so toast_background has the 0.92 of surface
  // in the dark theme. Otherwise the alpha is replaced: selection_text is fully opaque although
  // text is 0.96, and row_background is the background colour at alpha 0, which draws nothing
  // until a layer sets it.
  const Row rows[] = {
      {"selection", &Theme::selection, &Theme::accent, 0.3f},
      {"selection_text", &Theme::selection_text, &Theme::text, 1.0f},
      {"row_background", &Theme::row_background, &Theme::background, 0.0f},
      {"row_hover", &Theme::row_hover, &Theme::text, 0.07f},
      {"input_placeholder", &Theme::input_placeholder, &Theme::muted, -1},
      {"caret", &Theme::caret, &Theme::accent, -1},
      {"caret_dim", &Theme::caret_dim, &Theme::muted, -1},
      {"input_selection", &Theme::input_selection, &Theme::accent, 0.35f},
      {"section_header", &Theme::section_header, &Theme::muted, -1},
      {"menu_background", &Theme::menu_background, &Theme::surface, -1},
      {"menu_selection", &Theme::menu_selection, &Theme::accent, -1},
      {"menu_selection_text", &Theme::menu_selection_text, &Theme::text, -1},
      {"input_text", &Theme::input_text, &Theme::text, -1},
      {"toast_background", &Theme::toast_background, &Theme::surface, -1},
      {"toast_http", &Theme::toast_http, &Theme::muted, -1},
      {"progress", &Theme::progress, &Theme::accent, -1},
      {"progress_track", &Theme::progress_track, &Theme::border, -1},
      {"button_background", &Theme::button_background, &Theme::surface, -1},
      {"button_border", &Theme::button_border, &Theme::border, -1},
      {"button_text", &Theme::button_text, &Theme::text, -1},
      {"badge_background", &Theme::badge_background, &Theme::surface, -1},
      {"badge_border", &Theme::badge_border, &Theme::border, -1},
      {"badge_text", &Theme::badge_text, &Theme::muted, -1},
      {"pin_background", &Theme::pin_background, &Theme::surface, -1},
      {"pin_text", &Theme::pin_text, &Theme::muted, -1},
      {"toggle_track_on", &Theme::toggle_track_on, &Theme::accent, -1},
      {"toggle_track_off", &Theme::toggle_track_off, &Theme::border, -1},
      {"toggle_knob_on", &Theme::toggle_knob_on, &Theme::background, -1},
      {"toggle_knob_off", &Theme::toggle_knob_off, &Theme::surface, -1},
  };
  // Ties the table to the lists of derived components, so a component added to either list fails
  // here until it gets a row.
  ASSERT_EQ(std::size(rows), kDerivedColors.size() + kDerivedFills.size());
  for (const Theme& t : {Theme::dark(), Theme::light()}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      HslaColor want = r.alpha < 0 ? t.*r.from : (t.*r.from).with_alpha(r.alpha);
      // The type held in the variant tells whether the component is a plain colour or a fill.
      // get_if returns a pointer to the member pointer, hence the two stars: one reads the member
      // pointer, the other applies it to t. A fill must be solid, so it is compared with the same
      // colour wrapped as one.
      if (auto c = std::get_if<ColorField>(&r.field)) {
        EXPECT_EQ(t.**c, want);
      } else {
        EXPECT_EQ(t.*std::get<FillField>(r.field), Fill::solid(want));
      }
    }
    // Deriving again from an unchanged palette must change nothing. Any step that built on the old
    // component instead of the palette, such as scaling its alpha, would show up in the bit-exact
    // comparison.
    Theme again = t;
    Theme::derive_components(again);
    EXPECT_EQ(again, t);
  }
}

TEST(BuiltinThemes, FixedColoursAndShadow) {
  struct Row {
    const char* name;
    ColorField field;
    HslaColor value;
  };
  // These do not come from the palette, so one value per row holds for dark and light alike.
  const Row rows[] = {
      {"toast_error", &Theme::toast_error, hsla(4, 1, 0.61f, 1)},
      {"scrim", &Theme::scrim, hsla(0, 0, 0, 0.45f)},
      {"icon_placeholder", &Theme::icon_placeholder, hsla(0, 0, 1, 0.22f)},
  };
  for (const Theme& t : {Theme::dark(), Theme::light()}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(t.*r.field, r.value);
    }
    // The extra parentheses keep the commas in the braces from being split into separate macro
    // arguments. The members are filled by position; the 24 is the blur.
    EXPECT_EQ(t.menu_shadow, (MenuShadow{hsla(0, 0, 0, 0.35f), 0, 6, 24, 0}));
  }
}

// Both themes use the same font, so each row needs one value. The family is text and cannot share
// a table of float members, so it is checked apart.
TEST(BuiltinThemes, Font) {
  struct Row {
    const char* name;
    float ThemeFont::*field;
    float value;
  };
  const Row rows[] = {
      {"size", &ThemeFont::size, 16},           {"header_size", &ThemeFont::header_size, 20},
      {"small_size", &ThemeFont::small_size, 12}, {"label_size", &ThemeFont::label_size, 11},
      {"pin_size", &ThemeFont::pin_size, 10},   {"section_header_weight", &ThemeFont::section_header_weight, 600},
  };
  for (const Theme& t : {Theme::dark(), Theme::light()}) {
    EXPECT_EQ(t.font.family, ".SystemUIFont");
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(t.font.*r.field, r.value);
    }
  }
}

TEST(BuiltinThemes, LayoutSizes) {
  struct Row {
    const char* name;
    float Theme::*field;
    float value;
  };
  const Row rows[] = {
      {"window_width", &Theme::window_width, 720},
      {"window_height", &Theme::window_height, 440},
      {"icon_size", &Theme::icon_size, 28},
      {"row_pad_x", &Theme::row_pad_x, 20},
      {"row_pad_y", &Theme::row_pad_y, 10},
      {"row_radius", &Theme::row_radius, 10},
      {"row_gap", &Theme::row_gap, 12},
      {"input_row_height", &Theme::input_row_height, 56},
      {"section_header_pad_top", &Theme::section_header_pad_top, 10},
      {"section_header_pad_bottom", &Theme::section_header_pad_bottom, 4},
      {"toggle_track_width", &Theme::toggle_track_width, 34},
      {"toggle_track_height", &Theme::toggle_track_height, 18},
      {"toggle_knob_size", &Theme::toggle_knob_size, 14},
      {"toggle_padding", &Theme::toggle_padding, 2},
      {"button_pad_x", &Theme::button_pad_x, 10},
      {"button_pad_y", &Theme::button_pad_y, 4},
      {"button_radius", &Theme::button_radius, 8},
      {"widget_row_gap", &Theme::widget_row_gap, 8},
      {"widget_column_gap", &Theme::widget_column_gap, 4},
      {"table_gap", &Theme::table_gap, 12},
      {"menu_width", &Theme::menu_width, 440},
      {"menu_pad_x", &Theme::menu_pad_x, 16},
      {"menu_pad_y", &Theme::menu_pad_y, 8},
      {"menu_radius", &Theme::menu_radius, 14},
      {"toast_pad_y", &Theme::toast_pad_y, 4},
      {"progress_size", &Theme::progress_size, 12},
      {"caret_width", &Theme::caret_width, 2},
      {"window_radius", &Theme::window_radius, 18},
      {"row_inset", &Theme::row_inset, 8},
      {"window_inset", &Theme::window_inset, 0},
      {"menu_inset", &Theme::menu_inset, 0},
  };
  // 31 is also the number of float keys in LayoutFile, so a new size key calls for a row above and
  // a new count here.
  ASSERT_EQ(std::size(rows), 31u);
  for (const Theme& t : {Theme::dark(), Theme::light()})
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(t.*r.field, r.value);
    }
}

TEST(BuiltinThemes, CountsTimesAndSwitches) {
  struct Row {
    const char* name;
    std::function<bool(const Theme&)> holds;
  };
  // The fields are integers, switches and enums, which no single member pointer type can cover, so
  // each row brings its own test. The expected value is part of the name because a failed
  // predicate prints just false.
  const Row rows[] = {
      {"max_results 12", [](const Theme& t) { return t.max_results == 12; }},
      {"row_hint_hold_ms 0", [](const Theme& t) { return t.row_hint_hold_ms == 0; }},
      {"caret_blink_ms 1060", [](const Theme& t) { return t.caret_blink_ms == 1060; }},
      {"caret_blink_timeout_ms 4000", [](const Theme& t) { return t.caret_blink_timeout_ms == 4000; }},
      {"section_titles false", [](const Theme& t) { return !t.section_titles; }},
      {"caret_fade true", [](const Theme& t) { return t.caret_fade; }},
      {"window_fade false", [](const Theme& t) { return !t.window_fade; }},
      {"row_hint key", [](const Theme& t) { return t.row_hint == RowHint::Key; }},
      {"window_background blurred", [](const Theme& t) { return t.window_background == WindowBackground::Blurred; }},
  };
  for (const Theme& t : {Theme::dark(), Theme::light()})
    for (const auto& r : rows) EXPECT_TRUE(r.holds(t)) << r.name;
}

TEST(BuiltinThemes, RowChipsAndSkins) {
  struct Row {
    const char* name;
    std::optional<domain::Icon> Theme::*icon;
    Label Theme::*label;
    std::optional<std::string> icon_name;
    const char* text;
  };
  // An empty icon_name means that the chip must have no icon, which is not the same as an icon
  // with an empty name. Of the three chips, recent is the one that starts with an icon, and
  // actions the one that starts with text.
  const Row rows[] = {
      {"pin", &Theme::pin_icon, &Theme::pin_label, std::nullopt, ""},
      {"recent", &Theme::recent_icon, &Theme::recent_label, "clock", ""},
      {"actions", &Theme::actions_icon, &Theme::actions_label, std::nullopt, "⇥"},
  };
  for (const Theme& t : {Theme::dark(), Theme::light()}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      if (r.icon_name) {
        // ASSERT stops the test before the next line would read an empty optional. The parentheses
        // there are needed because the arrow binds tighter than the member pointer access.
        ASSERT_TRUE(t.*r.icon);
        EXPECT_EQ((t.*r.icon)->name(), *r.icon_name);
      } else {
        EXPECT_FALSE(t.*r.icon);
      }
      EXPECT_EQ((t.*r.label).str(), r.text);
    }
    EXPECT_EQ(t.enter_hint.str(), "↵");
    EXPECT_TRUE(t.images.empty());
    EXPECT_TRUE(t.skins.empty());
  }
}

TEST(BuiltinThemes, LightDiffersOnlyInPaletteAndComponents) {
  // Turns light into dark by swapping in the six palette colours. If the two themes differed in
  // anything else, such as a size, a font or a fixed colour, the final comparison would fail.
  Theme light = Theme::light();
  Theme dark = Theme::dark();
  for (ColorField f : {&Theme::background, &Theme::surface, &Theme::border, &Theme::text, &Theme::muted,
                       &Theme::accent})
    light.*f = dark.*f;
  // Has to come after the whole palette is copied, since the components still hold the colours
  // derived from light until this call.
  Theme::derive_components(light);
  EXPECT_EQ(light, dark);
}

TEST(ThemeNamed, BuiltInNamesAreExact) {
  struct Case {
    const char* name;
    bool light;
    bool warns;
  };
  // Names match by exact case, so "Dark" is unknown, and so is the empty name. Both give the dark
  // theme, which makes the warning the one sign that tells a fallback from a real request for
  // dark.
  const Case cases[] = {{"dark", false, false}, {"light", true, false}, {"Dark", false, true},
                        {"", false, true},      {"neon", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    Theme t = Theme::named(c.name);
    EXPECT_EQ(t, c.light ? Theme::light() : Theme::dark());
    auto warned = cap.find("unknown theme; falling back to dark");
    // Stops the test if the count is wrong, so that reading the first entry below is valid.
    ASSERT_EQ(warned.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warned[0].field("name")->value, c.name);
    }
  }
}

TEST(ThemeDerivation, AlphaIsReplacedNotMultiplied) {
  Theme t = Theme::dark();
  // An alpha other than 1 is what makes the two rules differ. Multiplying would give 0.96 for
  // selection_text and 0.0672 for row_hover; replacing gives exactly 1 and 0.07. The lightness
  // must pass through unchanged.
  t.text = hsla(0, 0, 0.96f, 0.96f);
  Theme::derive_components(t);
  EXPECT_EQ(t.selection_text.a, 1.0f);
  EXPECT_EQ(t.row_hover.a, 0.07f);
  EXPECT_EQ(t.row_hover.l, 0.96f);
}

TEST(ThemeCopy, IsAFullValueCopy) {
  Theme a = Theme::dark();
  Theme b = a;
  EXPECT_EQ(a, b);
  // Changes one colour and one text in the copy. The text is included because, unlike a float, its
  // storage could be shared, and a change to b must not show in a.
  b.accent = hsla(10, 1, 0.5f, 1);
  b.enter_hint = Label("x");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.accent, Theme::dark().accent);
  EXPECT_EQ(a.enter_hint.str(), "↵");
}

TEST(ColourEquality, IsBitExact) {
  // Ordinary float comparison gives the opposite answer in both cases: 0.0 equals -0.0, and NaN is
  // not equal to itself. Comparing bits means that a theme holding a NaN still equals its own
  // copy, and that a component counts as following the palette only on an exact match.
  HslaColor zero{0, 0, 0, 1}, negzero{-0.0f, 0, 0, 1};
  EXPECT_FALSE(zero == negzero);
  HslaColor nan{std::nanf(""), 0, 0, 1};
  EXPECT_TRUE(nan == nan);
  // Both stops are the same colour, so this gradient would paint like the solid fill. The two
  // still differ, because the kind of fill is part of the comparison.
  Gradient g{90, zero, zero};
  EXPECT_EQ(Fill(g), Fill(g));
  EXPECT_NE(Fill(g), Fill::solid(zero));
}

TEST(ParseHex, Forms) {
  struct Case {
    const char* text;
    std::optional<std::array<int, 4>> rgba;
  };
  // Blanks around the text are dropped and the leading # may be missing or doubled; what is left
  // must be 3, 6 or 8 hex digits. In the short form each digit is doubled, so f becomes ff, or
  // 255. In the long form the last pair is the alpha, so 80 is 128 of 255. Four digits are refused
  // rather than read as a short form with alpha, and so is any character that is not a hex digit.
  const Case cases[] = {
      {"#FFF", std::array{255, 255, 255, 255}},
      {"  #fff \t", std::array{255, 255, 255, 255}},
      {"##ffffff", std::array{255, 255, 255, 255}},
      {"fff", std::array{255, 255, 255, 255}},
      {"#0a81ff80", std::array{10, 129, 255, 128}},
      {"#000000", std::array{0, 0, 0, 255}},
      {"#ff0000", std::array{255, 0, 0, 255}},
      {"#ffff", std::nullopt},
      {"#fffff", std::nullopt},
      {"rgb(0,0,0)", std::nullopt},
      {"#ffé", std::nullopt},
      {"#ggg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = theme::parse_hex(c.text);
    ASSERT_EQ(got.has_value(), c.rgba.has_value());
    // The refused forms are done once the lack of a value is confirmed; nothing may be read from
    // got after that.
    if (!got) continue;
    gui::Rgba rgba = got->to_rgba();
    // The colour is held as hue, saturation and lightness, so converting back to RGB brings small
    // rounding errors and needs a tolerance. The alpha skips that conversion and is held to a
    // tighter check.
    EXPECT_NEAR(rgba.r * 255, (*c.rgba)[0], 0.01);
    EXPECT_NEAR(rgba.g * 255, (*c.rgba)[1], 0.01);
    EXPECT_NEAR(rgba.b * 255, (*c.rgba)[2], 0.01);
    EXPECT_FLOAT_EQ(got->a, (*c.rgba)[3] / 255.0f);
  }
  // The conversion itself: red is hue 0, full saturation, half lightness.
  EXPECT_EQ(*theme::parse_hex("#ff0000"), (HslaColor{0, 1, 0.5f, 1}));
  // Blue lies at 240 degrees, which is four sixths of the turn. Red cannot show a mistake in the
  // hue scale, because its hue is 0 in any unit.
  auto blue = *theme::parse_hex("#0000ff");
  EXPECT_FLOAT_EQ(blue.h, 4.0f / 6.0f);
}

}  // namespace
}  // namespace tarvell::ui
