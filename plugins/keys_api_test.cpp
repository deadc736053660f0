/*
 * Drives the key binding calls from Lua snippets and checks both what Lua gets back and the text
 * left in keys.toml. Tests on the KeysApi fixture share its pattern: put a file in a temporary
 * folder, run a call, then compare the file or the listed bindings. Many comparisons take the
 * whole file, so a lost comment or a moved line fails as surely as a wrong value. The normalizing
 * and the concurrency tests call the C++ functions directly, without a Lua machine.
 */
#include "plugins/keys_api.h"

#include "base/log.h"
#include "plugins/api_test_support.h"
#include "plugins/config_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace tarvell::plugins {
namespace {

using testing::ApiMachine;
using testing::manifest;
using testing::TempDir;

// Binary mode keeps the bytes as they are on disk. A missing file also reads as "", so an empty
// result alone does not show that the file exists.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// TARVELL_TESTDATA names the data folder when it is set; otherwise it is the testdata folder
// beside this source's own folder. A missing or empty fixture is reported by name, since the test
// would otherwise go on with an empty file and fail somewhere less clear.
std::string fixture(const std::string& name) {
  const char* env = std::getenv("TARVELL_TESTDATA");
  std::filesystem::path dir =
      env ? std::filesystem::path(env) : std::filesystem::path(__FILE__).parent_path().parent_path() / "testdata";
  std::string text = read_file(dir / "keys" / name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// A machine with "config:system" whose data folder is a fresh temporary one.
class KeysApi : public ::testing::Test {
 protected:
  // Must stay above `m`, whose initializer uses the folder's path. Members are destroyed in
  // reverse order, so the folder also outlives the machine.
  TempDir data;
  ApiMachine m{manifest("\"config:system\""), HostEnv::beside(data.path() / "config.toml")};
  std::filesystem::path keys() const { return data.path() / "keys.toml"; }

  // The bindings a call returns, as "sequence=action" lines.
  std::string listed(std::string_view call) {
    // Each line also carries its index, as in "1:cmd-k=none", so order and numbering are checked
    // together. `call` is pasted in as Lua source and must be an expression that gives a list.
    return m.eval(std::string("local out = {} for i, b in ipairs(") + std::string(call) +
                  ") do out[#out + 1] = i .. ':' .. b.sequence .. '=' .. b.action end "
                  "return table.concat(out, '\\n')");
  }
};

TEST(KeysNormalize, OnlyWhiteSpaceChanges) {
  EXPECT_EQ(keys_api::normalize("  ctrl-x   ctrl-s \t"), "ctrl-x ctrl-s");
  EXPECT_EQ(keys_api::normalize("cmd-shift-a"), "cmd-shift-a");  // modifier order stays
  // The em space counts as white space and comes out as a plain space. The escape takes exactly
  // four digits, so the B after it is a letter of the text.
  EXPECT_EQ(keys_api::normalize("Ctrl-A\u2003B"), "Ctrl-A B");
  // A no-break space is white space too, so nothing is left; set refuses such a sequence as empty.
  EXPECT_EQ(keys_api::normalize(" \u00a0 "), "");
  EXPECT_EQ(keys_api::reference_path("/d/keys.toml"), "/d/keys-default.toml");
  EXPECT_EQ(keys_api::reference_path("keys.toml"), "keys-default.toml");
}

TEST_F(KeysApi, SetThenListNormalisesTheSequence) {
  ASSERT_TRUE(m.run("tarvell.keys.set('  ctrl-x   ctrl-s  ', 'activate')"));
  // The key is quoted because a bare TOML key cannot hold a space.
  EXPECT_EQ(read_file(keys()), "[bindings]\n\"ctrl-x ctrl-s\" = \"activate\"\n");
  EXPECT_EQ(listed("tarvell.keys.list()"), "1:ctrl-x ctrl-s=activate");
  // A number is taken in its text form.
  ASSERT_TRUE(m.run("tarvell.keys.set(5, 'menu_item_5')"));
  EXPECT_EQ(listed("tarvell.keys.list()"), "1:ctrl-x ctrl-s=activate\n2:5=menu_item_5");
}

TEST_F(KeysApi, EditsKeepTheUsersLayout) {
  const std::string original = fixture("commented_keys.toml");
  data.write("keys.toml", original);

  // cmd-k keeps its place, spacing and trailing comment; only the value changes.
  ASSERT_TRUE(m.run("tarvell.keys.set('cmd-k', 'none')"));
  std::string after_set = read_file(keys());
  std::string want = original;
  // Swaps just the quoted value in a copy of the original, so the comparison below covers every
  // other byte. The fixture must contain that value: replace throws when find gives npos.
  want.replace(want.find("\"open_action_menu\""), std::string_view("\"open_action_menu\"").size(), "\"none\"");
  EXPECT_EQ(after_set, want);

  // A new binding goes after the table's last entry, before the next table.
  ASSERT_TRUE(m.run("tarvell.keys.set('cmd-j', 'select_down')"));
  std::string after_add = read_file(keys());
  EXPECT_NE(after_add.find("ctrl-j = \"select_down\"\ncmd-j = \"select_down\"\n"), std::string::npos) << after_add;
  EXPECT_NE(after_add.find("# a table the keymap does not read\n[notes]\ntext = \"left alone\"\n"),
            std::string::npos);

  // The stored two-space key is its own entry: setting its normal form adds one.
  ASSERT_TRUE(m.run("tarvell.keys.set('ctrl-x ctrl-s', 'cancel')"));
  EXPECT_EQ(listed("tarvell.keys.list()"),
            "1:cmd-k=none\n2:ctrl-x  ctrl-s=activate\n3:ctrl-j=select_down\n4:cmd-j=select_down\n"
            "5:ctrl-x ctrl-s=cancel");

  // Removing what was added brings back the file as it was after the first set.
  ASSERT_TRUE(m.run("tarvell.keys.remove('cmd-j') tarvell.keys.remove('  ctrl-x ctrl-s ')"));
  // remove normalizes its argument as set does, so '  ctrl-x ctrl-s ' hits the fifth entry, with
  // one space, and the second entry, with two, stays.
  EXPECT_EQ(read_file(keys()), after_set);
  // Removing a sequence without an entry rewrites the same text.
  ASSERT_TRUE(m.run("tarvell.keys.remove('alt-z')"));
  EXPECT_EQ(read_file(keys()), after_set);
}

TEST_F(KeysApi, ListSkipsNonStringEntries) {
  data.write("keys.toml", fixture("mixed_values.toml"));
  // The numbers run 1, 2 whatever lies between the two strings in the file, as skipped entries
  // take no index.
  EXPECT_EQ(listed("tarvell.keys.list()"), "1:ctrl-a=cursor_start\n2:ctrl-c=copy");
}

TEST_F(KeysApi, InlineBindingsAreListedAndExtended) {
  data.write("keys.toml", fixture("inline_bindings.toml"));
  EXPECT_EQ(listed("tarvell.keys.list()"), "1:cmd-j=select_down\n2:cmd-u=select_up");
  ASSERT_TRUE(m.run("tarvell.keys.set('cmd-i', 'cancel')"));
  std::string text = read_file(keys());
  // The edit has to go inside the braces. TOML does not allow a table to be defined twice, so a
  // [bindings] header beside the inline table would make the file unreadable.
  EXPECT_TRUE(text.starts_with("# inline form\nbindings = {")) << text;
  EXPECT_EQ(text.find("[bindings]"), std::string::npos) << text;
  auto got = listed("tarvell.keys.list()");
  // Looks for single entries rather than the whole list, so the place where the new one lands is
  // left open.
  EXPECT_NE(got.find("cmd-i=cancel"), std::string::npos) << got;
  EXPECT_NE(got.find("cmd-j=select_down"), std::string::npos) << got;
  // This takes the branch of remove_binding that looks for a table behind the kind Value.
  ASSERT_TRUE(m.run("tarvell.keys.remove('cmd-j')"));
  got = listed("tarvell.keys.list()");
  EXPECT_EQ(got.find("cmd-j"), std::string::npos) << got;
  EXPECT_NE(got.find("cmd-u=select_up"), std::string::npos) << got;
}

TEST_F(KeysApi, BindingsThatAreNoTableGiveWay) {
  data.write("keys.toml", "# mine\nbindings = \"oops\"\ntitle = \"x\"\n");
  // A string under `bindings` has no entries, so the list is empty.
  EXPECT_EQ(listed("tarvell.keys.list()"), "");
  // remove leaves a non-table alone.
  ASSERT_TRUE(m.run("tarvell.keys.remove('oops')"));
  EXPECT_EQ(read_file(keys()), "# mine\nbindings = \"oops\"\ntitle = \"x\"\n");
  ASSERT_TRUE(m.run("tarvell.keys.set('cmd-k', 'cancel')"));
  // The old line is dropped and the new table goes to the end. `title` has to stay above the
  // header, since below it the key would belong to [bindings].
  EXPECT_EQ(read_file(keys()), "# mine\ntitle = \"x\"\n\n[bindings]\ncmd-k = \"cancel\"\n");
  EXPECT_EQ(listed("tarvell.keys.list()"), "1:cmd-k=cancel");
}

TEST_F(KeysApi, SetRefusesEmptyInputWithoutTouchingTheFile) {
  for (std::string_view call : {"tarvell.keys.set('', 'activate')", "tarvell.keys.set('  \\t ', 'activate')",
                                "tarvell.keys.set('cmd-k', '')"}) {
    EXPECT_EQ(m.error_of(std::string(call)), "tarvell.keys.set: empty sequence or action") << call;
  }
  // The refusal comes before any read or write, so not even an empty file appears, unlike with
  // remove.
  EXPECT_FALSE(std::filesystem::exists(keys()));
  // An action of spaces passes: actions are not trimmed.
  ASSERT_TRUE(m.run("tarvell.keys.set('cmd-k', '  ')"));
  EXPECT_EQ(listed("tarvell.keys.list()"), "1:cmd-k=  ");
}

TEST_F(KeysApi, RemoveCreatesAMissingFileEmpty) {
  ASSERT_TRUE(m.run("tarvell.keys.remove('cmd-k')"));
  // Needed beside the text check below, because read_file gives "" for a missing file as well.
  ASSERT_TRUE(std::filesystem::exists(keys()));
  EXPECT_EQ(read_file(keys()), "");
}

TEST_F(KeysApi, ArgumentsAreCheckedFirst) {
  EXPECT_EQ(m.error_of("tarvell.keys.set({}, 'x')"),
            "bad argument #1: error converting Lua table to string (expected string or number)");
  EXPECT_EQ(m.error_of("tarvell.keys.set('cmd-k')"),
            "bad argument #2: error converting Lua nil to string (expected string or number)");
  // The backslash is doubled for C++, so it is Lua that turns \xff into one byte, which is not
  // valid UTF-8.
  EXPECT_NE(m.error_of("tarvell.keys.remove('\\xff')").find("bad argument #1"), std::string::npos);
  // The failed conversions raise before set_binding or remove_binding runs; a remove that got
  // through would have created the file.
  EXPECT_FALSE(std::filesystem::exists(keys()));
}

TEST_F(KeysApi, BrokenFilesAreNeverOverwritten) {
  // The header lacks its closing bracket, so the file is valid UTF-8 but does not parse.
  const std::string broken = "[bindings\n\"cmd-k\" = \"none\"\n";
  data.write("keys.toml", broken);
  std::string path = keys().string();
  std::string set_error = m.error_of("tarvell.keys.set('cmd-k', 'cancel')");
  EXPECT_TRUE(set_error.starts_with("tarvell.keys.set: refusing to overwrite " + path + ": ")) << set_error;
  std::string remove_error = m.error_of("tarvell.keys.remove('cmd-k')");
  EXPECT_TRUE(remove_error.starts_with("tarvell.keys.remove: refusing to overwrite " + path + ": ")) << remove_error;
  EXPECT_EQ(read_file(keys()), broken);

  // Here the layout is sound and the text is not: the byte 0xff never occurs in UTF-8, so the read
  // fails for another reason than above.
  data.write("keys.toml", "[bindings]\na = \"\xff\"\n");
  EXPECT_EQ(m.error_of("tarvell.keys.remove('a')"),
            "tarvell.keys.remove: refusing to overwrite " + path + ": stream did not contain valid UTF-8");

  log::Capture capture;
  // Listing does not raise on the file that the edits refuse; it gives an empty list and leaves
  // one warning.
  EXPECT_EQ(listed("tarvell.keys.list()"), "");
  auto events = capture.find("tarvell.keys: read failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].field("path")->value, path);
  EXPECT_EQ(events[0].field("error")->value, "stream did not contain valid UTF-8");
}

TEST_F(KeysApi, FailedWriteKeepsTheFile) {
  const std::string original = "[bindings]\n\"cmd-k\" = \"none\"\n";
  data.write("keys.toml", original);
  // A folder where the temporary file has to go: the write cannot start.
  std::filesystem::create_directories(data.path() / ".keys.toml.tmp" / "inside");
  // The inner folder keeps the blocking one from being empty, so a plain remove could not clear it
  // away. The system's error text arrives without a "tarvell.keys" prefix.
  EXPECT_EQ(m.error_of("tarvell.keys.set('cmd-j', 'cancel')"), "Is a directory");
  EXPECT_EQ(m.error_of("tarvell.keys.remove('cmd-k')"), "Is a directory");
  EXPECT_EQ(read_file(keys()), original);

  // keys.toml in a folder that does not exist reads as empty, and the write fails.
  HostEnv env = HostEnv::beside(data.path() / "gone" / "config.toml");
  ApiMachine other(manifest("\"config:system\""), env);
  EXPECT_EQ(other.error_of("tarvell.keys.set('cmd-j', 'cancel')"), "No such file or directory");
  // The failed write must not create the missing folder on its way.
  EXPECT_FALSE(std::filesystem::exists(data.path() / "gone"));
}

TEST_F(KeysApi, DefaultsReadTheReferenceBesideKeysToml) {
  log::Capture capture;
  EXPECT_EQ(listed("tarvell.keys.defaults()"), "");
  // A reference file that does not exist is no failure, so nothing is logged.
  EXPECT_TRUE(capture.events().empty());
  data.write("keys-default.toml", "# ref\n[bindings]\n\"left\" = \"cursor_left\"\n\"cmd-k\" = \"open_action_menu\"\n");
  data.write("keys.toml", "[bindings]\nx = \"cancel\"\n");
  // Both files were written after the machine was built: the box holds paths, and the files are
  // read at each call.
  EXPECT_EQ(listed("tarvell.keys.defaults()"), "1:left=cursor_left\n2:cmd-k=open_action_menu");
  EXPECT_EQ(listed("tarvell.keys.list()"), "1:x=cancel");
}

TEST(KeysApiPermissions, OnlyConfigSystemGrantsKeys) {
  // No permission, a shorter name and another letter case: the match has to be exact. The reading
  // calls are denied just like the edits.
  for (std::string_view permissions : {"", "\"config\"", "\"config:System\""}) {
    ApiMachine m(manifest(permissions));
    std::string want =
        "tarvell.keys denied: plugin \"demo\" does not declare the \"config:system\" permission (add `permissions = "
        "[\"config:system\"]` to manifest.toml)";
    for (std::string_view call : {"tarvell.keys.list()", "tarvell.keys.defaults()", "tarvell.keys.set('a', 'b')",
                                  "tarvell.keys.remove('a')"}) {
      EXPECT_EQ(m.error_of(std::string(call)), want) << permissions << " " << call;
    }
  }
}

// set and remove hold the config lock for their whole read-modify-write, so
// writers on other threads never lose each other's bindings.
TEST(KeysApiConcurrency, ParallelSetsAllLand) {
  TempDir data;
  auto keys = data.path() / "keys.toml";
  data.write("keys.toml", "# header stays\n[bindings]\n");
  // 4 threads with 10 keys each, k0-0 to k3-9, make 40 different keys, so an overwritten edit
  // shows as a count below 40.
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while the threads run; the rest is used by
    // reference and lives until after the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!keys_api::set_binding(keys, "k" + std::to_string(t) + "-" + std::to_string(i), "cancel")) ++failures;
      }
    });
  }
  // Joining first makes both the failure count and the file final before they are checked.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto doc = read_doc(keys);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->entries({"bindings"}).size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_TRUE(doc->text().starts_with("# header stays\n[bindings]\n"));
}

}  // namespace
}  // namespace tarvell::plugins
