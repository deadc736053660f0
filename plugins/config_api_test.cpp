/*
 * Runs short Lua snippets against the configuration functions and compares the results, the raised
 * messages and the exact bytes left in config.toml. The fixture supplies a temporary directory and
 * builds a machine with a chosen permission. Since a get reads the file anew each time, a test can
 * rewrite the file between two calls on the same machine. Log captures are opened just before the
 * calls whose warnings matter.
 */
#include "plugins/config_api.h"

#include "base/log.h"
#include "plugins/api_test_support.h"
#include "plugins/config_io.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tarvell::plugins {
namespace {

using testing::ApiMachine;
using testing::TempDir;

// Binary mode and a whole-buffer copy give the raw bytes, so the comparisons also cover blank
// lines and comments.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ConfigApiTest : public ::testing::Test {
 protected:
  std::filesystem::path config() const { return dir_.path() / "config.toml"; }
  HostEnv env() const {
    // The lists are supplied whatever the permission, so a nil from default in own scope comes
    // from the scope check and not from absent data.
    return HostEnv::beside(config()).with_list_defaults(
        {{"index.extensions", {"pdf", "md"}}, {"index.paths", {"~/Documents", "~/Desktop"}}});
  }
  // A machine for a plugin named "demo" with the given permission.
  std::unique_ptr<ApiMachine> machine(const char* permission) {
    return std::make_unique<ApiMachine>(testing::manifest(permission), env());
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Lua reads it.
  void write(std::string_view text) const { std::ofstream(config(), std::ios::binary) << text; }

  TempDir dir_;
};

TEST_F(ConfigApiTest, OwnScopeWritesThePluginTableAndKeepsTheRest) {
  write("# settings\n\n[home]\n# how many\ncount = 3\n");
  auto m = machine("\"config\"");
  EXPECT_EQ(m->eval("tarvell.config.set('zoom', 2) return 'ok'"), "ok");
  // The new table goes to the end after a blank line, and the text before it stays the same byte
  // for byte.
  EXPECT_EQ(read_file(config()), "# settings\n\n[home]\n# how many\ncount = 3\n\n[plugins.demo]\nzoom = 2\n");
  EXPECT_EQ(m->eval("return tarvell.config.get('zoom')"), "2");
  EXPECT_EQ(m->eval("return type(tarvell.config.get('zoom'))"), "number");
  // Own scope uses the key whole: home.count is a key of the plugin's table.
  EXPECT_EQ(m->eval("return tostring(tarvell.config.get('home.count'))"), "nil");
  EXPECT_EQ(m->eval("tarvell.config.set('a.b c', 'x') return tarvell.config.get('a.b c')"), "x");
  // The dot and the space force quotes; without them the key would read back as a nested path or
  // fail to parse.
  EXPECT_NE(read_file(config()).find("\"a.b c\" = \"x\""), std::string::npos);
  EXPECT_EQ(m->error_of("tarvell.config.set('', 1)"), "tarvell.config.set: empty key");
  // This key has a default list in env(), but own scope does not consult it.
  EXPECT_EQ(m->eval("return tostring(tarvell.config.default('index.extensions'))"), "nil");
}

TEST_F(ConfigApiTest, SystemScopeAddressesSectionDotField) {
  write("[home]\ncount = 1\n");
  auto m = machine("\"config:system\"");
  // The whole number 5.0 is written as the integer 5; the next call shows 5.5 replacing it as a
  // float. Calling value() makes an unexpected Lua error surface in the test.
  m->run("tarvell.config.set('home.count', 5.0)").value();
  EXPECT_EQ(read_file(config()), "[home]\ncount = 5\n");
  m->run("tarvell.config.set('home.count', 5.5)").value();
  EXPECT_EQ(read_file(config()), "[home]\ncount = 5.5\n");
  EXPECT_EQ(m->eval("return tarvell.config.get('home.count')"), "5.5");
  m->run("tarvell.config.set('home.pinned', { 'clock', 'currency:1 usd to mxn' })").value();
  EXPECT_EQ(read_file(config()), "[home]\ncount = 5.5\npinned = [\"clock\", \"currency:1 usd to mxn\"]\n");
  // An empty Lua table counts as an empty list, so the key is stored and not removed.
  m->run("tarvell.config.set('home.empty', {})").value();
  EXPECT_NE(read_file(config()).find("empty = []"), std::string::npos);
  // plugins.calculator.precision names the entry "calculator.precision" of [plugins].
  m->run("tarvell.config.set('plugins.calculator.precision', 3)").value();
  EXPECT_NE(read_file(config()).find("[plugins]\n\"calculator.precision\" = 3\n"), std::string::npos);
  EXPECT_EQ(m->eval("return tarvell.config.get('plugins.calculator.precision')"), "3");

  // No dot, an empty section and an empty field. The same key makes set raise but get return nil.
  for (const char* bad : {"home", ".count", "home."}) {
    EXPECT_EQ(m->error_of(std::string("tarvell.config.set('") + bad + "', 1)"),
              std::string("tarvell.config.set: bad key \"") + bad + "\" (expected section.field)");
    EXPECT_EQ(m->eval(std::string("return tostring(tarvell.config.get('") + bad + "'))"), "nil");
  }
  // The text joins the length 2 with both items, so one comparison covers count, order and
  // indexing from 1.
  EXPECT_EQ(m->eval("local d = tarvell.config.default('index.extensions') return #d .. d[1] .. d[2]"), "2pdfmd");
  EXPECT_EQ(m->eval("return tostring(tarvell.config.default('home.count'))"), "nil");
}

TEST_F(ConfigApiTest, UnsupportedValuesLeaveTheFileUntouched) {
  const std::string before = "[home]\n# keep\ncount = 1\n";
  write(before);
  auto m = machine("\"config:system\"");
  // In turn: nil, a list with a nested table, a function, a list with a function after a good
  // element, and a byte that is not UTF-8. The doubled backslash lets Lua see the escape '\255'.
  for (const char* value : {"nil", "{ 'a', {} }", "function() end", "{ 'ok', print }", "'\\255'"}) {
    EXPECT_EQ(m->error_of(std::string("tarvell.config.set('home.x', ") + value + ")"),
              "tarvell.config.set: unsupported value type for home.x")
        << value;
  }
  EXPECT_EQ(m->error_of("tarvell.config.set('home.x')"), "tarvell.config.set: unsupported value type for home.x");
  // Conversion fails before set_entry is called, so not even the formatting may differ.
  EXPECT_EQ(read_file(config()), before);
  // Keys outside the sequence are ignored; kinds may mix.
  m->run("tarvell.config.set('home.mixed', { 1, 'two', true, 2.5, x = 'ignored' })").value();
  EXPECT_NE(read_file(config()).find("mixed = [1, \"two\", true, 2.5]"), std::string::npos);
}

TEST_F(ConfigApiTest, SettingATableKeyReplacesTheWholeTable) {
  write("[plugins.clock]\nzone = \"utc\"\n\n[home]\ncount = 1\n");
  auto m = machine("\"config:system\"");
  // The first dot splits this into section "plugins" and field "clock". The field is an existing
  // table, so its header and its zone entry go, and a [plugins] section with the boolean is added
  // at the end.
  m->run("tarvell.config.set('plugins.clock', true)").value();
  EXPECT_EQ(read_file(config()), "[home]\ncount = 1\n\n[plugins]\nclock = true\n");
}

TEST_F(ConfigApiTest, ValuesInTheWayAreReplacedByTables) {
  // Both lines put a plain value where a table is needed: one blocks plugins.demo, the other
  // blocks home.count.
  write("plugins = \"oops\"\nhome = 3\n");
  auto own = machine("\"config\"");
  own->run("tarvell.config.set('zoom', 1)").value();
  auto system = machine("\"config:system\"");
  system->run("tarvell.config.set('home.count', 2)").value();
  // Read back after both writes, which shows that the second one kept the result of the first.
  EXPECT_EQ(own->eval("return tarvell.config.get('zoom')"), "1");
  EXPECT_EQ(system->eval("return tarvell.config.get('home.count')"), "2");
  EXPECT_EQ(system->eval("return tostring(tarvell.config.get('plugins.demo'))"), "nil");  // a table
}

TEST_F(ConfigApiTest, GetConvertsValuesAndGivesNilForWhatLuaCannotHold) {
  // Covers two date forms, an inline table, an array with a date inside, plain scalars and an
  // array of tables.
  write("[s]\nwhen = 1979-05-27T07:32:00Z\nday = 1979-05-27\ninl = { a = 1 }\narr = [1, 1979-05-27, 3]\n"
        "flag = true\nname = \"x\"\n[[s.list]]\na = 1\n");
  auto m = machine("\"config:system\"");
  EXPECT_EQ(m->eval("return tostring(tarvell.config.get('s.when'))"), "nil");
  EXPECT_EQ(m->eval("return tostring(tarvell.config.get('s.day'))"), "nil");
  EXPECT_EQ(m->eval("return tostring(tarvell.config.get('s.inl'))"), "nil");
  EXPECT_EQ(m->eval("return tostring(tarvell.config.get('s.list'))"), "nil");
  // The date leaves a hole at index 2 and the 3 stays at index 3, hence "1nil3".
  EXPECT_EQ(m->eval("local a = tarvell.config.get('s.arr') return a[1] .. tostring(a[2]) .. a[3]"), "1nil3");
  EXPECT_EQ(m->eval("return tostring(tarvell.config.get('s.flag'))"), "true");
  EXPECT_EQ(m->eval("return tarvell.config.get('s.name')"), "x");
  EXPECT_EQ(m->eval("return tostring(tarvell.config.get('nope.x'))"), "nil");
}

TEST_F(ConfigApiTest, BrokenAndMissingFiles) {
  auto m = machine("\"config:system\"");
  {
    tarvell::log::Capture capture;
    // With no file there is an empty document, so the lookup gives nil and nothing is logged.
    EXPECT_EQ(m->eval("return tostring(tarvell.config.get('home.count'))"), "nil");
    EXPECT_TRUE(capture.find("tarvell.config.get: read failed").empty());
  }
  m->run("tarvell.config.set('home.count', 1)").value();  // creates the file
  EXPECT_EQ(read_file(config()), "[home]\ncount = 1\n");

  write("[home\ncount = 1\n");
  tarvell::log::Capture capture;
  EXPECT_EQ(m->eval("return tostring(tarvell.config.get('home.count'))"), "nil");
  EXPECT_EQ(capture.find("tarvell.config.get: read failed").size(), 1u);
  std::string error = m->error_of("tarvell.config.set('home.count', 2)");
  EXPECT_TRUE(error.starts_with("tarvell.config.set: refusing to overwrite " + config().string() + ": ")) << error;
  EXPECT_NE(error.find("line 1"), std::string::npos) << error;
  EXPECT_EQ(read_file(config()), "[home\ncount = 1\n");
  // The lock is usable after an error raised under it.
  std::lock_guard lock(config_io_lock());
}

TEST_F(ConfigApiTest, SymbolicLinkStaysALinkAndModeIsKept) {
  std::filesystem::create_directories(dir_.path() / "real");
  // The target differs from the link in both folder and name, so the last check can look for a
  // temporary named after the target.
  std::filesystem::path target = dir_.path() / "real" / "settings.toml";
  std::ofstream(target) << "[home]\ncount = 1\n";
  ::chmod(target.c_str(), 0600);
  std::filesystem::create_symlink(target, config());
  auto m = machine("\"config:system\"");
  m->run("tarvell.config.set('home.count', 2)").value();
  // Renaming a new file over the link itself would have turned it into a regular file and left the
  // target with the old count.
  EXPECT_TRUE(std::filesystem::is_symlink(config()));
  EXPECT_EQ(read_file(target), "[home]\ncount = 2\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "real" / ".settings.toml.tmp"));
}

TEST_F(ConfigApiTest, AFailedWriteWarnsRaisesTheOsTextAndKeepsTheFile) {
  write("[home]\ncount = 1\n");
  // A folder where the temporary file should go: it can be neither removed nor created.
  std::filesystem::create_directories(dir_.path() / ".config.toml.tmp" / "inner");
  auto m = machine("\"config:system\"");
  tarvell::log::Capture capture;
  std::string error = m->error_of("tarvell.config.set('home.count', 2)");
  // A write failure is raised as the bare system text, without the "tarvell.config.set" prefix
  // that the other errors carry.
  EXPECT_EQ(error, "Is a directory");
  auto warned = capture.find("tarvell.config.set: write failed");
  // The failure is both logged and raised: one warning, with the same text as the Lua error.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error")->value, "Is a directory");
  EXPECT_EQ(read_file(config()), "[home]\ncount = 1\n");
}

TEST_F(ConfigApiTest, WithoutPermissionEveryFunctionIsDenied) {
  auto m = machine("");
  // The message is built from the table name and not from a function name, so both calls below
  // expect the same text.
  std::string denial = bindings::denial_message("demo", "tarvell.config", "config");
  EXPECT_EQ(m->error_of("tarvell.config.default('index.paths')"), denial);
  EXPECT_EQ(m->error_of("tarvell.config.set('a', 1)"), denial);
}

}  // namespace
}  // namespace tarvell::plugins
