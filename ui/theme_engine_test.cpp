/*
 * Checks the theme engine from outside, against real files in a temporary data directory. A test
 * writes theme files and images, makes an engine for one theme name, runs rebuild and then
 * compose, and compares the theme, the problem texts, the chosen base or the decode counter.
 * Several tests then change the files and run the same engine again, because what it keeps between
 * runs (compiled Lua, the last fingerprint, the image cache) is part of what they check. Where
 * whole problem lists are compared, order counts: rebuild's texts come before compose's.
 */
#include "ui/theme_engine.h"

#include "ui/skin_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

namespace tarvell::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::TempDir;
using testing_support::write_png;
using testing_support::write_text;

// The parse result is dereferenced unchecked, so pass only valid colour literals.
HslaColor hex(const char* s) { return *theme::parse_hex(s); }

// A data directory in a temporary folder.
class Engine : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_.path(); }
  fs::path themes() const { return tmp_.path() / "themes"; }
  // Creates the themes folder but neither user file: an absent theme.toml or theme.lua is normal
  // and adds no problem.
  ThemeEngine engine(std::string name) {
    fs::create_directories(themes());
    return ThemeEngine(ThemeSources{std::move(name), themes(), data() / "theme.toml", data() / "theme.lua"});
  }
  // rebuild then compose; the problems of both.
  std::pair<Theme, std::vector<std::string>> build(ThemeEngine& e) {
    // rebuild goes first because compose works from the base and the compiled Lua it leaves. It
    // also makes the next compose give a theme even when nothing changed, which the check below
    // relies on.
    auto problems = e.rebuild();
    auto c = e.compose();
    EXPECT_TRUE(c);
    // The test has failed by now; the dark theme lets the caller's checks run on without reading
    // an empty optional.
    if (!c) return {Theme::dark(), problems};
    problems.insert(problems.end(), c->problems.begin(), c->problems.end());
    return {c->theme, problems};
  }
  // A fixture member, so the folder outlasts the engines, which are locals of the test bodies.
  TempDir tmp_;
};

// The file under the built-in name is broken on purpose: had it been opened, the problem list
// would not be empty.
TEST_F(Engine, BuiltinNamesNeverReadAFile) {
  write_text(themes() / "light.toml", "not [ toml");
  auto e = engine("light");
  auto [t, problems] = build(e);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(t, Theme::light());
  EXPECT_TRUE(std::holds_alternative<ThemeEngine::Builtin>(e.base()));
}

// Both forms of the theme exist with different accents, so the colour tells which one was read.
// The flat themes/neon.toml wins over themes/neon/theme.lua, and the base folder is the one that
// holds the file read.
TEST_F(Engine, NamedThemeCandidatesInOrder) {
  write_text(themes() / "neon.toml", "[colors]\naccent = \"#ff0000\"\n");
  write_text(themes() / "neon" / "theme.lua", "return { colors = { accent = '#00ff00' } }");
  auto e = engine("neon");
  auto [t, problems] = build(e);
  EXPECT_TRUE(problems.empty());
  EXPECT_TRUE(std::holds_alternative<ThemeEngine::Toml>(e.base()));
  EXPECT_EQ(e.base_folder(), themes());
  EXPECT_EQ(t.accent, hex("#ff0000"));

  fs::remove(themes() / "neon.toml");
  fs::create_directories(themes() / "neon.toml");  // a folder is no candidate
  // The same engine is used again: rebuild must look the base up afresh and not keep the earlier
  // choice.
  auto [t2, problems2] = build(e);
  EXPECT_TRUE(problems2.empty());
  EXPECT_TRUE(std::holds_alternative<ThemeEngine::Lua>(e.base()));
  EXPECT_EQ(e.base_folder(), themes() / "neon");
  EXPECT_EQ(t2.accent, hex("#00ff00"));
}

