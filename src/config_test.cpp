/*
 * Checks the configuration path from text on disk to resolved index settings, mostly through
 * tables whose rows name an input and its expected result. The first test writes each document to
 * a temporary config.toml and loads it through reload, then through read when an error is
 * expected. The others call expand_path, home_dir and IndexConfig directly with made-up home
 * folders, so the real environment plays no part. Captured logs show whether a problem was warned
 * about or passed over silently.
 */
#include "src/config.h"

#include "src/test_support.h"

namespace tarvell::shell {
namespace {

using testing::TempTree;

// Applies `change` to a default ConfigFile, so a row states just what differs and follows along
// when a default changes.
ConfigFile with(auto change) {
  ConfigFile c;
  change(c);
  return c;
}

TEST(ConfigTest, DocumentsMapToDefaultsOrToTheirError) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<ConfigFile> want;  // nothing: an error starting with `error`
    std::string error = "";
  };
  // Expected errors are matched by their beginning, because key and position follow. Rows for
  // syntax errors and repeated keys give only the prefix, as the rest is the parser's own wording.
  const Row rows[] = {
      {"empty file", "", ConfigFile{}},
      {"comments only", "# nothing\n\n   # at all\n", ConfigFile{}},
      {"partial [index]", "[index]\nmax_depth = 3\n", with([](ConfigFile& c) { c.index.max_depth = 3; })},
      {"empty lists", "[index]\npaths = []\nextensions = []\nignore_dirs = []\n", with([](ConfigFile& c) {
         // An empty `paths` removes the two default folders. The optional lists become present but
         // empty, which the model keeps distinct from nullopt; only IndexConfig treats the two
         // alike.
         c.index.paths.clear();
         c.index.extensions = std::vector<std::string>{};
         c.index.ignore_dirs = std::vector<std::string>{};
       })},
      {"every section", "[home]\npinned = [\"clock\", \"currency:1 usd to mxn\"]\ncount = 3\nshow_recents = false\n"
                        "[startup]\nlaunch_at_login = true\n[appearance]\ntheme = \"light\"\n"
                        "[hotkey]\nsummon = \"\"\n[updates]\ncheck = false\n",
       with([](ConfigFile& c) {
         // Positional: show_recents, count, pinned.
         c.home = {false, 3, {"clock", "currency:1 usd to mxn"}};
         c.startup.launch_at_login = true;
         c.appearance.theme = "light";
         // An empty hotkey is kept as written and does not fall back to "ctrl+space".
         c.hotkey.summon = "";
         c.updates.check = false;
       })},
      {"unknown keys and plugin tables", "[home]\nshiny = 1\n[plugins.clock]\nformat = \"24h\"\n[elsewhere]\nx = 1\n",
       ConfigFile{}},
      {"huge max_depth stays whole", "[index]\nmax_depth = 9223372036854775807\n",
       with([](ConfigFile& c) { c.index.max_depth = 9223372036854775807ull; })},
      {"negative count", "[home]\ncount = -1\n", std::nullopt, "config.toml parse failed: invalid value: integer `-1`"},
      {"fractional depth", "[index]\nmax_depth = 2.5\n", std::nullopt,
       "config.toml parse failed: invalid type: floating point `2.5`, expected u64"},
      {"string for a boolean", "[home]\nshow_recents = \"yes\"\n", std::nullopt,
       "config.toml parse failed: invalid type: string \"yes\", expected a boolean"},
      {"string for a list", "[index]\npaths = \"~/Code\"\n", std::nullopt,
       "config.toml parse failed: invalid type: string \"~/Code\", expected a sequence"},
      {"number in a list", "[home]\npinned = [\"clock\", 3]\n", std::nullopt,
       "config.toml parse failed: invalid type: integer `3`, expected a string"},
      {"index not a table", "index = 3\n", std::nullopt, "config.toml parse failed: invalid type: integer `3`, expected struct IndexSection"},
      {"home not a table", "home = \"x\"\n", std::nullopt, "config.toml parse failed: invalid type: string \"x\", expected struct HomeSection"},
      {"startup not a table", "startup = true\n", std::nullopt, "config.toml parse failed: invalid type: boolean `true`, expected struct StartupSection"},
      {"appearance not a table", "appearance = []\n", std::nullopt, "config.toml parse failed: invalid type: sequence, expected struct AppearanceSection"},
      {"hotkey not a table", "hotkey = 1\n", std::nullopt, "config.toml parse failed: invalid type: integer `1`, expected struct HotkeySection"},
      {"updates not a table", "updates = 1.5\n", std::nullopt, "config.toml parse failed: invalid type: floating point `1.5`, expected struct UpdatesSection"},
      {"one bad value rejects valid sections", "[appearance]\ntheme = \"light\"\n[home]\ncount = -1\n", std::nullopt,
       "config.toml parse failed: "},
      {"syntax error", "[index\n", std::nullopt, "config.toml parse failed: "},
      {"key given twice", "[home]\ncount = 1\ncount = 2\n", std::nullopt, "config.toml parse failed: "},
      {"not UTF-8", "[appearance]\ntheme = \"\xff\"\n", std::nullopt,
       "config.toml unreadable: stream did not contain valid UTF-8"},
  };
  TempTree t;
  const auto path = t.path("config.toml");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    t.file("config.toml", row.text);
    // One capture per row, so a warning from an earlier row cannot add to this row's count.
    log::Capture cap;
    auto loaded = LoadedConfig::reload(path);
    if (row.want) {
      // ASSERT leaves the whole test, skipping the remaining rows; it is needed because the next
      // line dereferences `loaded`.
      ASSERT_TRUE(loaded.has_value()) << loaded.error();
      EXPECT_EQ(static_cast<const ConfigFile&>(*loaded), *row.want);
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_TRUE(loaded.error().starts_with(row.error)) << loaded.error();
      // The start-up read falls back to every default, with one warning.
      EXPECT_EQ(static_cast<const ConfigFile&>(LoadedConfig::read(path)), ConfigFile{});
      // read runs reload again on the same file, so its warning must carry the same error text as
      // the first call, plus the suffix.
      auto warned = cap.find(loaded.error() + "; using defaults");
      EXPECT_EQ(warned.size(), 1u);
    }
  }
  // The last row left invalid text behind; with the file gone, reload has to give defaults instead
  // of an error.
  std::filesystem::remove(path);
  EXPECT_EQ(static_cast<const ConfigFile&>(LoadedConfig::reload(path).value()), ConfigFile{});
  // A directory at the same path does exist, so it must be an error and not pass for a missing
  // file.
  t.dir("config.toml");
  auto dir = LoadedConfig::reload(path);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), "config.toml unreadable: not a regular file");
}

