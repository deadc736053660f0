/*
 * Checks the path scope rules, tarvell.fs.read and the two listings against real files, links and
 * a named pipe in temporary folders. Most cases run Lua in an ApiMachine whose manifest carries
 * the grants, so they cover the manifest, the closure and the check together; the prefix rule, the
 * home fallbacks and part of the theme listing are called directly. Tests that use "~" replace
 * HOME for their duration, which makes the expected paths independent of the user's own home.
 */
#include "plugins/path_scope.h"

#include "base/testing/readdir_fault.h"
#include "plugins/api_test_support.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace tarvell::plugins {
namespace {

namespace fs = std::filesystem;
using testing::ApiMachine;
using testing::manifest;
using testing::ScopedEnv;
using testing::TempDir;

TEST(ComponentPrefix, WholeComponentsOnly) {
  EXPECT_TRUE(starts_with_components("/Users/a/Documents/x", "/Users/a/Documents"));
  EXPECT_FALSE(starts_with_components("/Users/a/Documents/x", "/Users/a/Doc"));
  EXPECT_TRUE(starts_with_components("/Users//a/./Documents/", "/Users/a/Documents"));
  EXPECT_TRUE(starts_with_components("/Users/a", "/Users/a/"));
  EXPECT_FALSE(starts_with_components("Users/a/x", "/Users/a"));  // relative passes only a relative prefix
  EXPECT_TRUE(starts_with_components("~/x/y", "~/x"));
}

// A home with one folder to grant, Documents, and links in it that lead to /etc, to Other and to
// .ssh. Each test picks its own grants, so the same link can be allowed in one and refused in
// another.
class FsRead : public ::testing::Test {
 protected:
  FsRead() : home_env_("HOME", home_.path().c_str()) {
    docs_ = home_.path() / "Documents";
    home_.write("Documents/notes.txt", "hello notes");
    home_.write(".ssh/config", "secret");
    fs::create_symlink("/etc", docs_ / "etc");
    fs::create_directories(home_.path() / "Other");
    home_.write("Other/ok.txt", "other");
    fs::create_symlink(home_.path() / "Other", docs_ / "to-other");
    fs::create_symlink(home_.path() / ".ssh", docs_ / "to-ssh");
  }
  ApiMachine machine(std::string_view permissions) { return ApiMachine(manifest(permissions)); }