// The script sets the accent only when ctx.appearance is the configured name, so #123456 proves
// that Lua sees 'neon' although the colours underneath are dark.
TEST_F(Engine, UnknownThemeRendersDarkAndKeepsItsNameForLua) {
  write_text(data() / "theme.lua",
             "return theme(function(ctx) if ctx.appearance == 'neon' then colors({ accent = '#123456' }) end end)");
  auto e = engine("neon");
  auto [t, problems] = build(e);
  EXPECT_THAT(problems, ElementsAre("unknown theme 'neon' (no built-in, nothing in themes/) — using dark"));
  EXPECT_EQ(t.accent, hex("#123456"));
  EXPECT_EQ(t.background, Theme::dark().background);
}

TEST_F(Engine, ThemeNamesThatLeaveTheThemesFolderAreUnknown) {
  // Files that a name joined into themes/<name>.toml would reach.
  write_text(data() / "evil.toml", "[colors]\naccent = \"#ff0000\"\n");
  // The folder form is reachable too: themes/../x/theme.toml is this file.
  write_text(data() / "x" / "theme.toml", "[colors]\naccent = \"#ff0000\"\n");
  // The next three sit inside themes/ and match by plain joining: ".hidden" gives .hidden.toml,
  // "." gives ..toml and an empty name gives .toml.
  write_text(themes() / ".hidden.toml", "[colors]\naccent = \"#ff0000\"\n");
  write_text(themes() / "..toml", "[colors]\naccent = \"#ff0000\"\n");
  write_text(themes() / ".toml", "[colors]\naccent = \"#ff0000\"\n");
  // A backslash counts as a separator here. The last name is built with its length of 7, since a
  // plain C string would end at the NUL and become the harmless "evil".
  const std::string names[] = {"", "../evil", "../x", "sub/../../evil", "..\\evil", ".", "..", ".hidden",
                               std::string("evil\0.x", 7)};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto e = engine(name);
    auto [t, problems] = build(e);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "unknown theme '" + name + "' (no built-in, nothing in themes/) — using dark");
    EXPECT_EQ(t.accent, Theme::dark().accent);
  }
  // Only a leading dot is refused; dots and spaces further in are ordinary characters.
  for (const char* fine : {"neon", "my theme", "v1.2"}) EXPECT_TRUE(theme_setup::is_safe_theme_name(fine));
}

// A base that fails costs only its own layer: the width from theme.toml and the result limit from
// theme.lua still land on top of dark.
TEST_F(Engine, ABrokenBaseRendersDarkUnderTheUserLayers) {
  write_text(themes() / "neon.toml", "[colors\n");
  write_text(data() / "theme.toml", "[layout]\nwindow_width = 800\n");
  write_text(data() / "theme.lua", "return { layout = { max_results = 5 } }");
  auto e = engine("neon");
  auto [t, problems] = build(e);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_THAT(problems[0], ::testing::StartsWith("theme 'neon' failed to parse — using dark: "));
  EXPECT_EQ(t.window_width, 800);
  EXPECT_EQ(t.max_results, 5u);
  EXPECT_EQ(t.accent, Theme::dark().accent);

  write_text(themes() / "bad.lua", "return 5");
  auto lua = engine("bad");
  auto [t2, problems2] = build(lua);
  ASSERT_EQ(problems2.size(), 1u);
  EXPECT_EQ(problems2[0], "theme 'bad' failed to load — using dark: theme.lua must return a table or a function, got integer");
  // A Lua base that fails to load leaves Missing, the same state as a name that was never found,
  // so compose starts from dark in both cases.
  EXPECT_TRUE(std::holds_alternative<ThemeEngine::Missing>(lua.base()));
  EXPECT_EQ(t2.window_width, 800);
}