TEST(ConfigTest, ExpandPathTable) {
  struct Row {
    const char* entry;
    bool has_home;
    std::optional<std::string> want;
    bool warns;
  };
  // `warns` separates the two ways to be dropped: malformed entries such as "~bob/Code" or ""
  // warn, while "~" entries without a home vanish silently. The padded rows show that trimming
  // comes before the "~" test.
  const Row rows[] = {
      {"  ~/Code  ", true, "/home/u/Code", false},
      {"~", true, "/home/u", false},
      {"\t~\n", true, "/home/u", false},
      {"/Volumes/Data", true, "/Volumes/Data", false},
      {"Documents", true, std::nullopt, true},
      {"", true, std::nullopt, true},
      {"~bob/Code", true, std::nullopt, true},
      {"~/Code", false, std::nullopt, false},
      {"~", false, std::nullopt, false},
      {"/abs", false, "/abs", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry);
    log::Capture cap;
    const auto home = row.has_home ? std::optional<std::filesystem::path>("/home/u") : std::nullopt;
    auto got = expand_path(row.entry, home);
    EXPECT_EQ(got.has_value(), row.want.has_value());
    if (got && row.want) EXPECT_EQ(got->string(), *row.want);
    EXPECT_EQ(testing::count(cap, "index path is not absolute or ~-rooted, ignored"), row.warns ? 1u : 0u);
  }
}

TEST(ConfigTest, HomeDirTable) {
  struct Row {
    std::optional<std::string> home, userprofile;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"/home/u", "/users/u", "/home/u"},
      {"", "/users/u", "/users/u"},
      {"relative", "/users/u", "/users/u"},
      {std::nullopt, "/users/u", "/users/u"},
      {std::nullopt, "C:\\Users\\u", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.home.value_or("<unset>") + " / " + row.userprofile.value_or("<unset>"));
    // The first two fields are the data directory overrides, which home_dir does not read.
    auto got = home_dir(Env{std::nullopt, std::nullopt, row.home, row.userprofile});
    if (row.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->string(), *row.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "cannot determine home directory: $HOME and %USERPROFILE% are unset");
    }
  }
}

TEST(ConfigTest, IndexConfigResolvesAndComparesPathsByComponents) {
  ConfigFile c;
  // "relative" must drop out while the other two keep their order and their spelling, doubled
  // separator included.
  c.index.paths = {"~/Code", "/srv//data/", "relative"};
  c.index.app_paths = {"~"};
  c.index.extensions = std::vector<std::string>{};
  c.index.ignore_dirs = std::vector<std::string>{"vendor"};
  auto ic = IndexConfig::from_loaded(c, std::filesystem::path("/home/u"));
  EXPECT_EQ(ic.roots, (std::vector<std::filesystem::path>{"/home/u/Code", "/srv//data/"}));
  EXPECT_EQ(ic.app_roots, std::vector<std::filesystem::path>{"/home/u"});
  EXPECT_EQ(ic.extensions, DEFAULT_EXTENSIONS);
  EXPECT_EQ(ic.ignore_dirs, std::vector<std::string>{"vendor"});
  EXPECT_EQ(DEFAULT_EXTENSIONS.size(), 53u);
  EXPECT_EQ(DEFAULT_IGNORE_DIRS.size(), 18u);
  // Both default folders start with "~/", so without a home none of them resolves.
  EXPECT_TRUE(IndexConfig::from_loaded(ConfigFile{}, std::nullopt).roots.empty());

  auto other = ic;
  // Same folders in another spelling: a trailing separator added to the first, the doubled and
  // trailing ones removed from the second.
  other.roots = {"/home/u/Code/", "/srv/data"};
  EXPECT_EQ(ic, other);
  other.roots = {"/srv/data", "/home/u/Code"};
  EXPECT_NE(ic, other) << "order matters";
  other = ic;
  // Names the same folder on disk in the plain case, but has the extra components "x" and ".." and
  // so compares unequal.
  other.roots.back() = "/srv/data/x/..";
  EXPECT_NE(ic, other) << "paths are not made canonical";
  // Reset from `ic` each time, so exactly one field differs in each comparison.
  other = ic;
  other.max_depth = 7;
  EXPECT_NE(ic, other);
  other = ic;
  other.app_roots.clear();
  EXPECT_NE(ic, other);
}

}  // namespace
}  // namespace tarvell::shell
