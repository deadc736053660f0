/*
 * Runs Lua snippets on an ApiMachine and compares the returned text or the error message with
 * exact strings. The WidgetConstructors tests use a default manifest and cover copying, sharing
 * and icon names. The ImageConstructor fixture lays out a granted, a plugin and an outside folder,
 * and its tests build their own manifest on top, since the permissions and plugin folder given
 * there decide which paths pass.
 */
#include "plugins/widget_api.h"

#include "plugins/api_test_support.h"

#include <gtest/gtest.h>

namespace tarvell::plugins {
namespace {

using testing::ApiMachine;
using testing::manifest;
using testing::TempDir;

TEST(WidgetConstructors, CopyingConstructorsStampAndCopy) {
  ApiMachine m(manifest());
  // The parts join as "false" (a new table), "label", "hi" (the text from before the change) and
  // "true".
  EXPECT_EQ(m.eval("local t = {text = 'hi', bold = true} local l = tarvell.label(t) t.text = 'changed' "
                   "return tostring(rawequal(l, t)) .. l.__kind .. l.text .. tostring(l.bold)"),
            "falselabelhitrue");
  // The stamp is written before the entries are copied, so the source's own `__kind` replaces it.
  EXPECT_EQ(m.eval("return tarvell.label({__kind = 'button', label = 'x'}).__kind"), "button");
  // Index 1 turns into the key "1": l[1] is nil and l['1'] is 'a', hence "nila".
  EXPECT_EQ(m.eval("local l = tarvell.label({'a'}) return tostring(l[1]) .. l['1']"), "nila");
  EXPECT_EQ(m.eval("return tarvell.canvas({[2] = 'two'})['2']"), "two");
  // Only the outer table is new; a function value stays the same object.
  EXPECT_EQ(m.eval("local f = function() end return rawequal(tarvell.button({on_click = f}).on_click, f)"), "true");
  for (const char* kind : {"label", "button", "toggle", "canvas"}) {
    EXPECT_EQ(m.eval(std::string("return tarvell.") + kind + "({}).__kind"), kind);
    EXPECT_EQ(m.error_of(std::string("return tarvell.") + kind + "('x')"),
              "bad argument #1: error converting Lua string to table");
  }
  EXPECT_EQ(m.error_of("return tarvell.button({[true] = 1})"),
            "error converting Lua boolean to string (expected string or number)");
}

TEST(WidgetConstructors, ContainersReferToTheirArguments) {
  ApiMachine m(manifest());
  // The label is added after the row was built, yet the row's children have length 1, because both
  // names refer to one table.
  EXPECT_EQ(m.eval("local list = {} local r = tarvell.row(list) list[1] = tarvell.label({text = 'a'}) "
                   "return tostring(rawequal(r.children, list)) .. #r.children .. r.__kind"),
            "true1row");
  EXPECT_EQ(m.eval("local r = tarvell.row({spread = true}) return tostring(r.spread) .. tostring(r.children.spread)"),
            "niltrue");
  EXPECT_EQ(m.eval("return tarvell.column({}).__kind"), "column");
  EXPECT_EQ(m.eval("local h, rows = {'a'}, {{'1'}} local t = tarvell.table(h, rows) "
                   "return tostring(rawequal(t.headers, h) and rawequal(t.rows, rows))"),
            "true");
  // A missing argument is reported as nil together with its position.
  EXPECT_EQ(m.error_of("return tarvell.table({'a'})"), "bad argument #2: error converting Lua nil to table");
  EXPECT_EQ(m.error_of("return tarvell.row(5)"), "bad argument #1: error converting Lua integer to table");
}

TEST(WidgetConstructors, Icons) {
  ApiMachine m(manifest());
  // Pins positions as well as the count of 33: a name inserted or moved ahead of one of these
  // entries changes the expected text.
  EXPECT_EQ(m.eval("local i = tarvell.icons() return #i .. i[24] .. i[27] .. i[1] .. i[33]"),
            "33puzzle-piecetarvelladjustments-horizontalwindow");
  // The constructor accepts unknown names as they are.
  EXPECT_EQ(m.eval("return tarvell.icon('no-such-icon').name"), "no-such-icon");
  EXPECT_EQ(m.eval("local i = tarvell.icon({name = 'pin', muted = true, extra = 1}) "
                   "return i.__kind .. i.name .. tostring(i.muted) .. i.extra"),
            "iconpintrue1");
  const std::string usage = "tarvell.icon: pass an icon name or { name = ..., muted = ... }";
  EXPECT_EQ(m.error_of("return tarvell.icon(5)"), usage);
  EXPECT_EQ(m.error_of("return tarvell.icon()"), usage);
}

class ImageConstructor : public ::testing::Test {
 protected:
  ImageConstructor() {
    granted_ = dir_.path() / "granted";
    std::filesystem::create_directories(granted_);
    dir_.write("granted/pic.png", "png");
    dir_.write("plugin/own.png", "png");
    dir_.write("outside/secret.png", "png");
  }
  // Makes a Lua literal without escaping, so the path must hold no single quote or backslash.
  std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