  // Declared before home_env_, because members are initialised in this order and home_env_ needs
  // the folder's path.
  TempDir home_;
  ScopedEnv home_env_;
  fs::path docs_;
};

// Covers the tilde and absolute spellings of one file, and the nil results: a missing file does
// not resolve, while a folder resolves but cannot be read as a file.
TEST_F(FsRead, ReadsInsideTheScope) {
  ApiMachine m(manifest("\"fs:read:~/Documents\", \"fs:read:~/Other\""));
  EXPECT_EQ(m.eval("return tarvell.fs.read('~/Documents/notes.txt')"), "hello notes");
  EXPECT_EQ(m.eval("return tarvell.fs.read('" + (docs_ / "notes.txt").string() + "')"), "hello notes");
  EXPECT_EQ(m.eval("return tarvell.fs.read('~/Documents/missing.txt')"), "nil");
  EXPECT_EQ(m.eval("return tarvell.fs.read('~/Documents')"), "nil");
  EXPECT_EQ(m.eval("return tarvell.fs.read('~/Documents/to-other/ok.txt')"), "other");  // into another granted folder
}

TEST_F(FsRead, RefusesEscapes) {
  ApiMachine m(manifest("\"fs:read:  ~/Documents  \""));  // trimmed before use
  EXPECT_EQ(m.error_of("return tarvell.fs.read('~/Documents/../.ssh/config')"),
            "tarvell.fs.read: '..' segments are not allowed");
  // Four backslashes here are two in the Lua source and one in the string that reaches the check.
  EXPECT_EQ(m.error_of("return tarvell.fs.read('~/Documents\\\\..\\\\.ssh\\\\config')"),
            "tarvell.fs.read: '..' segments are not allowed");
  // Refused on its text alone; the two cases after it pass that step under ~/Documents and fail
  // only once their links are resolved, hence the different wording.
  EXPECT_EQ(m.error_of("return tarvell.fs.read('/etc/hosts')"),
            "tarvell.fs.read: \"/etc/hosts\" is outside the granted fs:read prefixes");
  EXPECT_EQ(m.error_of("return tarvell.fs.read('~/Documents/etc/hosts')"),
            "tarvell.fs.read: \"~/Documents/etc/hosts\" resolves outside the granted fs:read prefixes");
  EXPECT_EQ(m.error_of("return tarvell.fs.read('~/Documents/to-ssh/config')"),
            "tarvell.fs.read: \"~/Documents/to-ssh/config\" resolves outside the granted fs:read prefixes");
  EXPECT_EQ(m.eval("return tarvell.fs.read('~/Documents/...')"), "nil");  // three points are a name
  EXPECT_EQ(m.error_of("return tarvell.fs.read({})"),
            "bad argument #1: error converting Lua table to string (expected string or number)");
}

// "~/Doc" is a prefix of "~/Documents" as text, but "Doc" and "Documents" are different
// components.
TEST_F(FsRead, PrefixesAreWholeComponents) {
  ApiMachine m(manifest("\"fs:read:~/Doc\""));
  EXPECT_EQ(m.error_of("return tarvell.fs.read('~/Documents/notes.txt')"),
            "tarvell.fs.read: \"~/Documents/notes.txt\" is outside the granted fs:read prefixes");
}

TEST_F(FsRead, SizeLimitAndEncoding) {
  // The limit is inclusive: exactly 16777216 bytes are returned, one more raises.
  home_.write("Documents/exact.txt", std::string(fs_api::kMaxReadBytes, 'a'));
  home_.write("Documents/over.txt", std::string(fs_api::kMaxReadBytes + 1, 'a'));
  // The byte 0xff never occurs in UTF-8, so the file is readable but not text.
  home_.write("Documents/binary.bin", "\xff\xfe");
  ApiMachine m(manifest("\"fs:read:~/Documents\""));
  EXPECT_EQ(m.eval("return #tarvell.fs.read('~/Documents/exact.txt')"), "16777216");
  EXPECT_EQ(m.error_of("return tarvell.fs.read('~/Documents/over.txt')"),
            "tarvell.fs.read: ~/Documents/over.txt is larger than the 16777216-byte (16 MiB) limit");
  EXPECT_EQ(m.eval("return tarvell.fs.read('~/Documents/binary.bin')"), "nil");
}

// Opening a pipe that has no writer normally waits for one; the read has to come back with nil
// instead.
TEST_F(FsRead, NamedPipesDoNotBlock) {
  ASSERT_EQ(mkfifo((docs_ / "pipe").c_str(), 0600), 0);
  ApiMachine m(manifest("\"fs:read:~/Documents\""));
  EXPECT_EQ(m.eval("return tarvell.fs.read('~/Documents/pipe')"), "nil");
}

// A relative HOME is passed over in favour of USERPROFILE, and with neither set the tilde is not
// expanded.
TEST(ScopedPath, HomeFallbacks) {
  TempDir profile;
  profile.write("x", "profile x");
  {
    ScopedEnv home("HOME", "relative");
    ScopedEnv user("USERPROFILE", profile.path().c_str());
    auto r = vet_scoped_path("t", "~/x", {profile.path()}, {profile.path()});
    ASSERT_TRUE(r);
    // The first star opens the expected, the second the optional path inside it.
    EXPECT_EQ(**r, profile.path() / "x");
  }
  {
    ScopedEnv home("HOME", nullptr);
    ScopedEnv user("USERPROFILE", nullptr);
    // The unexpanded "~/x" is a relative path, so it cannot lie under the absolute profile folder
    // and the lexical step refuses it.
    EXPECT_FALSE(vet_scoped_path("t", "~/x", {profile.path()}, {profile.path()}));
    auto literal = vet_scoped_path("t", "~/x", {"~/"}, {"~/"});
    ASSERT_TRUE(literal);  // stays literal: inside "~/", and it resolves to nothing
    EXPECT_FALSE(*literal);
  }
}

// Four entries must vanish: dark.toml repeats a built-in name, notes.txt has the wrong extension,
// .toml has no stem and the folder empty holds no theme file. ocean.toml and the folder ocean
// share one name, and .TOML counts as .toml.
TEST(Listings, Themes) {
  TempDir data;
  data.write("themes/ocean.toml", "");
  data.write("themes/Ocean.lua", "");
  data.write("themes/dark.toml", "");
  data.write("themes/notes.txt", "");
  data.write("themes/.toml", "");
  data.write("themes/Shout.TOML", "");
  data.write("themes/forest/theme.lua", "");
  data.write("themes/ocean/theme.toml", "");
  fs::create_directories(data.path() / "themes" / "empty");
  EXPECT_EQ(fs_api::list_themes(data.path() / "themes"),
            (std::vector<std::string>{"dark", "light", "Ocean", "Shout", "forest", "ocean"}));
  EXPECT_EQ(fs_api::list_themes(data.path() / "missing"), (std::vector<std::string>{"dark", "light"}));

  // The same folder, now found by the host beside config.toml and listed through Lua.
  ApiMachine m(manifest(), HostEnv::beside(data.path() / "config.toml"));
  EXPECT_EQ(m.eval("return table.concat(tarvell.themes(), ',')"), "dark,light,Ocean,Shout,forest,ocean");
}

// The plugin in the folder hello is listed as greeter, the name in its manifest. The one without
// main.lua is left out, and calculator, present in both plugins and plugins/bundled, appears once.
TEST(Listings, Plugins) {
  TempDir data;
  auto plugin = [&](const std::string& folder, const std::string& name, bool with_main = true) {
    data.write(folder + "/manifest.toml", testing::manifest_text("", name));
    if (with_main) data.write(folder + "/main.lua", "");
  };
  plugin("plugins/hello", "greeter");
  plugin("plugins/nomain", "nomain", false);
  plugin("plugins/calc", "calculator");
  plugin("plugins/bundled/calculator", "calculator");
  plugin("plugins/bundled/clock", "clock");
  ApiMachine m(manifest(), HostEnv::beside(data.path() / "config.toml"));
  EXPECT_EQ(m.eval("return table.concat(tarvell.plugins(), ',')"), "calculator,clock,greeter");
  EXPECT_EQ(m.eval("return #tarvell.plugins()"), "3");
}

// One directory entry is lost while the folder is being read; the listing must go on with the
// other two rather than stop or come back empty.
TEST(Listings, AnEntryTheSystemFailsToDeliverIsSkippedAndTheRestListed) {
  TempDir data;
  for (std::string n : {"amber", "birch", "cedar"}) {
    data.write("themes/" + n + ".toml", "");
    data.write("plugins/" + n + "/manifest.toml", testing::manifest_text("", n));
    data.write("plugins/" + n + "/main.lua", "");
  }
  ApiMachine m(manifest(), HostEnv::beside(data.path() / "config.toml"));
  struct Case { const char* folder; const char* lua; std::vector<std::string> fixed; };
  for (const auto& c : {Case{"themes", "return table.concat(tarvell.themes(), ',')", {"dark", "light"}},
                        Case{"plugins", "return table.concat(tarvell.plugins(), ',')", {}}}) {
    SCOPED_TRACE(c.folder);
    // Lives for one round of the loop, so the themes fault is gone before the plugins folder is
    // listed.
    tarvell::testing::FailOneReaddir fault(data.path() / c.folder);
    const std::string got = m.eval(c.lua);
    // Which entry gets lost depends on the directory order, so the expected list is built from the
    // answer. stem() turns both "birch.toml" and the folder "birch" into "birch".
    const std::string lost = fs::path(fault.swallowed()).stem().string();
    // An empty name would mean that the fault never struck and the comparison below proved
    // nothing.
    ASSERT_FALSE(lost.empty());
    std::vector<std::string> want = c.fixed;
    for (std::string n : {"amber", "birch", "cedar"})
      if (n != lost) want.push_back(n);
    EXPECT_EQ(got, fmt::format("{}", fmt::join(want, ",")));
  }
}

}  // namespace
}  // namespace tarvell::plugins
