#include "ui/key_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tarvell::ui {
namespace {

std::string fixture(const std::string& name) {
  const char* env = std::getenv("TARVELL_TESTDATA");
  std::filesystem::path dir =
      env ? std::filesystem::path(env) : std::filesystem::path(__FILE__).parent_path().parent_path() / "testdata";
  std::ifstream in(dir / "keys" / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

KeymapFile::Bindings read_ok(std::string_view text) {
  auto file = KeymapFile::from_toml(text);
  EXPECT_TRUE(file) << file.error();
  return file ? file->bindings : KeymapFile::Bindings{};
}

TEST(KeymapFile, DocumentsWithoutBindings) {
  for (std::string_view text : {"", "# nothing\n", "[bindings]\n", "[other]\nx = 1\n[more.deep]\ny = \"z\"\n",
                                "title = \"keys\"\n"}) {
    EXPECT_TRUE(read_ok(text).empty()) << text;
  }
  EXPECT_TRUE(read_ok(key_files::keys_template_text()).empty());
}

TEST(KeymapFile, ReadsStringsAsWrittenInFileOrder) {
  auto b = read_ok(
      "[bindings]\n"
      "\"shift-cmd-a\" = \"select_all\"\n"
      "cmd-k = \"open_action_menu\"\n"
      "\"ctrl-x  ctrl-s\" = \" activate\"\n"
      "\"cmd-shift-a\" = \"copy\"\n"
      "\"tab\" = \"autocomplete | open_action_menu\"\n"
      "[other]\n"
      "ignored = 5\n");
  KeymapFile::Bindings want = {{"shift-cmd-a", "select_all"},
                               {"cmd-k", "open_action_menu"},
                               {"ctrl-x  ctrl-s", " activate"},
                               {"cmd-shift-a", "copy"},
                               {"tab", "autocomplete | open_action_menu"}};
  EXPECT_EQ(b, want);
  EXPECT_EQ(read_ok("bindings = { \"cmd-j\" = \"select_down\", a = \"copy\" }\n"),
            (KeymapFile::Bindings{{"cmd-j", "select_down"}, {"a", "copy"}}));
}

TEST(KeymapFile, RefusalsCarryTheirText) {
  struct Case {
    std::string text;
    std::string error_contains;
  };
  const std::vector<Case> cases = {
      {"bindings = \"x\"\n", "invalid type: string \"x\", expected a map"},
      {"bindings = 5\n", "invalid type: integer `5`, expected a map"},
      {"bindings = 1.5\n", "invalid type: floating point `1.5`, expected a map"},
      {"bindings = true\n", "invalid type: boolean `true`, expected a map"},
      {"[[bindings]]\na = \"b\"\n", "invalid type: sequence, expected a map"},
      {"[bindings]\n\"cmd-k\" = 5\n\"enter\" = \"activate\"\n", "invalid type: integer `5`, expected a string"},
      {"[bindings]\nctrl.a = \"copy\"\n", "invalid type: map, expected a string"},
      {"[bindings]\nx = [\"a\"]\n", "invalid type: sequence, expected a string"},
      {"[bindings]\nx = false\n", "invalid type: boolean `false`, expected a string"},
      // TOML errors name the place.
      {"[bindings]\nctrl-x ctrl-s = \"save\"\n", "line 2"},
      {"[bindings]\na = \"x\"\na = \"y\"\n", "line 3"},
      {"[bindings]\n[bindings]\n", "line 2"},
  };
  for (const auto& c : cases) {
    auto file = KeymapFile::from_toml(c.text);
    ASSERT_FALSE(file) << c.text;
    EXPECT_NE(file.error().find(c.error_contains), std::string::npos) << c.text << " -> " << file.error();
  }
  auto file = KeymapFile::from_toml(fixture("mixed_values.toml"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "invalid type: integer `5`, expected a string");
}

TEST(KeymapFile, DefaultTextReadsAsItsBindings) {
  auto b = read_ok(key_files::default_keys_text());
  ASSERT_EQ(b.size(), 64u);
  EXPECT_EQ(b.front(), (std::pair<std::string, std::string>{"left", "cursor_left"}));
  EXPECT_EQ(b.back(), (std::pair<std::string, std::string>{"ctrl-alt-i", "toggle_inspector"}));
  EXPECT_TRUE(key_files::default_keys_text().starts_with("# tarvell default keymap — REFERENCE, DO NOT EDIT.\n#\n"));
  EXPECT_TRUE(key_files::default_keys_text().ends_with("\"ctrl-alt-i\" = \"toggle_inspector\"\n"));
}

}  // namespace
}  // namespace tarvell::ui
