/*
 * Checks manifest loading against real folders on disk, and the trigger gate against manifests
 * built in memory. The fixture gives each test a private folder, and load_with writes the files
 * that load looks for, so a test mostly varies the TOML text alone. Tests that count warnings
 * create a log::Capture before they load, because the warnings are raised during the load. The
 * trigger, prefix and quoting tests touch no disk, so they use plain TEST without the fixture.
 */
#include "plugins/manifest.h"

#include "base/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace tarvell::plugins {
namespace {

namespace fs = std::filesystem;

// Owns one temporary folder per test. The random 64-bit suffix keeps tests that run at the same
// time from sharing a folder.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(std::random_device{}());
    dir_ = fs::temp_directory_path() / ("tarvell-manifest-" + std::to_string(rng()));
    fs::create_directories(dir_);
  }
  // GoogleTest also runs this after an ASSERT has ended the test body early, so a failed test
  // still removes its folder.
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a later load reads it. Binary mode keeps line ends and the invalid byte of the
  // UTF-8 test unchanged. An existing file is overwritten.
  void write(const std::string& file, std::string_view text) {
    std::ofstream(dir_ / file, std::ios::binary) << text;
  }
  // Writes an empty main.lua too, since load fails with MainNotFound without one. Calling it again
  // in the same test replaces the earlier manifest.
  std::expected<PluginManifest, ManifestError> load_with(std::string_view toml) {
    write("manifest.toml", toml);
    write("main.lua", "");
    return PluginManifest::load(dir_);
  }
  // Holds just the keys a manifest must have. `extra` lands after them at top level, so a
  // [commands] table has to come last in it, and repeating `name` there makes a duplicate key.
  static std::string basic(std::string_view extra = "") {
    return std::string("name = \"demo\"\nversion = \"1.0\"\ntrigger = { type = \"always\" }\n") + std::string(extra);
  }

  fs::path dir_;
};

// Each half leaves exactly one of the two files in place, so each error can have only one cause.
TEST_F(ManifestTest, MissingFilesAreReportedInOrder) {
  write("main.lua", "");
  auto r = PluginManifest::load(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "manifest not found: " + (dir_ / "manifest.toml").string());

  fs::remove(dir_ / "main.lua");
  write("manifest.toml", basic());
  r = PluginManifest::load(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ManifestError::Kind::MainNotFound);
  EXPECT_EQ(r.error().message(), "main.lua not found: " + (dir_ / "main.lua").string());
}

// None of the optional keys is given, so the numbers expected here are the member initialisers of
// PluginManifest, which also have to pass the clamping unchanged.
TEST_F(ManifestTest, DefaultsOfAMinimalManifest) {
  auto m = load_with(basic());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->name, "demo");
  EXPECT_EQ(m->timeout_ms, 300u);
  EXPECT_EQ(m->evaluator_timeout_ms, 20u);
  EXPECT_EQ(m->task_timeout_ms, 120000u);
  EXPECT_EQ(m->memory_limit_mb, 128u);
  EXPECT_EQ(m->history, 0u);
  EXPECT_FALSE(m->refresh_ms);
  EXPECT_TRUE(m->aliases.empty());
  EXPECT_TRUE(m->permissions.empty());
  EXPECT_TRUE(m->commands.empty());
  EXPECT_FALSE(m->targets);
  EXPECT_EQ(m->dir, dir_);
  EXPECT_EQ(m->main_path, dir_ / "main.lua");
}