TEST_F(Engine, UserLayerProblemsLeaveTheOtherLayers) {
  // One value of the wrong type rejects all of theme.toml, while theme.lua still applies.
  write_text(data() / "theme.toml", "[colors]\naccent = 5\n");
  write_text(data() / "theme.lua", "return { layout = { max_results = 7 } }");
  auto e = engine("dark");
  auto [t, problems] = build(e);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_THAT(problems[0], ::testing::StartsWith("theme.toml skipped: invalid type: integer `5`"));
  EXPECT_EQ(t.max_results, 7u);

  write_text(data() / "theme.toml", "[layout]\nwindow_width = 900\n");
  // A syntax error is found while compiling, so the overlay is gone and the text says "dropped".
  // The two later cases compile and fail while composing, and their text says "skipped".
  write_text(data() / "theme.lua", "return {");
  auto [t2, problems2] = build(e);
  ASSERT_EQ(problems2.size(), 1u);
  EXPECT_THAT(problems2[0], ::testing::StartsWith("theme.lua dropped — rendering base + theme.toml: theme.lua: "));
  EXPECT_FALSE(e.has_lua_overlay());
  EXPECT_EQ(t2.window_width, 900);

  write_text(data() / "theme.lua", "return function(ctx) error('boom') end");
  auto [t3, problems3] = build(e);
  ASSERT_EQ(problems3.size(), 1u);
  EXPECT_THAT(problems3[0], ::testing::StartsWith("theme.lua skipped — rendering base + theme.toml: theme.lua: "));
  EXPECT_THAT(problems3[0], HasSubstr("boom"));
  EXPECT_EQ(t3.window_width, 900);

  // The script runs well but returns a value of the wrong shape. Its text has no line and column,
  // because a Lua value carries no source position.
  write_text(data() / "theme.lua", "return { colors = 'red' }");
  auto [t4, problems4] = build(e);
  ASSERT_EQ(problems4.size(), 1u);
  EXPECT_EQ(problems4[0],
            "theme.lua skipped — rendering base + theme.toml: invalid type: string \"red\", expected struct ColorsFile");
}

// Theme files are the user's, but a FIFO or a device in their place must not
// hold the theme worker: each is unreadable, and the other layers still apply.
TEST_F(Engine, SpecialFilesInPlaceOfThemeFilesNeverBlock) {
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here; a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo((data() / "theme.lua").c_str(), 0600), 0);
  fs::create_directories(themes());
  // The comment sign and 4 << 20 letters make 4194305 bytes, one more than the limit named in the
  // expected text.
  write_text(themes() / "neon.toml", "#" + std::string(4 << 20, 'x'));
  // The link leads to a device that never reports an end of file. It is no candidate at all, so
  // the name is unknown rather than unreadable.
  fs::create_symlink("/dev/zero", themes() / "zero.toml");
  write_text(data() / "theme.toml", "[layout]\nwindow_width = 800\n");
  auto e = engine("neon");
  auto [t, problems] = build(e);
  // The user's theme.lua is named with its path: it is not being parsed, it cannot be read.
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "theme.lua unreadable — skipped: " + (data() / "theme.lua").string() + ": not a regular file",
                          "theme 'neon' unreadable — using dark: larger than 4194304 bytes"}));
  auto [again, problems_again] = build(e);
  EXPECT_TRUE(problems_again.empty()) << "a reload does not tell the same unreadable files again";
  auto zero = engine("zero");
  auto [tz, problems_zero] = build(zero);
  ASSERT_EQ(problems_zero.size(), 1u);
  EXPECT_EQ(problems_zero[0], "unknown theme 'zero' (no built-in, nothing in themes/) — using dark");
  EXPECT_EQ(t.window_width, 800);
  EXPECT_FALSE(e.has_lua_overlay());

  // The regular file must go first, since mkfifo fails on an existing path. The width then falls
  // back to dark's, as the TOML layer has nothing to give.
  fs::remove(data() / "theme.toml");
  ASSERT_EQ(::mkfifo((data() / "theme.toml").c_str(), 0600), 0);
  auto [t2, problems2] = build(e);
  EXPECT_EQ(t2.window_width, Theme::dark().window_width);
}

// The loop is at the top level of the chunk, so it never gets as far as returning a function; the
// budget has to cover that code as well.
TEST_F(Engine, AnEndlessLoopInThemeLuaIsStopped) {
  write_text(data() / "theme.lua", "while true do end");
  auto e = engine("dark");
  auto [t, problems] = build(e);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_THAT(problems[0], HasSubstr("theme.lua exceeded its instruction budget"));
  EXPECT_EQ(t, Theme::dark());
}

