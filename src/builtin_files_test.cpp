/*
 * Checks on real temporary directories which files a start writes, which it leaves alone and what
 * it logs. Most tests prepare a tree, run the functions under a log capture and compare file
 * contents and messages. The rewrite test goes further: it ages the files, runs a second start and
 * compares inodes and modification times, so a needless write shows even when the content is
 * right. The last test waits for the detached start-up thread through its log messages.
 */
#include "src/builtin_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>

#include "src/data_dir.h"
#include "src/templates.h"
#include "src/test_support.h"

namespace tarvell::shell {
namespace {

using testing::TempTree;

// Small stand-alone rows, so that expected contents can be written out. They have static storage,
// which the start-up thread test needs because the thread keeps a view of them.
constexpr plugins::BuiltinPlugin kRows[] = {
    {"clock", "name = \"clock\"\n", "return {}\n"},
    {"calculator", "name = \"calculator\"\n", "-- calc\nreturn {}\n"},
};

TEST(BuiltinFilesTest, FreshDataDirGetsEveryBuiltinFile) {
  TempTree t;
  auto paths = prepare_data_dir(t.path("data"));
  ASSERT_TRUE(paths.has_value());
  // Starts after prepare_data_dir, so messages from preparing the directory are not captured.
  log::Capture cap;
  ensure_sample_plugins(paths->builtin_plugins, kRows);
  remove_retired_plugins(paths->builtin_plugins);
  ensure_templates(paths->home);
  write_keys_reference(paths->home, ui::PluginBindings{{"ctrl-r", "plugin:clock:refresh"}});
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(testing::slurp(paths->builtin_plugins / row.name / "manifest.toml"), row.manifest);
    EXPECT_EQ(testing::slurp(paths->builtin_plugins / row.name / "main.lua"), row.script);
  }
  for (const auto& tmpl : templates::all()) EXPECT_EQ(testing::slurp(paths->home / tmpl.file_name), tmpl.text);
  const auto reference = testing::slurp(paths->home / "keys-default.toml");
  EXPECT_EQ(reference, ui::action::default_keymap_reference({{"ctrl-r", "plugin:clock:refresh"}}));
  // The comparison above uses the same generator on both sides and would hold even if the binding
  // were left out; this looks for the actual line.
  EXPECT_NE(reference.find("\"ctrl-r\" = \"plugin:clock:refresh\""), std::string::npos);
  EXPECT_TRUE(cap.find("could not write config.toml template").empty());
  // There was no "hello" folder, so removal must stay silent.
  EXPECT_FALSE(cap.contains("removed retired bundled plugin"));
}

TEST(BuiltinFilesTest, NextStartKeepsUserFilesAndRewritesOurs) {
  TempTree t;
  auto paths = prepare_data_dir(t.path("data"));
  ASSERT_TRUE(paths.has_value());
  ensure_sample_plugins(paths->builtin_plugins, kRows);
  ensure_templates(paths->home);

  t.file("data/config.toml", "");                              // emptied by the user
  std::filesystem::remove(paths->keys);                        // deleted by the user
  t.file("data/plugins/bundled/clock/main.lua", "edited");     // edited in place
  t.file("data/plugins/bundled/clock/notes.txt", "mine");      // an extra file
  t.file("data/plugins/bundled/hello/main.lua", "retired");    // left by an earlier version
  t.file("data/plugins/bundled/hello/sub/x", "");

  log::Capture cap;
  ensure_sample_plugins(paths->builtin_plugins, kRows);
  remove_retired_plugins(paths->builtin_plugins);
  ensure_templates(paths->home);
  // An emptied config.toml still exists and stays empty, while the deleted keys.toml is created
  // again from the template.
  EXPECT_EQ(testing::slurp(paths->config), "");
  EXPECT_EQ(testing::slurp(paths->keys), templates::keys_toml());
  EXPECT_EQ(testing::slurp(paths->builtin_plugins / "clock/main.lua"), "return {}\n");
  EXPECT_EQ(testing::slurp(paths->builtin_plugins / "clock/notes.txt"), "mine");
  EXPECT_FALSE(std::filesystem::exists(paths->builtin_plugins / "hello"));
  auto removed = cap.find("removed retired bundled plugin");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(testing::field(removed[0], "plugin"), "hello");

  // With the folder gone a second removal finds nothing and logs nothing.
  log::Capture again;
  remove_retired_plugins(paths->builtin_plugins);
  EXPECT_TRUE(again.events().empty());
}

// What a start does to the files the program owns.
void write_owned_files(const Paths& paths) {
  // Uses the real built-in plugins through the default argument, not kRows. Templates are left out
  // because an existing one is not rewritten.
  ensure_sample_plugins(paths.builtin_plugins);
  remove_retired_plugins(paths.builtin_plugins);
  write_keys_reference(paths.home, ui::PluginBindings{{"ctrl-r", "plugin:clock:refresh"}});
}

// A file replaced by a rename gets another inode, and a write in place or a new folder entry
// changes the modification time; together they show both ways of writing.
struct Stamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// The owned files, their folders and the data directory itself.
std::vector<std::filesystem::path> owned_entries(const Paths& paths) {
  // The data directory is listed but not walked, so of its direct files keys-default.toml alone is
  // watched. Its own time still reveals an entry created or renamed there.
  std::vector<std::filesystem::path> entries{paths.home, paths.builtin_plugins, paths.home / "keys-default.toml"};
  for (const auto& e : std::filesystem::recursive_directory_iterator(paths.builtin_plugins)) entries.push_back(e.path());
  return entries;
}

// Each set to an old modification time, so that any write, rename or new
// entry shows however fast the next start comes.
void age(const Paths& paths) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  const timespec old[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  for (const auto& p : owned_entries(paths))
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::map<std::filesystem::path, Stamp> stamps(const Paths& paths) {
  std::map<std::filesystem::path, Stamp> out;
  for (const auto& p : owned_entries(paths)) {
    // lstat, like the no-follow flag used for ageing, describes a link itself and not its target.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Seconds and nanoseconds become one number: 978307200 s and 0 ns give 978307200000000000,
    // well within 64 signed bits.
    out[p] = Stamp{st.st_ino, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return out;
}

TEST(BuiltinFilesTest, ANextStartWritesOnlyWhatDiffersFromTheProgramsText) {
  const auto& plugin = plugins::BUILTIN_PLUGINS.front();
  const auto main_lua = std::filesystem::path("plugins/bundled") / plugin.name / "main.lua";
  const auto manifest = std::filesystem::path("plugins/bundled") / plugin.name / "manifest.toml";
  const std::string reference = ui::action::default_keymap_reference({{"ctrl-r", "plugin:clock:refresh"}});
  struct Row {
    const char* what;
    std::filesystem::path file;  // relative to the data directory; empty: nothing touched
    std::function<void(const std::filesystem::path&)> edit;
    // A view into the plugin's text or into reference, which is declared before the table and so
    // outlives it.
    std::string_view text;  // what the file must hold again
  };
  const auto put = [](std::string text) {
    // Captures the text by value, since the returned function runs long after put's parameter is
    // gone.
    return [text](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; };
  };
  std::string flipped(plugin.script);
  // Flipping one bit keeps the size, so this edit can be noticed only by comparing the bytes.
  flipped[flipped.size() / 2] ^= 0x20;
  const Row rows[] = {
      {"nothing changed", {}, {}, {}},
      {"main.lua edited", main_lua, put("-- mine\n"), plugin.script},
      {"main.lua one byte different, same size", main_lua, put(flipped), plugin.script},
      {"main.lua with a line added", main_lua, put(std::string(plugin.script) + "-- more\n"), plugin.script},
      {"manifest.toml cut short", manifest, put(std::string(plugin.manifest.substr(0, 10))), plugin.manifest},
      {"manifest.toml emptied", manifest, put(""), plugin.manifest},
      {"main.lua deleted", main_lua, [](const std::filesystem::path& p) { std::filesystem::remove(p); }, plugin.script},
      {"keys-default.toml edited", "keys-default.toml", put("# mine\n"), reference},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempTree t;
    auto paths = prepare_data_dir(t.path("data"));
    ASSERT_TRUE(paths.has_value());
    write_owned_files(*paths);
    const auto edited = paths->home / row.file;
    if (row.edit) row.edit(edited);
    // Ageing comes after the edit and before the stamps, so the edited file starts out as old as
    // the rest and a later change can come only from the second start.
    age(*paths);
    const auto before = stamps(*paths);

    log::Capture cap;
    // The same arguments as in the first run, so differences come from the edit alone. A repaired
    // file is not logged either.
    write_owned_files(*paths);
    EXPECT_TRUE(cap.events().empty());
    const auto after = stamps(*paths);
    std::set<std::filesystem::path> changed;
    for (const auto& [p, stamp] : after) {
      const auto was = before.find(p);
      // The deleted main.lua has no earlier stamp, so its return counts as a change.
      if (was == before.end() || was->second != stamp) changed.insert(p);
    }
    // With no edit the set stays empty: not even a folder may have a new time, which rules out a
    // temporary file created and removed again.
    std::set<std::filesystem::path> expected;
    if (row.edit) {
      expected = {edited, edited.parent_path()};  // the rename into the folder
      EXPECT_EQ(testing::slurp(edited), row.text);
    }
    EXPECT_EQ(changed, expected);
    for (const auto& [p, stamp] : after)
      EXPECT_FALSE(p.filename().string().ends_with(".tmp")) << "a temporary left behind: " << p;
  }
}

TEST(BuiltinFilesTest, FailuresWarnAndTheRestGoesOn) {
  TempTree t;
  // Each obstacle blocks a different step: a file in place of a plugin folder, a folder in place
  // of a manifest, a folder in place of a template, and a file used as a parent directory.
  const auto bundled = t.dir("bundled");
  t.file("bundled/clock", "a file where the plugin folder must go");
  t.dir("bundled/calculator/manifest.toml/inner");  // a folder where a file must go
  t.dir("home/theme.lua");                         // a folder in a template's place: it exists
  t.file("blocked", "");
  log::Capture cap;
  ensure_sample_plugins(bundled, kRows);
  ensure_template(t.path("blocked/config.toml"), "x", "config.toml");
  ensure_templates(t.path("home"));
  write_keys_reference(t.path("blocked"), ui::PluginBindings{});

  auto dir = cap.find("could not create bundled plugin dir");
  ASSERT_EQ(dir.size(), 1u);
  EXPECT_EQ(testing::field(dir[0], "plugin"), "clock");
  auto manifest = cap.find("could not write bundled manifest");
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(testing::field(manifest[0], "plugin"), "calculator");
  // The calculator's script is written although its manifest failed, so the two files do not
  // depend on each other.
  EXPECT_EQ(testing::slurp(bundled / "calculator/main.lua"), "-- calc\nreturn {}\n");
  auto tmpl = cap.find("could not write config.toml template");
  // config.toml is attempted twice, under "blocked" and under "home"; one warning means that the
  // second attempt worked.
  ASSERT_EQ(tmpl.size(), 1u);
  EXPECT_EQ(testing::field(tmpl[0], "error"), "Not a directory");
  EXPECT_FALSE(cap.contains("could not write theme.lua template")) << "an existing name is never touched";
  EXPECT_TRUE(std::filesystem::is_directory(t.path("home/theme.lua")));
  EXPECT_EQ(testing::count(cap, "could not write keys-default.toml reference"), 1u);
}

TEST(BuiltinFilesTest, ShadowWarningNamesTheUserCopy) {
  TempTree t;
  t.file("plugins/clock/manifest.toml", "name = \"clock\"\n");
  t.dir("plugins/calculator");  // no manifest: no copy
  log::Capture cap;
  warn_shadowed_bundled_plugins(t.path("plugins"), kRows);
  auto warned = cap.events();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message,
            "a user copy of bundled plugin `clock` shadows the bundled version. Delete that directory to use the "
            "latest bundled version, or keep it to preserve your local edits.");
  // The path field names the plugin's directory, the thing the message tells the user to delete,
  // and not the manifest.
  EXPECT_EQ(testing::field(warned[0], "path"), t.path("plugins/clock").string());
  EXPECT_EQ(warned[0].level, log::Level::Warn);
}

TEST(BuiltinFilesTest, StartupThreadReconcilesTheLoginItemThenChecksForShadows) {
  TempTree t;
  t.file("plugins/calculator/manifest.toml", "name = \"calculator\"\n");
  log::Capture cap;
  spawn_startup_thread(true, t.path("plugins"),
                       login_item::Context{"/opt/Tarvell.app/tarvell",
                                           Env{std::nullopt, t.path("xdg").string(), std::nullopt, std::nullopt}},
                       kRows);
  const std::string shadow =
      "a user copy of bundled plugin `calculator` shadows the bundled version. Delete that directory to use the "
      "latest bundled version, or keep it to preserve your local edits.";
  // The thread is detached and cannot be joined. Its shadow warning comes after the login item
  // step, so once the warning is there the earlier message is too. "calculator" is the last row,
  // so no further manifest is looked up in the tree afterwards.
  ASSERT_TRUE(testing::eventually([&] { return cap.contains(shadow); }));
  std::vector<std::string> seen;
  // Other captured messages are ignored; just the relative order of these two counts.
  for (const auto& e : cap.events())
    if (e.message == shadow || e.message == "registered as login item") seen.push_back(e.message);
  EXPECT_EQ(seen, (std::vector<std::string>{"registered as login item", shadow}));
  EXPECT_TRUE(std::filesystem::exists(t.path("xdg/autostart/tarvell.desktop")));
}

}  // namespace
}  // namespace tarvell::shell
