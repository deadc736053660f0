/*
 * Pins the behaviour of the domain records one type at a time: text cleaning, ids, packed paths,
 * glyph lookup, keys, widget trees, ranking and scores. Most tests build a value through its
 * factory and compare the outcome with a literal, several of them from a table of input and
 * expected pairs. The tests share no state, so they can run in any order. Many expectations fix
 * text or numbers that other parts store or send, so changing one means changing that format too.
 */
#include "domain/records.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace tarvell::domain {
namespace {

// The leading U+3000 is a three-byte space, so trimming by single ASCII bytes would leave it in
// place. É must become é, which needs the Unicode mapping, while ß stays ß because this is
// lower-casing and not case folding, which would give "ss".
TEST(SearchQueryTest, TrimsAndLowerCases) {
  const SearchQuery q = SearchQuery::create("\u3000  Straße ÉCOLE\t");
  EXPECT_EQ(q.text, "Straße ÉCOLE");
  EXPECT_EQ(q.normalized, "straße école");
  EXPECT_EQ(SearchQuery::create(" \n ").text, "");
}

// Trimming has to come after the other two steps. In the first case U+200B is dropped and the bell
// becomes a space, and only then can both trailing spaces go, leaving "Safari". Control characters
// turn into spaces so that "Foo" and "Bar" stay two words, while invisible ones such as the soft
// hyphen vanish and join their neighbours. A name made only of invisible characters ends up empty.
TEST(ApplicationTest, DisplayNameCleaning) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"\u200BSafari\a ", "Safari"},
      {"Foo\tBar", "Foo Bar"},
      {"A\u00ADB", "AB"},
      {"\u200B\u200B\u200B", ""},
      {"Plain Name", "Plain Name"},
      {"  Padded\u00A0", "Padded"},
      {"\u202ERTL\u202C\u2066x\u2069\uFEFF", "RTLx"},
      {"Line\nBreak\u0085End", "Line Break End"},
      {"Del\x7Fx", "Del x"},
      {"\u061C\u2060\u2064\u200F", ""},
      {"Zero\u200Cwidth", "Zerowidth"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_display_name(c.input), c.expected) << c.input;
    // The factory must clean the name by the same rules, so each case also runs through create.
    EXPECT_EQ(Application::create("/Applications/X.app", c.input, {}, {}, {}).display_name,
              c.expected)
        << c.input;
  }
}

