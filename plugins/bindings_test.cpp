/*
 * Checks the bindings from the plugin's side, mostly by running small Lua chunks and comparing the
 * text that comes back. The first tests cover path derivation, handle sharing, home expansion and
 * the denial wording without a machine. The later ones build machines from manifests and look at
 * which keys exist, which calls are refused and what the image scope holds. Their expected denials
 * come from denial_message itself, so its exact wording is pinned down by one test alone.
 */
#include "plugins/bindings.h"

#include "base/log.h"
#include "plugins/api_test_support.h"
#include "plugins/store_api.h"

#include <gtest/gtest.h>

namespace tarvell::plugins {
namespace {

using testing::ApiMachine;
using testing::manifest;
using testing::ScopedEnv;

TEST(HostEnv, BesideConfigFile) {
  HostEnv env = HostEnv::beside("/data/tarvell/config.toml");
  EXPECT_EQ(env.config_path, "/data/tarvell/config.toml");
  EXPECT_EQ(env.keys_path, "/data/tarvell/keys.toml");
  EXPECT_EQ(env.themes_dir, "/data/tarvell/themes");
  ASSERT_NE(env.state, nullptr);
  EXPECT_TRUE(env.list_defaults->empty());
  EXPECT_EQ(*env.numbers, NumberStyle{});
  EXPECT_EQ(env.numbers->decimal_separator, ".");
  EXPECT_EQ(env.numbers->group_separator, ",");
  EXPECT_EQ(env.numbers->group_size, 3u);

  // Neither has a separate parent folder: the bare name's parent is empty and the root is its own,
  // so both get the relative names.
  for (const char* bare : {"config.toml", "/"}) {
    HostEnv b = HostEnv::beside(bare);
    EXPECT_EQ(b.keys_path, "keys.toml") << bare;
    EXPECT_EQ(b.themes_dir, "themes") << bare;
  }
}

TEST(HostEnv, CopiesShareTheHandlesAndBuildersReplaceThem) {
  HostEnv env = HostEnv::beside("/d/config.toml");
  HostEnv copy = env;
  // Compares the pointers first, then writes through one copy and reads through the other, since
  // machines with copied environments must see one store.
  EXPECT_EQ(copy.state, env.state);
  ASSERT_TRUE(copy.state->set("p", "k", "v"));
  EXPECT_EQ(**env.state->get("p", "k"), "v");

  // The builder changes only its result: env keeps its empty defaults, yet both still point at the
  // same store.
  HostEnv listed = env.with_list_defaults({{"index.paths", {"~/Documents", "~/Desktop"}}});
  EXPECT_EQ(listed.list_defaults->at("index.paths").size(), 2u);
  EXPECT_TRUE(env.list_defaults->empty());
  EXPECT_EQ(listed.state, env.state);

  NumberStyle german{",", ".", 3, 3, 4};
  HostEnv styled = listed.with_numbers(german);
  EXPECT_EQ(*styled.numbers, german);
  EXPECT_EQ(styled.list_defaults, listed.list_defaults);
}

// The ScopedEnv objects of each block put the variables back at its closing brace, so the cases
// don't affect one another.
TEST(ExpandTilde, HomeAndFallbacks) {
  {
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(bindings::expand_tilde("~/x/y"), "/home/ann/x/y");
    EXPECT_EQ(bindings::expand_tilde("~"), "~");
    EXPECT_EQ(bindings::expand_tilde("~bob/x"), "~bob/x");
    EXPECT_EQ(bindings::expand_tilde("/abs/~/x"), "/abs/~/x");
    EXPECT_EQ(bindings::expand_tilde("~//etc"), "/etc");  // an absolute rest replaces the home folder
  }
  {
    // A relative HOME would give a path that depends on the working folder, so it is passed over
    // for USERPROFILE.
    ScopedEnv home("HOME", "relative/home");
    ScopedEnv profile("USERPROFILE", "/profiles/ann");
    EXPECT_EQ(bindings::expand_tilde("~/x"), "/profiles/ann/x");
  }
  {
    // Neither variable is usable here: the empty HOME lacks a leading slash and nullptr unsets
    // USERPROFILE, so the text stays as written.
    ScopedEnv home("HOME", "");
    ScopedEnv profile("USERPROFILE", nullptr);
    EXPECT_EQ(bindings::expand_tilde("~/x"), "~/x");
  }
}

TEST(Denial, MessageQuotesNameAndPermission) {
  EXPECT_EQ(bindings::denial_message("calculator", "tarvell.http", "network"),
            "tarvell.http denied: plugin \"calculator\" does not declare the \"network\" permission "
            "(add `permissions = [\"network\"]` to manifest.toml)");
  // A quote inside the plugin's name comes out escaped, so the reader can still tell where the
  // name ends.
  EXPECT_EQ(bindings::denial_message("we\"ird", "tarvell.fs", "fs:read:<path>"),
            "tarvell.fs denied: plugin \"we\\\"ird\" does not declare the \"fs:read:<path>\" permission "
            "(add `permissions = [\"fs:read:<path>\"]` to manifest.toml)");
}

// "demo" is the name manifest() gives by default; a test that passes another name can't use this
// helper.
std::string denial(std::string_view api, std::string_view permission) {
  return bindings::denial_message("demo", api, permission);
}

TEST(ApiTable, EveryKeyIsPresentWithoutPermissions) {
  ApiMachine m(manifest());
  const char* keys[] = {"store",  "label", "button", "toggle", "row",   "column", "table", "themes",
                        "plugins", "image", "icon",   "icons",  "config", "http",  "keys",  "fs",
                        "launch", "clipboard", "now", "date",   "os",    "task",  "json", "__format_number"};
  for (const char* key : keys) {
    EXPECT_NE(m.eval(std::string("return type(tarvell.") + key + ")"), "nil") << key;
  }
  const char* functions[] = {"store.get_raw", "store.set_raw", "store.remove",   "config.default", "config.get",
                             "config.set",    "http.get",      "keys.list",      "keys.defaults",  "keys.set",
                             "keys.remove",   "fs.read",       "launch.app",     "launch.open",    "clipboard.copy",
                             "clipboard.get", "task.start",    "task.progress",  "task.done",      "json.parse",
                             "json.stringify"};
  for (const char* f : functions) {
    // Denied entries pass too, because a denial is a function as well: a plugin without the
    // permission fails on the call, not on the lookup.
    EXPECT_EQ(m.eval(std::string("return type(tarvell.") + f + ")"), "function") << f;
  }
  EXPECT_EQ(m.eval("return tarvell.os"), "macos");
  // Always bound, with no SDK run in this machine.
  EXPECT_EQ(m.eval("return tarvell.__format_number(1234.5)"), "1,234.5");
  EXPECT_EQ(m.eval("return rawequal(tarvell, nubra)"), "true");
  EXPECT_EQ(m.eval("nubra.extra = 5 return tarvell.extra"), "5");
}

TEST(ApiTable, DenialsWithoutPermissions) {
  ApiMachine m(manifest());
  struct Case {
    const char* call;
    std::string message;
  } cases[] = {
      {"tarvell.config.default('a.b')", denial("tarvell.config", "config")},
      {"tarvell.config.get('x')", denial("tarvell.config", "config")},
      {"tarvell.config.set('x', 1)", denial("tarvell.config", "config")},
      {"tarvell.keys.list()", denial("tarvell.keys", "config:system")},
      {"tarvell.keys.remove('cmd-k')", denial("tarvell.keys", "config:system")},
      {"tarvell.http.get('https://example.com')", denial("tarvell.http", "network")},
      {"tarvell.fs.read('/etc/hosts')", denial("tarvell.fs", "fs:read:<path>")},
      {"tarvell.launch.app('Safari')", denial("tarvell.launch", "launch")},
      {"tarvell.launch.open()", denial("tarvell.launch", "launch")},
      {"tarvell.clipboard.copy('x')", denial("tarvell.clipboard.copy", "clipboard:write")},
      {"tarvell.clipboard.get()", denial("tarvell.clipboard.get", "clipboard")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.error_of(std::string("return ") + c.call), c.message) << c.call;
    // The same text on every call, with any arguments.
    EXPECT_EQ(m.error_of(std::string("return ") + c.call), c.message) << c.call;
  }
  // denied_table binds one closure to all the names of a table, and rawequal makes that visible.
  EXPECT_EQ(m.eval("return rawequal(tarvell.config.get, tarvell.config.set)"), "true");
  // pcall passes the table, nil and 3 to the denial, which raises without looking at them. The
  // error is the plain text, with no chunk name or position in front.
  EXPECT_EQ(m.eval("local ok, e = pcall(tarvell.http.get, {}, nil, 3) return e"),
            denial("tarvell.http", "network"));
}

struct Grant {
  const char* permissions;
  const char* expression;  // evaluates to "denied" or "granted"
  const char* expected;
};

class PermissionGrants : public ::testing::TestWithParam<Grant> {};

TEST_P(PermissionGrants, ExactEntriesDecide) {
  const Grant& g = GetParam();
  ApiMachine m(manifest(g.permissions));
  // The expression only yields a function; this chunk calls it with no arguments and names the
  // outcome. A granted function may fail for lack of arguments, so only an error containing
  // 'denied: plugin' counts as a denial. The final true makes find search for plain text, and
  // 'missing' separates an absent key from both outcomes.
  std::string code = std::string("local f = ") + g.expression +
                     " if type(f) ~= 'function' then return 'missing' end "
                     "local ok, e = pcall(f) "
                     "if not ok and tostring(e):find('denied: plugin', 1, true) then return 'denied' end "
                     "return 'granted'";
  EXPECT_EQ(m.eval(code), g.expected) << g.permissions << " " << g.expression;
}

// Entries match exactly, so a capital letter or a trailing space grants nothing. Some grants are
// wider than others: clipboard covers copy and get but clipboard:write only copy, and
// config:system covers config as well as keys. network:local needs network beside it. A read
// prefix that is blank after trimming grants no reading.
INSTANTIATE_TEST_SUITE_P(
    Table, PermissionGrants,
    ::testing::Values(Grant{"\"network:local\"", "tarvell.http.get", "denied"},
                      Grant{"\"network\"", "tarvell.http.get", "granted"},
                      Grant{"\"Network\"", "tarvell.http.get", "denied"},
                      Grant{"\"network \"", "tarvell.http.get", "denied"},
                      Grant{"\"clipboard\"", "tarvell.clipboard.copy", "granted"},
                      Grant{"\"clipboard\"", "tarvell.clipboard.get", "granted"},
                      Grant{"\"clipboard:write\"", "tarvell.clipboard.copy", "granted"},
                      Grant{"\"clipboard:write\"", "tarvell.clipboard.get", "denied"},
                      Grant{"\"config\"", "tarvell.config.get", "granted"},
                      Grant{"\"config\"", "tarvell.keys.list", "denied"},
                      Grant{"\"config:system\"", "tarvell.config.get", "granted"},
                      Grant{"\"config:system\"", "tarvell.keys.list", "granted"},
                      Grant{"\"launch\"", "tarvell.launch.open", "granted"},
                      Grant{"\"launch\"", "tarvell.launch.app", "granted"},
                      Grant{"\"network\", \"network:local\"", "tarvell.http.get", "granted"},
                      Grant{"\"clipboard:write\"", "tarvell.launch.app", "denied"},
                      Grant{"\"fs:read:/tmp\"", "tarvell.fs.read", "granted"},
                      Grant{"\"fs:read:\"", "tarvell.fs.read", "denied"},
                      Grant{"\"fs:read:   \"", "tarvell.fs.read", "denied"}));

TEST(ApiTable, EmptyReadPrefixIsSkippedWithAWarning) {
  // Must exist before the machine, because the warning is logged during install, which the
  // constructor runs.
  log::Capture capture;
  ApiMachine m(manifest("\"fs:read:\""));
  auto events = capture.find("ignoring empty 'fs:read:' prefix — it would grant the whole filesystem");
  ASSERT_EQ(events.size(), 1u);
  ASSERT_NE(events[0].field("plugin"), nullptr);
  EXPECT_EQ(events[0].field("plugin")->value, "demo");
  // With its only prefix skipped the list is empty, so the plugin is refused as if it had declared
  // no read permission.
  EXPECT_EQ(m.error_of("return tarvell.fs.read('/x')"), denial("tarvell.fs", "fs:read:<path>"));
}

TEST(ApiTable, FailedInstallLeavesNoGlobals) {
  auto machine = LuaMachine::create();
  ASSERT_TRUE(machine);
  lua_State* L = machine->state();
  // Leaves 2048 bytes above the current use, too few for the API table and its closures, so
  // install fails partway.
  machine->set_memory_limit(machine->memory_used() + 2048);
  domain::AlertSender alerts(domain::kAlertCapacity);
  testing::Cells cells;
  auto done = bindings::install(L, manifest(), HostEnv(), alerts, cells.context());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "not enough memory");
  // Raised again before the lookups below: they may need memory themselves, and a Lua error
  // outside a protected call would end the process.
  machine->set_memory_limit(SIZE_MAX);
  lua_getglobal(L, "tarvell");
  lua_getglobal(L, "nubra");
  EXPECT_TRUE(lua_isnil(L, -1));
  EXPECT_TRUE(lua_isnil(L, -2));
  lua_pop(L, 2);
}

TEST(ApiTable, ImageScopeHoldsPrefixesAndFolder) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "real");
  std::filesystem::create_symlink(dir.path() / "real", dir.path() / "link");
  // One prefix is a symlink, the other doesn't exist, and the plugin folder is never created, so
  // resolving changes only link, which becomes real. The lexical list is then the three paths as
  // written followed by the three resolved ones, repeats kept, and the canonical list is the last
  // three. Comparing whole paths works because TempDir has already resolved its own.
  auto m = manifest("\"fs:read:" + (dir.path() / "link").string() + "\", \"fs:read:/nonexistent/x\"", "demo",
                    dir.path() / "plugin");
  ApiMachine machine(m);
  auto scope = image_scope(machine.L());
  ASSERT_NE(scope, nullptr);
  std::vector<std::filesystem::path> lexical = {dir.path() / "link", "/nonexistent/x", dir.path() / "plugin",
                                                dir.path() / "real", "/nonexistent/x", dir.path() / "plugin"};
  EXPECT_EQ(scope->lexical, lexical);
  std::vector<std::filesystem::path> canonical = {dir.path() / "real", "/nonexistent/x", dir.path() / "plugin"};
  EXPECT_EQ(scope->canonical, canonical);
}

}  // namespace
}  // namespace tarvell::plugins