TEST_F(Engine, AnUnchangedComposeGivesNothing) {
  write_text(data() / "theme.lua", "return { colors = { accent = '#ff0000' } }");
  auto e = engine("dark");
  e.rebuild();
  ASSERT_TRUE(e.compose());
  EXPECT_FALSE(e.compose());
  e.rebuild();
  EXPECT_TRUE(e.compose());  // a rebuild always gives a theme
  EXPECT_FALSE(e.compose());
  // No rebuild follows this write: compose alone must notice a new theme.toml.
  write_text(data() / "theme.toml", "[layout]\nrow_gap = 3\n");
  auto changed = e.compose();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->theme.row_gap, 3);
}

TEST_F(Engine, ALuaValueThatChangesGivesANewTheme) {
  // The counter n lives outside the returned function and survives from one compose to the next.
  // The expected values hold only if each compose calls the function exactly once and rebuild does
  // not call it.
  write_text(data() / "theme.lua", R"(
    local n = 0
    return function(ctx)
      n = n + 1
      return { layout = { max_results = 1 + math.floor(n / 2) } }
    end)");
  auto e = engine("dark");
  e.rebuild();
  auto a = e.compose();  // n = 1 -> 1
  ASSERT_TRUE(a);
  auto b = e.compose();  // n = 2 -> 2
  ASSERT_TRUE(b);
  EXPECT_EQ(b->theme.max_results, 2u);
  EXPECT_FALSE(e.compose());  // n = 3 -> 2 again
}

TEST_F(Engine, ImagesResolveAgainstTheFileThatNamesThem) {
  write_png(themes() / "neon" / "w.png", 4, 4, qRgba(255, 0, 0, 255));
  write_png(data() / "row.png", 4, 4, qRgba(0, 255, 0, 255));
  // Both surfaces name w.png here, but the user's file replaces the row. Each name must resolve
  // against its own file's folder, or the row image would be sought beside the neon theme.
  write_text(themes() / "neon" / "theme.toml", "[images]\nwindow = \"w.png\"\nrow = \"w.png\"\n");
  write_text(data() / "theme.toml", "[images]\nrow = { file = \"row.png\", slice = 1 }\nmenu = \"../outside.png\"\n");
  auto e = engine("neon");
  auto [t, problems] = build(e);
  EXPECT_THAT(problems,
              ElementsAre("theme image 'menu' dropped: ../outside.png: an image path stays inside its theme's folder"));
  ASSERT_TRUE(t.skins[Surface::Window]);
  ASSERT_TRUE(t.skins[Surface::Row]);
  EXPECT_FALSE(t.skins[Surface::Menu]);
  // A path that cannot be resolved loses its declaration as well as its skin, unlike an image that
  // is merely over the budget.
  EXPECT_FALSE(t.images[Surface::Menu]);
  // The expected path is made canonical because the temporary folder may itself be reached through
  // a link.
  EXPECT_EQ(t.images[Surface::Window]->file, fs::canonical(themes() / "neon" / "w.png"));
  EXPECT_EQ(t.images[Surface::Row]->file, fs::canonical(data() / "row.png"));
  EXPECT_EQ((*t.skins[Surface::Row])->slice, (Insets{1, 1, 1, 1}));
  // Byte 1 of a pixel is green in RGBA and in BGRA order alike, so the check does not depend on
  // the channel order.
  const uchar* px = (*t.skins[Surface::Row])->image->image().constBits();
  EXPECT_EQ(px[1], 255);  // green
}

