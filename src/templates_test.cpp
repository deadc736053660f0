/*
 * Checks that the first-run templates change nothing as written and that their commented key lines
 * are still understood by the real loaders. lines_of and key_lines find the "# key = value" lines,
 * and uncommented builds a document in which one of them is active. The config and theme tests
 * then load that document twice: the shown value must give the default, and the different value
 * from perturbed must not. The keys test uses "none" in place of perturbed, and the last two tests
 * look only at the text.
 */
#include "src/templates.h"

#include <cmath>
#include <regex>

#include "src/config.h"
#include "src/test_support.h"
#include "ui/keymap.h"
#include "ui/theme_engine.h"
#include "ui/theme_file.h"

namespace tarvell::shell::templates {
namespace {

using testing::TempTree;

// One commented key line of a template: "# key = value" at the start of a line.
struct KeyLine {
  // Position in the vector given to key_lines; uncommented must get that same vector, or it
  // activates another line.
  std::size_t index;
  // The key keeps its quotes when it has them, so key + " = " + value is again a valid TOML line.
  std::string key, value;
  bool example;  // a trailing "# example" comment: it only has to parse
};

// Blank lines are kept, but a final newline adds no empty last line: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    // Without a further newline nl is npos, and the huge count makes substr take the rest of the
    // text.
    out.emplace_back(text.substr(start, nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<KeyLine> key_lines(const std::vector<std::string>& lines) {
  // The value group is lazy, so two blanks and "# " end it: "# size = 12  # example" gives key
  // size, value 12 and comment "example". With one blank before the '#' the comment would stay in
  // the value.
  static const std::regex re(R"re(^# ([A-Za-z_][A-Za-z0-9_]*|"[^"]*") = (.*?)(  # (.*))?$)re");
  std::vector<KeyLine> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, re)) continue;
    // Group 4 is empty when the line has no trailing comment, which leaves example false.
    out.push_back({i, m[1], m[2], m[4].str().starts_with("example")});
  }
  return out;
}

// The template with one line's "# " removed.
std::string uncommented(const std::vector<std::string>& lines, std::size_t index, std::string_view replacement = {}) {
  std::string doc;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // An empty replacement means "drop the first two characters", so the index must come from
    // key_lines. A given replacement stands for the whole line, trailing comment included.
    doc += i == index ? (replacement.empty() ? lines[i].substr(2) : std::string(replacement)) : lines[i];
    doc += '\n';
  }
  return doc;
}

// A value of the same kind that differs, to prove the key is read at all;
// nothing for values that have no such obvious neighbour.
// Free texts only where any text is accepted (config.toml).
std::optional<std::string> perturbed(const std::string& value, bool free_text) {
  if (value == "true") return "false";
  if (value == "false") return "true";
  // Must come before the free-text case, since a colour also starts with a quote and "x#..." would
  // be no colour.
  if (value.starts_with("\"#")) return "\"#123456\"";
  if (value.starts_with("\"") && free_text) return "\"x" + value.substr(1);
  if (value.starts_with("[")) return "[]";
  // Putting a 1 in front keeps the number valid and changes it: 12 becomes 112, 0.5 becomes 10.5.
  if (!value.empty() && std::isdigit(static_cast<unsigned char>(value[0]))) return "1" + value;
  return std::nullopt;
}

// Goes through the hex form and back, so a built-in colour ends up as the very value the parser
// makes from the template's text.
ui::HslaColor quantized(ui::HslaColor c) {
  const auto rgba = c.to_rgba();
  // The clamp keeps each channel to two hex digits; 1.01 would otherwise round to 258, which needs
  // three.
  auto q = [](float v) { return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
  return *ui::theme::parse_hex(fmt::format("#{:02x}{:02x}{:02x}{:02x}", q(rgba.r), q(rgba.g), q(rgba.b), q(rgba.a)));
}

// A template can only say a colour to eight bits per channel: compare at that.
ui::Theme quantized(ui::Theme t) {
  // A colour field in neither this list nor the two below is compared at full precision, where a
  // value written as hex may miss the default by a rounding error.
  for (auto m : {&ui::Theme::background, &ui::Theme::surface, &ui::Theme::border, &ui::Theme::text,
                 &ui::Theme::muted, &ui::Theme::accent, &ui::Theme::toast_error, &ui::Theme::scrim,
                 &ui::Theme::icon_placeholder})
    t.*m = quantized(t.*m);
  for (auto m : ui::kDerivedColors) t.*m = quantized(t.*m);
  for (auto m : ui::kDerivedFills) {
    // Only a fill that holds a plain colour is rounded; other kinds are compared as they are.
    if (auto* c = std::get_if<ui::HslaColor>(&(t.*m).v)) *c = quantized(*c);
  }
  t.menu_shadow.color = quantized(t.menu_shadow.color);
  return t;
}

TEST(TemplatesTest, ConfigTemplateChangesNothingAndEachLineParses) {
  TempTree t;
  t.file("config.toml", config_toml());
  auto as_written = LoadedConfig::reload(t.path("config.toml"));
  ASSERT_TRUE(as_written.has_value()) << as_written.error();
  EXPECT_EQ(static_cast<const ConfigFile&>(*as_written), ConfigFile::default_value());

  const auto lines = lines_of(config_toml());
  const auto keys = key_lines(lines);
  // An exact count, because a line that no longer matches the pattern would drop out of the loop
  // unnoticed. Adding a key to the template means raising it.
  EXPECT_EQ(keys.size(), 12u);
  for (const auto& k : keys) {
    SCOPED_TRACE(lines[k.index]);
    t.file("config.toml", uncommented(lines, k.index));
    auto one = LoadedConfig::reload(t.path("config.toml"));
    ASSERT_TRUE(one.has_value()) << one.error();
    if (k.example) {
      EXPECT_NE(static_cast<const ConfigFile&>(*one), ConfigFile::default_value()) << "an example says something";
      continue;
    }
    EXPECT_EQ(static_cast<const ConfigFile&>(*one), ConfigFile::default_value());
    auto other = perturbed(k.value, true);
    // Each key here that is not an example needs a value perturbed can change; unlike the theme
    // test, nothing is skipped.
    ASSERT_TRUE(other.has_value());
    t.file("config.toml", uncommented(lines, k.index, k.key + " = " + *other));
    auto changed = LoadedConfig::reload(t.path("config.toml"));
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_NE(static_cast<const ConfigFile&>(*changed), ConfigFile::default_value()) << "the key is read";
  }
}

TEST(TemplatesTest, ThemeTemplatesGiveTheDarkThemeAndEachLineParses) {
  TempTree t;
  t.file("theme.toml", theme_toml());
  t.file("theme.lua", theme_lua());
  ui::ThemeEngine engine(ui::ThemeSources{"dark", t.dir("themes"), t.path("theme.toml"), t.path("theme.lua")});
  EXPECT_TRUE(engine.rebuild().empty());
  auto composed = engine.compose();
  ASSERT_TRUE(composed.has_value());
  // The message after << is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(composed->problems.empty()) << composed->problems.front();
  EXPECT_TRUE(composed->theme == ui::Theme::dark());

  const auto lines = lines_of(theme_toml());
  const auto keys = key_lines(lines);
  EXPECT_GT(keys.size(), 90u);
  const ui::Theme dark = quantized(ui::Theme::dark());
  for (const auto& k : keys) {
    SCOPED_TRACE(lines[k.index]);
    // In place before the line is applied, so that a warning logged meanwhile is seen by the loop
    // below.
    log::Capture cap;
    // A new copy for each key, since apply_toml_str writes into its argument and changes would
    // otherwise add up.
    ui::Theme theme = ui::Theme::dark();
    auto applied = ui::Theme::apply_toml_str(theme, uncommented(lines, k.index));
    ASSERT_TRUE(applied.has_value()) << applied.error();
    if (k.example) continue;
    EXPECT_TRUE(quantized(theme) == dark);
    for (const auto& e : cap.events()) EXPECT_NE(e.level, log::Level::Warn) << e.message;
    auto other = perturbed(k.value, false);
    // Theme strings other than colours have no neighbour known to be valid, so for them only
    // parsing and the default are checked.
    if (!other) continue;
    ui::Theme changed = ui::Theme::dark();
    ASSERT_TRUE(ui::Theme::apply_toml_str(changed, uncommented(lines, k.index, k.key + " = " + *other)).has_value());
    EXPECT_FALSE(quantized(changed) == dark) << "the key is read";
  }
}

TEST(TemplatesTest, KeysTemplateGivesTheDefaultKeymapAndEachLineParses) {
  TempTree t;
  t.file("keys.toml", keys_toml());
  const auto defaults = ui::Keymap::default_keymap().bindings();
  EXPECT_EQ(ui::Keymap::load_with(t.path("keys.toml"), {}).bindings(), defaults);

  const auto lines = lines_of(keys_toml());
  const auto keys = key_lines(lines);
  EXPECT_GT(keys.size(), 10u);
  for (const auto& k : keys) {
    SCOPED_TRACE(lines[k.index]);
    t.file("keys.toml", uncommented(lines, k.index));
    log::Capture cap;
    auto map = ui::Keymap::load_with(t.path("keys.toml"), {{"ctrl-r", "plugin:currency:refresh"}});
    // A parse failure falls back to the default keymap, which would satisfy the comparison below;
    // only the log tells the two apart.
    EXPECT_FALSE(cap.contains("keys.toml parse failed; using default keymap"));
    // The chord and plugin-command lines are the template's examples.
    if (k.key.find(' ') != std::string::npos || k.value.starts_with("\"plugin:")) continue;
    EXPECT_EQ(ui::Keymap::load_with(t.path("keys.toml"), {}).bindings(), defaults);
    // Unbinding the key must change the keymap, which it can do only if the key was bound by
    // default.
    t.file("keys.toml", uncommented(lines, k.index, k.key + " = \"none\""));
    EXPECT_NE(ui::Keymap::load_with(t.path("keys.toml"), {}).bindings(), defaults) << "the binding is a default";
  }
}

TEST(TemplatesTest, ThemeLuaHasOneActiveLine) {
  std::vector<std::string> active;
  for (const auto& line : lines_of(theme_lua()))
    if (!line.empty() && !line.starts_with("--")) active.push_back(line);
  // Only "--" in the first column counts as a comment, so an indented comment would show up here
  // as active.
  EXPECT_EQ(active, std::vector<std::string>{"return {}"});
}

// What a user reads in the files beside the data: the places, programs and
// keys of this desktop, none of another system's.
TEST(TemplatesTest, UserFilesNameNoMacOsPlaceOrKey) {
  // Plain, case-sensitive substrings. The quote in front of cmd- limits that match to chords that
  // start a quoted string.
  const std::string_view foreign[] = {"/Applications", "/System/", "Library/", "macOS", "Finder", "Spotlight",
                                      "/usr/bin/open", "cmd+space", "\"cmd-", "⌘"};
  const std::pair<std::string_view, std::string_view> files[] = {
      {"config.toml", config_toml()}, {"keys.toml", keys_toml()},
      {"keys-default.toml", ui::key_files::default_keys_text()}};
  for (const auto& [name, text] : files) {
    for (std::string_view word : foreign) {
      SCOPED_TRACE(std::string(name) + ": " + std::string(word));
      EXPECT_EQ(text.find(word), std::string_view::npos);
    }
  }
  // Absence alone would also hold for an empty text, so the config template must contain these two
  // as well.
  EXPECT_NE(config_toml().find("XDG"), std::string_view::npos);
  EXPECT_NE(config_toml().find("# summon = \"ctrl+space\""), std::string_view::npos);
}

}  // namespace
}  // namespace tarvell::shell::templates