TEST_F(ManifestTest, NameValidation) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The no-break space takes two bytes in UTF-8, so rejecting it needs a test on characters rather
  // than bytes. The accented letters in the last name are multi-byte as well and must pass.
  for (const Case& c : {Case{"with space", false}, Case{"tab\there", false}, Case{"nb\u00a0sp", false},
                        Case{"a:b", false}, Case{"", false}, Case{"bell\x07", false}, Case{"my-plugin.v2", true},
                        Case{"calculatrice-\u00e9t\u00e9", true}}) {
    // TOML forbids a raw bell character inside a quoted string. Without the escape the load would
    // end in a Toml error and never reach the name check.
    std::string esc;
    for (char ch : c.name) {
      if (ch == '\t') esc += "\\t";
      else if (ch == '\x07') esc += "\\u0007";
      else esc += ch;
    }
    auto m = load_with("name = \"" + esc + "\"\nversion = \"1\"\ntrigger = { type = \"always\" }\n");
    EXPECT_EQ(m.has_value(), c.ok) << c.name;
    // error() may only be called when there is no value; a case that loads by mistake is already
    // reported by the line above.
    if (!c.ok && !m) {
      EXPECT_EQ(m.error().kind, ManifestError::Kind::InvalidName) << c.name;
    }
  }
  auto m = load_with("name = \"a:b\"\nversion = \"1\"\ntrigger = { type = \"always\" }\n");
  EXPECT_EQ(m.error().message(),
            "invalid plugin name \"a:b\": must be non-empty, with no whitespace, control characters, or ':'");
}

TEST_F(ManifestTest, LimitsAreClampedWithOneWarningEach) {
  log::Capture capture;
  // All five values are out of range: four are cut to their ceiling, while memory_limit_mb = 0 is
  // raised to its floor of 1.
  auto m = load_with(basic(
      "timeout_ms = 9000\nevaluator_timeout_ms = 999\ntask_timeout_ms = 700000\nmemory_limit_mb = 0\nhistory = 200\n"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->timeout_ms, 5000u);
  EXPECT_EQ(m->evaluator_timeout_ms, 250u);
  EXPECT_EQ(m->task_timeout_ms, 600000u);
  EXPECT_EQ(m->memory_limit_mb, 1u);
  EXPECT_EQ(m->history, 50u);
  auto events = capture.find("manifest limit clamped");
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].field("field")->value, "timeout_ms");
  EXPECT_EQ(events[0].field("requested")->value, "9000");
  EXPECT_EQ(events[0].field("applied")->value, "5000");
  EXPECT_EQ(events[0].field("plugin")->value, "demo");

  log::Capture quiet;
  // A zero timeout is within range and stays 0, so the single warning expected below comes from
  // the memory limit, cut from 4096 to 512.
  m = load_with(basic("timeout_ms = 0\nmemory_limit_mb = 4096\n"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->timeout_ms, 0u);
  EXPECT_EQ(m->memory_limit_mb, 512u);
  EXPECT_EQ(quiet.find("manifest limit clamped").size(), 1u);
}

TEST_F(ManifestTest, IconsAndPermissions) {
  log::Capture capture;
  // Permission names are case-sensitive, so "Network" is unknown and grants nothing. Neither it
  // nor the unknown icon makes the load fail.
  auto m = load_with(basic(
      "icon = \"no-such-glyph\"\npermissions = [\"Network\", \"fs:read:\", \"fs:read:~/Notes\", \"clipboard\", "
      "\"config\", \"config:system\"]\n"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->icon, "no-such-glyph");
  EXPECT_FALSE(m->resolved_icon);
  EXPECT_EQ(capture.find("unknown manifest icon, ignored").size(), 1u);
  auto unknown = capture.find("unknown permission, ignored");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].field("permission")->value, "Network");
  EXPECT_FALSE(m->allows_network());
  // "fs:read:" with nothing after it is still a known permission and yields an empty prefix.
  EXPECT_EQ(m->fs_read_prefixes(), (std::vector<std::string>{"", "~/Notes"}));
  EXPECT_TRUE(m->allows_clipboard());
  // "clipboard" alone brings writing with it; the second manifest below shows that
  // "clipboard:write" does not bring reading.
  EXPECT_TRUE(m->allows_clipboard_write());
  // Both config permissions are listed, and the wider one wins.
  EXPECT_EQ(m->config_scope(), ConfigScope::System);

  m = load_with(basic("icon = \"pin\"\npermissions = [\"clipboard:write\", \"network:local\", \"config\"]\n"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->resolved_icon, domain::Icon::from_name("pin"));
  EXPECT_FALSE(m->allows_clipboard());
  EXPECT_TRUE(m->allows_clipboard_write());
  // Local network access is a separate grant and does not open the network in general.
  EXPECT_TRUE(m->allows_local_network());
  EXPECT_FALSE(m->allows_network());
  EXPECT_EQ(m->config_scope(), ConfigScope::Own);
  EXPECT_FALSE(m->allows_launch());
}