// The id is not a parameter: create derives it from the path alone, so equal paths give equal ids
// whatever the other fields hold.
TEST(ApplicationTest, CreateKeepsOptionalFieldsAndDerivesId) {
  const Application app = Application::create("/Applications/Safari.app", "Safari",
                                               "com.apple.Safari", "/cache/icons/1.png", "17.1");
  EXPECT_EQ(app.path, "/Applications/Safari.app");
  EXPECT_EQ(app.bundle_id, "com.apple.Safari");
  EXPECT_EQ(app.icon_path, std::filesystem::path("/cache/icons/1.png"));
  EXPECT_EQ(app.version, "17.1");
  EXPECT_EQ(app.id, AppId::from_path("/Applications/Safari.app"));
  const Application bare = Application::create("/A.app", "A", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(bare.bundle_id || bare.icon_path || bare.version);
}

// A fixed number guards the hash itself. Usage keys hold this decimal text, so another algorithm
// or seed would stop matching the keys already stored.
TEST(AppIdTest, EmptyPathIsTheHashOfEmptyInput) {
  const AppId id = AppId::from_path("");
  EXPECT_EQ(id.value, 3244421341483603138ULL);
  EXPECT_EQ(id.to_string(), "3244421341483603138");
}

TEST(AppIdTest, StableAndDistinct) {
  EXPECT_EQ(AppId::from_path("/Applications/Safari.app"), AppId::from_path("/Applications/Safari.app"));
  EXPECT_NE(AppId::from_path("/Applications/Safari.app"), AppId::from_path("/Applications/Mail.app"));
}

// Two different bad bytes collapse into one id, which is the price of hashing valid text.
TEST(AppIdTest, InvalidUtf8IsReplacedBeforeHashing) {
  // Both paths become "/Apps/\uFFFD.app" once each ill-formed byte is replaced.
  const AppId a = AppId::from_path(std::string("/Apps/\xFF.app"));
  const AppId b = AppId::from_path(std::string("/Apps/\xFE.app"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, AppId::from_path("/Apps/\uFFFD.app"));
  // Dropping the bad byte instead of replacing it would give this path, so the two must differ.
  EXPECT_NE(a, AppId::from_path("/Apps/.app"));
}

// The value is 2^64 - 2, whose bit pattern reads as -2 when signed. The round trip keeps all 64
// bits, and the decimal text comes from the unsigned value, so no minus sign can reach a usage
// key.
TEST(AppIdTest, SignedStorageRoundTripsAndDecimalHasNoSign) {
  const AppId big{0xFFFF'FFFF'FFFF'FFFEULL};
  EXPECT_EQ(big.as_i64(), -2);
  EXPECT_EQ(AppId::from_i64(-2), big);
  EXPECT_EQ(big.to_string(), "18446744073709551614");
  EXPECT_EQ(AppId{7}.to_string(), "7");
  EXPECT_EQ(AppId{0}.to_string(), "0");
}

// Trailing slashes are skipped, so "/a/b//" is named "b", but a path ending in "." or ".." has no
// name. Only those exact components are excluded: ".hidden" and "..dots" are ordinary names.
// Invalid UTF-8 gives an empty name and no replacement character, unlike the hashing of an AppId.
TEST(IndexedFileTest, Names) {
  struct Case {
    std::string path;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"/", ""},
      {"//", ""},
      {"/a/..", ""},
      {"/a/.", ""},
      {"..", ""},
      {"", ""},
      {"/tmp/a.txt", "a.txt"},
      {"/a/b/", "b"},
      {"/a/b//", "b"},
      {"relative", "relative"},
      {"/x/.hidden", ".hidden"},
      {"/x/..dots", "..dots"},
      {std::string("/x/bad\xFFname"), ""},
      {"/x/café", "café"},
  };
  for (const auto& c : cases) {
    const IndexedFile f = IndexedFile::create(c.path);
    EXPECT_EQ(f.name, c.name) << c.path;
    // Comparing the native text shows that the path is kept exactly as given, trailing slashes
    // included.
    EXPECT_EQ(f.path.native(), c.path);
  }
}

// The inputs strain the packing: an empty path has equal start and end offsets, the embedded NUL
// needs its explicit length of 11 to survive, and 70000 characters push the offsets past what 16
// bits can hold.
TEST(FilePathsTest, PathsReadBackAsPushed) {
  const std::vector<std::string> texts = {"/a/b.txt", "", std::string("/nul\0inside", 11), "/d/bad\xFF",
                                          std::string(70000, 'x')};
  FilePaths paths;
  for (const auto& t : texts) paths.push_back(t);
  ASSERT_EQ(paths.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The index identifies a failing entry, since the texts themselves may be empty, very long or
    // unprintable.
    SCOPED_TRACE(i);
    EXPECT_EQ(paths[i], texts[i]);
  }
  std::vector<std::string> iterated(paths.begin(), paths.end());
  EXPECT_EQ(iterated, texts);
  EXPECT_EQ(FilePaths(texts), paths);
  EXPECT_NE(FilePaths({"/a", "/bc"}), FilePaths({"/ab", "/c"}));  // same text, other paths
  EXPECT_TRUE(FilePaths().empty());
}

// Names are neither trimmed nor case-folded, so a stray space or capital finds no glyph. The
// checked indexes cover both ends of the table, 0 and 32, and 33 is the first one out of range.
TEST(IconTest, FromNameIsExact) {
  EXPECT_EQ(Icon::from_name("tarvell")->index(), 26u);
  EXPECT_TRUE(Icon::from_name("tarvell")->is_product_mark());
  EXPECT_EQ(Icon::from_name("puzzle-piece")->glyph, Icon::Glyph::PuzzlePiece);
  EXPECT_EQ(Icon::from_name("adjustments-horizontal")->index(), 0u);
  EXPECT_EQ(Icon::from_name("window")->index(), 32u);
  EXPECT_FALSE(Icon::from_name("Puzzle-Piece"));
  EXPECT_FALSE(Icon::from_name(" pin"));
  EXPECT_FALSE(Icon::from_name("pin "));
  EXPECT_FALSE(Icon::from_name(""));
  EXPECT_FALSE(Icon::from_index(33));
}

TEST(IconTest, EveryNameRoundTripsAndHashesByValue) {
  std::unordered_set<Icon> seen;
  for (std::size_t i = 0; i < Icon::kCount; ++i) {
    const auto icon = Icon::from_index(i);
    ASSERT_TRUE(icon);
    EXPECT_EQ(Icon::from_name(icon->name()), icon);
    seen.insert(*icon);
  }
  // A full set shows that no two indexes yield equal icons.
  EXPECT_EQ(seen.size(), Icon::kCount);
  // The loop above goes from index to name and back, so it would still pass if the name table and
  // the enumerators were out of step. These lines tie names to enumerators directly.
  EXPECT_EQ(Icon::from_name("cog-6-tooth")->glyph, Icon::Glyph::Cog6Tooth);
  EXPECT_EQ(Icon::from_name("squares-2x2")->glyph, Icon::Glyph::Squares2x2);
}

TEST(UsageTest, KindKeysAndNegativeLaunches) {
  EXPECT_EQ(to_key(UsageKind::App), "app");
  EXPECT_EQ(to_key(UsageKind::File), "file");
  EXPECT_EQ(usage_kind_from_key("file"), UsageKind::File);
  EXPECT_EQ(usage_kind_from_key("App"), std::nullopt);
  EXPECT_EQ(UsageEntry::launches_from_stored(-5), 0u);
  EXPECT_EQ(UsageEntry::launches_from_stored(12), 12u);
  std::unordered_set<UsageKind> kinds{UsageKind::App, UsageKind::File, UsageKind::App};
  EXPECT_EQ(kinds.size(), 2u);
  std::unordered_set<AppId> ids{AppId{1}, AppId{2}, AppId{1}};
  EXPECT_EQ(ids.size(), 2u);
}

// Equal labels must still give different keys, because the key is what tells one callback from
// another.
TEST(PluginActionTest, CreateGivesFreshVersion4Keys) {
  const PluginAction a = PluginAction::create("Go");
  const PluginAction b = PluginAction::create("Go");
  EXPECT_EQ(a.label, "Go");
  const auto* ka = std::get_if<invocation::Callback>(&a.invocation.kind);
  const auto* kb = std::get_if<invocation::Callback>(&b.invocation.kind);
  // Stops the test here if either invocation is not a Callback, as the lines below dereference
  // both pointers.
  ASSERT_TRUE(ka && kb);
  EXPECT_NE(ka->key, kb->key);
  for (const std::string& key : {ka->key, kb->key}) {
    ASSERT_EQ(key.size(), 36u);
    for (std::size_t i = 0; i < key.size(); ++i) {
      const std::size_t pos = i + 1;  // counting from 1
      if (pos == 9 || pos == 14 || pos == 19 || pos == 24) {
        EXPECT_EQ(key[i], '-') << key;
      } else {
        EXPECT_TRUE((key[i] >= '0' && key[i] <= '9') || (key[i] >= 'a' && key[i] <= 'f')) << key;
      }
    }
    // In a version-4 UUID the character at index 14 is the version digit, and the one at index 19
    // carries the variant bits 10xx, which leaves 8, 9, a or b.
    EXPECT_EQ(key[14], '4') << key;
    EXPECT_NE(std::string_view("89ab").find(key[19]), std::string_view::npos) << key;
    // A callback's identity is its bare key, without the kind prefix the other invocations get.
    EXPECT_EQ(a.invocation.key(), ka->key);
  }
}

// Payload text goes in as it is, spaces and all, after a prefix that keeps kinds apart: a command
// and a target of the same name get different keys.
TEST(PluginInvocationTest, Keys) {
  struct Case {
    PluginInvocation invocation;
    std::string key;
  };
  const std::vector<Case> cases = {
      {invocation::Callback{"cb-1"}, "cb-1"},
      {invocation::Command{"reload"}, "command:reload"},
      {invocation::Complete{"cal 2+2"}, "complete:cal 2+2"},
      {invocation::Target{"docs"}, "target:docs"},
      {invocation::Pick{"folders"}, "pick:folders"},
      {invocation::Capture{"hotkey"}, "capture:hotkey"},
      {invocation::Agent{"claude", "hello"}, "agent:claude:hello"},
      {invocation::NewConversation{}, "agent:new-conversation"},
      {invocation::Update{UpdateChoice::Check}, "update:check"},
      {invocation::Update{UpdateChoice::Install}, "update:install"},
      {invocation::Update{UpdateChoice::Later}, "update:later"},
      {invocation::Update{UpdateChoice::Skip}, "update:skip"},
      {invocation::Update{UpdateChoice::Relaunch}, "update:relaunch"},
      {invocation::Update{UpdateChoice::Notes}, "update:notes"},
      {invocation::Update{UpdateChoice::Highlights}, "update:highlights"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.invocation.key(), c.key);
  // Covers the seven choices by number, so a new enumerator needs a higher bound here.
  for (std::size_t i = 0; i < 7; ++i) {
    const auto choice = static_cast<UpdateChoice>(i);
    EXPECT_EQ(update_choice_from_key(to_key(choice)), choice);
  }
  EXPECT_EQ(update_choice_from_key("Check"), std::nullopt);
}

TEST(WidgetTest, DefaultsKindNamesAndEquality) {
  const widget::Label label{.text = "hi"};
  EXPECT_FALSE(label.bold || label.muted || label.small);
  EXPECT_FALSE(label.color);

  // The nesting puts a row and a canvas inside a column, so the checks below have to reach through
  // two levels of children.
  const PluginWidget tree = widget::Column{{
      widget::Row{{widget::Label{.text = "a"}, widget::Icon{*Icon::from_name("pin"), true}}, true},
      widget::Canvas{10, 20, {canvas::Line{0, 0, 1, 1, "#fff", 2}, canvas::Circle{.cx = 1, .cy = 1, .r = 3}}},
  }};
  EXPECT_EQ(tree.kind_name(), "column");
  const PluginWidget copy = tree;
  EXPECT_EQ(copy, tree);
  PluginWidget changed = tree;
  // Flips one flag on a nested row. The trees can only differ if equality descends into children,
  // and the copy must own its children for the original to stay as it was.
  std::get<widget::Row>(std::get<widget::Column>(changed.kind).children[0].kind).spread = false;
  EXPECT_NE(changed, tree);

  // Names are looked up by the variant's index, so the order of alternatives and the order of
  // kKindNames must match. Reordering one alone fails here.
  const std::vector<std::pair<PluginWidget, std::string_view>> kinds = {
      {widget::Label{}, "label"},     {widget::Button{}, "button"}, {widget::Toggle{}, "toggle"},
      {widget::Row{}, "row"},         {widget::Column{}, "column"}, {widget::Table{}, "table"},
      {widget::Image{}, "image"},     {widget::Icon{}, "icon"},     {widget::Canvas{}, "canvas"},
      {widget::Markdown{}, "markdown"},
  };
  for (const auto& [w, name] : kinds) EXPECT_EQ(w.kind_name(), name);

  EXPECT_EQ(CanvasCmd(canvas::Text{}).op(), "text");
  EXPECT_EQ(CanvasCmd(canvas::Rect{}).op(), "rect");
}

// The first two buffers are separate allocations with equal bytes, so comparing handles would call
// them different. A null handle and a file path must both compare unequal to real bytes.
TEST(WidgetTest, ImageBytesCompareByContent) {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  auto same = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  auto other = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9});
  EXPECT_EQ(widget::Image{bytes}, widget::Image{same});
  EXPECT_NE(widget::Image{bytes}, widget::Image{other});
  EXPECT_NE(widget::Image{bytes}, widget::Image{ImageBytes{}});
  EXPECT_NE(widget::Image{bytes}, widget::Image{std::filesystem::path("/a.png")});
  EXPECT_EQ(widget::Image{std::filesystem::path("/a.png")},
            widget::Image{std::filesystem::path("/a.png")});
}

TEST(RankedItemTest, OnlyPluginRowsCarryRankedFlag) {
  EXPECT_TRUE(is_ranked(Application::create("/A.app", "A", {}, {}, {})));
  EXPECT_TRUE(is_ranked(IndexedFile::create("/a.txt")));
  PluginRow row;
  EXPECT_FALSE(is_ranked(row));
  row.ranked = true;
  EXPECT_TRUE(is_ranked(row));
  // The index follows the order of the alternatives: application 0, file 1, plugin row 2.
  EXPECT_EQ(RankedItem(row).index(), 2u);
}

// NaN needs its own check because it is neither below 0 nor above 1, so the clamp alone would
// return it unchanged. Infinity is handled by the upper bound.
TEST(ScoreTest, ClampTurnsNanIntoZero) {
  EXPECT_EQ(clamp_score(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  EXPECT_EQ(clamp_score(-0.5f), 0.0f);
  EXPECT_EQ(clamp_score(1.5f), 1.0f);
  EXPECT_EQ(clamp_score(std::numeric_limits<float>::infinity()), 1.0f);
  EXPECT_EQ(clamp_score(0.25f), 0.25f);
}

// The defaulted comparison goes through the fields in declaration order. The labels run the
// opposite way, z, y, x in the expected order, so sorting by label first would be noticed.
TEST(MenuCommandTest, SortsByPluginThenCommand) {
  std::set<MenuCommand> sorted{{"b", "a", "x"}, {"a", "z", "y"}, {"a", "b", "z"}};
  std::vector<MenuCommand> got(sorted.begin(), sorted.end());
  EXPECT_EQ(got[0].command, "b");
  EXPECT_EQ(got[1].command, "z");
  EXPECT_EQ(got[2].plugin, "b");
}

}  // namespace
}  // namespace tarvell::domain