  TempDir dir_;
  std::filesystem::path granted_;
};

TEST_F(ImageConstructor, VetsPaths) {
  ApiMachine m(manifest("\"fs:read:" + granted_.string() + "\"", "demo", dir_.path() / "plugin"));
  // The "." segment is gone from the path that comes back.
  EXPECT_EQ(m.eval("return tarvell.image(" + quoted(granted_ / "." / "pic.png") + ").path"),
            (granted_ / "pic.png").string());
  // This file is not created by the fixture: vetting does not need it to exist.
  EXPECT_EQ(m.eval("return tarvell.image(" + quoted(granted_ / "later.png") + ").path"),
            (granted_ / "later.png").string());
  // The plugin's own folder passes although the permission names only the granted folder.
  EXPECT_EQ(m.eval("return tarvell.image({path = " + quoted(dir_.path() / "plugin" / "own.png") + "}).path"),
            (dir_.path() / "plugin" / "own.png").string());
  // A '..' segment is refused even though this path leads back into the granted folder.
  std::string dotted = (granted_ / ".." / "granted" / "pic.png").string();
  EXPECT_EQ(m.error_of("return tarvell.image('" + dotted + "')"), "tarvell.image: '..' segments are not allowed");
  std::string outside = (dir_.path() / "outside" / "secret.png").string();
  EXPECT_EQ(m.error_of("return tarvell.image('" + outside + "')"),
            "tarvell.image: \"" + outside + "\" is outside the granted fs:read prefixes");
}

TEST_F(ImageConstructor, OwnFolderWithoutAnyPermission) {
  ApiMachine m(manifest("", "demo", dir_.path() / "plugin"));
  EXPECT_EQ(m.eval("return tarvell.image(" + quoted(dir_.path() / "plugin" / "own.png") + ").path"),
            (dir_.path() / "plugin" / "own.png").string());
  // The same file that image accepts cannot be read through tarvell.fs without a permission. Only
  // the first 17 characters, the length of "tarvell.fs denied", are compared.
  EXPECT_EQ(m.error_of("return tarvell.fs.read(" + quoted(dir_.path() / "plugin" / "own.png") + ")").substr(0, 17),
            "tarvell.fs denied");
}

TEST_F(ImageConstructor, DataAndUsage) {
  ApiMachine m(manifest("\"fs:read:" + granted_.string() + "\""));
  // Lua reads \137 as one decimal byte escape, so the data is 4 bytes long and not valid UTF-8,
  // yet goes through. The path is dropped rather than refused, because `data` wins.
  EXPECT_EQ(m.eval("local i = tarvell.image({data = '\\137PNG', path = '/etc/passwd'}) "
                   "return tostring(i.path) .. #i.data"),
            "nil4");
  // The unused `path` still has to be text.
  EXPECT_EQ(m.error_of("return tarvell.image({data = 'x', path = {}})"),
            "error converting Lua table to string (expected string or number)");
  const std::string usage = "tarvell.image: pass a path string, { path = ... }, or { data = <encoded image bytes> }";
  EXPECT_EQ(m.error_of("return tarvell.image(5)"), usage);
  EXPECT_EQ(m.error_of("return tarvell.image(nil)"), usage);
  EXPECT_EQ(m.error_of("return tarvell.image()"), usage);
  EXPECT_EQ(m.error_of("return tarvell.image({})"), usage);
}

}  // namespace
}  // namespace tarvell::plugins