TEST_F(ManifestTest, DescriptionIsCleaned) {
  struct Case {
    std::string toml_value;
    std::optional<std::string> expected;
  };
  std::string hundred(100, 'a');
  // A long text ends up at no more than 80 characters, ellipsis included: 100 letters become 79
  // plus the ellipsis. With 78 letters and " cut", the cut after 79 characters leaves a trailing
  // space, which is dropped before the ellipsis is added. Runs of whitespace shrink to one space,
  // and a blank text counts as no description.
  for (const Case& c : {Case{"\"   \\t \"", std::nullopt}, Case{"\"" + hundred + "\"", std::string(79, 'a') + "\u2026"},
                        Case{"\"one\\nline\\t\\ttwo  three\"", "one line two three"},
                        Case{"\"" + std::string(78, 'b') + " cut\"", std::string(78, 'b') + "\u2026"}}) {
    auto m = load_with(basic("description = " + c.toml_value + "\n"));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->description, c.expected) << c.toml_value;
  }
}

TEST_F(ManifestTest, CommandsTriggersAndTypeErrors) {
  // A command may be a bare string or an inline table, and the unknown key `extra` in the table is
  // ignored.
  auto m = load_with(basic(
      "[commands]\nreload = \"Reload\"\nopen = { label = \"Open\", keys = \"cmd-o\", menu = true, extra = 1 }\n"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->commands.at("reload").label(), "Reload");
  EXPECT_FALSE(m->commands.at("reload").menu());
  EXPECT_EQ(m->commands.at("open").label(), "Open");
  EXPECT_EQ(m->commands.at("open").keys(), "cmd-o");
  EXPECT_TRUE(m->commands.at("open").menu());

  // An integer fits neither form of a command, so the whole manifest is refused, not just this
  // entry.
  auto bad = load_with(basic("[commands]\nx = 3\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ManifestError::Kind::Toml);
  EXPECT_TRUE(bad.error().message().starts_with("toml parse: "));
  EXPECT_NE(bad.error().message().find("data did not match any variant of untagged enum CommandSpec"),
            std::string::npos);

  struct Case {
    std::string toml;
    bool ok;
  };
  // Unknown keys are accepted, both at top level and inside the trigger. A missing required key, a
  // wrongly cased type tag, a negative or fractional number for an unsigned field, a wrong type
  // and a duplicate key each count as a Toml error.
  for (const Case& c : {
           Case{"name = \"p\"\nversion = \"1\"\ntrigger = { type = \"Prefix\", value = \"x\" }\n", false},
           Case{"name = \"p\"\nversion = \"1\"\ntrigger = { type = \"prefix\" }\n", false},
           Case{"name = \"p\"\nversion = \"1\"\ntrigger = { type = \"always\", value = \"x\", junk = 1 }\n", true},
           Case{"name = \"p\"\nversion = \"1\"\ntrigger = { type = \"evaluator\" }\nwhatever = 1\n", true},
           Case{"name = \"p\"\nversion = \"1\"\n", false},
           Case{"name = \"p\"\ntrigger = { type = \"always\" }\n", false},
           Case{basic("timeout_ms = -1\n"), false},
           Case{basic("timeout_ms = 1.5\n"), false},
           Case{basic("targets = \"yes\"\n"), false},
           Case{basic("name = \"twice\"\n"), false},
           Case{"not toml at all = = =", false},
       }) {
    auto r = load_with(c.toml);
    EXPECT_EQ(r.has_value(), c.ok) << c.toml;
    if (!r) {
      EXPECT_EQ(r.error().kind, ManifestError::Kind::Toml) << c.toml;
    }
  }
}

TEST_F(ManifestTest, InvalidUtf8IsAReadError) {
  // The byte 0xFF can't occur in UTF-8. The failure has to be reported as Read, not as a TOML
  // syntax error.
  write("manifest.toml", "name = \"\xff\"\n");
  write("main.lua", "");
  auto r = PluginManifest::load(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ManifestError::Kind::Read);
  EXPECT_TRUE(r.error().message().starts_with("read failed: "));
}

// Bypasses load, so nothing is validated or clamped; precheck is tested on the trigger and aliases
// alone.
PluginManifest with_trigger(Trigger t, std::vector<std::string> aliases = {}) {
  PluginManifest m;
  m.name = "t";
  m.trigger = std::move(t);
  m.aliases = std::move(aliases);
  return m;
}

// The expected verdict only views its text, so the argument must outlive it; the table below
// passes string literals.
Precheck run(std::string_view s) { return Precheck{Precheck::Run{s}}; }
Precheck eval(bool e, std::string_view s) { return Precheck{Precheck::Evaluate{e, s}}; }
const Precheck kSkip{Precheck::Skip{}};

TEST(Precheck, Triggers) {
  struct Case {
    PluginManifest manifest;
    std::string query;
    Precheck expected;
  };
  auto time = with_trigger(Trigger{Trigger::Prefix{"time"}});
  auto chrome = with_trigger(Trigger{Trigger::Prefix{"chrome"}}, {"ch"});
  // This evaluator prefix includes its trailing space, so "cal" alone doesn't match it and is
  // evaluated whole, as a query that is not explicit.
  auto cal = with_trigger(Trigger{Trigger::Evaluator{"cal "}}, {"c"});
  // Without a prefix the alias has no effect: "c 1" is evaluated whole instead of being cut to
  // "1".
  auto bare = with_trigger(Trigger{Trigger::Evaluator{}}, {"c"});
  auto always = with_trigger(Trigger{Trigger::Always{}});
  // Exactly one separator is removed after a prefix, so "time  12" leaves " 12". Blank queries
  // skip an evaluator, whereas an always trigger runs even on an empty one.
  std::vector<Case> cases = {
      {time, "time", run("")},
      {time, "time 12:30", run("12:30")},
      {time, "time  12", run(" 12")},
      {time, "timer", kSkip},
      {time, "Time 12", kSkip},
      {time, "t", kSkip},
      {chrome, "ch work", run("work")},
      {chrome, "chrome work", run("work")},
      {chrome, "chx", kSkip},
      {cal, "cal 5 + 5", eval(true, "5 + 5")},
      {cal, "5 + 5", eval(false, "5 + 5")},
      {cal, "cal", eval(false, "cal")},
      {cal, "c 1", eval(true, "1")},
      {cal, "", kSkip},
      {cal, "   ", kSkip},
      {bare, "c 1", eval(false, "c 1")},
      {always, "", run("")},
      {always, "anything", run("anything")},
  };
  // Iterating by reference matters for cost and lifetime alike: the verdict's text points into
  // c.query, which lives in the table throughout the comparison.
  for (const auto& c : cases) {
    EXPECT_EQ(c.manifest.precheck(c.query), c.expected) << c.query;
  }
}

TEST(Precheck, StripWordPrefix) {
  EXPECT_EQ(strip_word_prefix("", ""), std::optional<std::string_view>(""));
  // An empty prefix still needs a word boundary, so it matches " x" but not "x".
  EXPECT_EQ(strip_word_prefix(" x", ""), std::optional<std::string_view>("x"));
  EXPECT_EQ(strip_word_prefix("x", ""), std::nullopt);
  // A prefix that itself ends in whitespace already has its boundary, so the following space stays
  // in the rest. In the next line the no-break space is the separator, and both of its bytes are
  // removed.
  EXPECT_EQ(strip_word_prefix("cal\u00a0 5", "cal\u00a0"), std::optional<std::string_view>(" 5"));
  EXPECT_EQ(strip_word_prefix("cal\u00a05", "cal"), std::optional<std::string_view>("5"));
  EXPECT_EQ(strip_word_prefix("calc", "cal"), std::nullopt);
}

TEST(QuoteText, EscapesLikeAStringLiteral) {
  EXPECT_EQ(quote_text("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
  // Control characters without a short escape are written as their hexadecimal code in braces.
  EXPECT_EQ(quote_text("bell\x07"), "\"bell\\u{7}\"");
}

}  // namespace
}  // namespace tarvell::plugins