TEST_F(Engine, DecodedImagesAreSharedAndCached) {
  write_png(data() / "a.png", 4, 4, qRgba(255, 0, 0, 255));
  write_text(data() / "theme.toml",
             "[images]\nwindow = \"a.png\"\nrow = { file = \"a.png\", slice = 1, fit = \"tile\" }\n");
  auto e = engine("dark");
  auto [t, problems] = build(e);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(e.decode_count(), 1u);  // one file, one opacity: one decode
  ASSERT_TRUE(t.skins[Surface::Window] && t.skins[Surface::Row]);
  EXPECT_EQ((*t.skins[Surface::Window])->image, (*t.skins[Surface::Row])->image);
  EXPECT_EQ((*t.skins[Surface::Row])->fit, Fit::Tile);  // each surface keeps its own cut
  EXPECT_FALSE((*t.skins[Surface::Window])->slice);

  // The row's new opacity makes a new cache key, so one more decode is due; the window keeps its
  // key.
  write_text(data() / "theme.toml",
             "[images]\nwindow = \"a.png\"\nrow = { file = \"a.png\", opacity = 0.5 }\n# edited\n");
  ASSERT_TRUE(e.compose());
  EXPECT_EQ(e.decode_count(), 2u);  // the window image came from the cache

  // A touched file is decoded again.
  auto later = fs::last_write_time(data() / "a.png") + std::chrono::seconds(5);
  // The new time changes both keys, the opaque one and the half-opaque one, so two more decodes
  // bring the count from 2 to 4.
  fs::last_write_time(data() / "a.png", later);
  ASSERT_TRUE(e.compose());
  EXPECT_EQ(e.decode_count(), 4u);
  EXPECT_GT(e.image_decode_time().count(), 0);
  ASSERT_FALSE(e.compose());  // unchanged: nothing, and no decode
  EXPECT_EQ(e.decode_count(), 4u);
}

TEST_F(Engine, DecodedImagesAreCappedAt64MiB) {
  // At 4 bytes a pixel, 4096 x 2560 takes 40 MiB and 4096 x 1920 takes 30 MiB, so the two together
  // pass the 64 MiB budget.
  write_png(data() / "big.png", 4096, 2560, qRgba(1, 2, 3, 255));    // 40 MiB decoded
  write_png(data() / "more.png", 4096, 1920, qRgba(1, 2, 3, 255));   // 30 MiB
  write_png(data() / "small.png", 8, 8, qRgba(1, 2, 3, 255));
  // Decoded, this would take 40000 x 40000 x 4 bytes, about 6 GB; the file holds a header alone.
  testing_support::write_png_header_only(data() / "bomb.png", 40000, 40000);
  write_text(data() / "theme.toml",
             "[images]\nwindow = \"big.png\"\ninput = \"big.png\"\nrow = \"more.png\"\nselection = \"small.png\"\n");
  auto e = engine("dark");
  auto [t, problems] = build(e);
  std::string more = fs::canonical(data() / "more.png").string();
  std::string small = fs::canonical(data() / "small.png").string();
  // small.png would fit beside big.png, yet it is dropped: once an image passes the budget, the
  // ones after it are refused too.
  EXPECT_THAT(problems, ElementsAre("theme image 'row' dropped: " + more + ": this theme's images pass 64 MiB decoded",
                                    "theme image 'selection' dropped: " + small +
                                        ": this theme's images pass 64 MiB decoded"));
  EXPECT_TRUE(t.skins[Surface::Window]);
  EXPECT_TRUE(t.skins[Surface::Input]);  // the same image counts once
  EXPECT_FALSE(t.skins[Surface::Row]);
  EXPECT_FALSE(t.skins[Surface::Selection]);
  EXPECT_TRUE(t.images[Surface::Row]);  // the declaration stays; the surface shows its colour

  // A small file that declares a huge picture is refused from its header.
  write_text(data() / "theme.toml", "[images]\nwindow = \"bomb.png\"\nrow = \"small.png\"\n");
  auto c = e.compose();
  ASSERT_TRUE(c);
  std::string bomb = fs::canonical(data() / "bomb.png").string();
  EXPECT_THAT(c->problems, ElementsAre("theme image 'window' dropped: " + bomb +
                                           ": this theme's images pass 64 MiB decoded",
                                       "theme image 'row' dropped: " + small +
                                           ": this theme's images pass 64 MiB decoded"));
}

// The second path differs in spelling only. Equal keys must also hash equally, or the cache map
// would miss an image it already holds.
TEST_F(Engine, ImageKeysCompareComponentWise) {
  ImageSpec a, b;
  a.file = "/x/y/z.png";
  b.file = "/x//y/./z.png";
  ImageKey ka = ImageKey::of(a), kb = ImageKey::of(b);
  EXPECT_EQ(ka, kb);
  EXPECT_EQ(ImageKeyHash{}(ka), ImageKeyHash{}(kb));
  b.opacity = 0.5f;
  EXPECT_FALSE(ka == ImageKey::of(b));
}

}  // namespace
}  // namespace tarvell::ui
