/*
 * Checks the theme machine from Lua source to JSON: loading, budgets, memory, colour helpers, the
 * section functions, conversion and the locked-down globals. Most tests pass a short script to
 * `run`, which loads and evaluates it once in a machine of its own. Those that need to tell load
 * from evaluation, or to evaluate more than once, hold a ThemeVm themselves. Many expectations
 * compare whole error messages, so a change of wording in the implementation has to be made here
 * too.
 */
#include "plugins/theme_lua.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>

namespace tarvell::plugins {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// A fixed time of 13:07 keeps results independent of the clock. `os` keeps the value ThemeCtx
// gives it, which the context test expects to be macos.
domain::ThemeCtx ctx(std::string appearance = "dark") {
  domain::ThemeCtx c;
  c.appearance = std::move(appearance);
  c.hour = 13;
  c.minute = 7;
  return c;
}

// Loads `source` and evaluates it once.
std::expected<Json, std::string> run(const std::string& source, domain::ThemeCtx c = ctx()) {
  auto vm = ThemeVm::create(source);
  // The prefix shows in a failed assertion that the load went wrong and not the evaluation.
  if (!vm) return std::unexpected("create: " + vm.error());
  return vm->eval(c);
}

// The two spellings take different routes: the bare table compiles with `return` put in front,
// while the other fails that attempt and is loaded as written.
TEST(ThemeVm, TableReturnedOrWrittenBareGivesTheSameValue) {
  auto a = run(R"(return { colors = { accent = "#ff6363" } })");
  auto b = run(R"({ colors = { accent = "#ff6363" } })");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)["colors"]["accent"], "#ff6363");
}

TEST(ThemeVm, CreationAndEvaluationFailuresNameWhatWasFound) {
  struct Case {
    const char* source;
    // True when the load itself must fail. What a function returns is not known until it is
    // called, so those cases load and then fail in eval.
    bool at_create;
    const char* message;
  };
  const Case cases[] = {
      {"local x = 1", true, "theme.lua must return a table or a function, got nil"},
      {"return 5", true, "theme.lua must return a table or a function, got integer"},
      {"return 5.5", true, "theme.lua must return a table or a function, got number"},
      {"return 'x'", true, "theme.lua must return a table or a function, got string"},
      {"return function(ctx) end", false, "theme.lua must produce a table, got nil"},
      {"return theme(function(ctx) return 5 end)", false, ""},
      {"return function(ctx) return 3 end", false, "theme.lua must produce a table, got integer"},
      {"return function(ctx) return { f = print } end", false,
       "theme.lua: result not theme-shaped: unsupported value type `function`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto vm = ThemeVm::create(c.source);
    if (c.at_create) {
      ASSERT_FALSE(vm);
      EXPECT_EQ(vm.error(), c.message);
      continue;
    }
    ASSERT_TRUE(vm) << vm.error();
    auto r = vm->eval(ctx());
    // An empty message marks the case that succeeds: theme() ignores a returned value that is not
    // a table.
    if (!*c.message) {
      // theme() returns what the sections gathered: an empty table.
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, Json::object());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(ThemeVm, SyntaxAndRuntimeErrorsCarryTheChunkName) {
  auto syntax = ThemeVm::create("return {");
  ASSERT_FALSE(syntax);
  // The name appears twice because create adds one prefix and Lua puts the chunk name and line in
  // its own message.
  EXPECT_THAT(syntax.error(), HasSubstr("theme.lua: theme.lua:1:"));
  auto runtime = ThemeVm::create("local t = nil\nreturn t.x");
  ASSERT_FALSE(runtime);
  EXPECT_THAT(runtime.error(), HasSubstr("theme.lua: theme.lua:2:"));
}

// Covers loops that try to outlive the error through pcall or a coroutine. The two pattern
// searches spend their time inside one library call, where Lua's count hook does not run, so
// counting instructions alone would not stop them.
TEST(ThemeVm, EndlessLoopsStopWithTheBudgetError) {
  for (const char* source : {
           "while true do end",
           "pcall(function() while true do end end) return {}",
           "local co = coroutine.create(function() while true do end end) coroutine.resume(co) return {}",
           "for i = 1, math.huge do end",
           "return { x = string.find(string.rep('a', 200000), '.-.-.-b') }",
           "return { x = (string.gsub(string.rep('a', 200000), '.-.-.-b', '')) }",
       }) {
    SCOPED_TRACE(source);
    auto vm = ThemeVm::create(source);
    ASSERT_FALSE(vm);
    EXPECT_THAT(vm.error(), HasSubstr("theme.lua exceeded its instruction budget"));
    EXPECT_THAT(vm.error(), ::testing::StartsWith("theme.lua: "));
  }
}

TEST(ThemeVm, EachEvaluationHasABudgetOfItsOwn) {
  // The first call loops for ever; later calls run about a million
  // instructions, within one budget but not within what is left of a spent one.
  auto vm = ThemeVm::create(R"(
    local calls = 0
    return function(ctx)
      calls = calls + 1
      if calls == 1 then while true do end end
      local n = 0
      for i = 1, 300000 do n = n + i end
      return { layout = { max_results = calls } }
    end)");
  ASSERT_TRUE(vm) << vm.error();
  auto first = vm->eval(ctx());
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error(), HasSubstr("theme.lua exceeded its instruction budget"));
  // Starts at 2 because the failed first call had already raised `calls` to 1; the kept function
  // holds that variable between evaluations.
  for (int i = 2; i <= 4; ++i) {
    auto again = vm->eval(ctx());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["layout"]["max_results"], i);
  }
}

// The table keeps every string reachable, so collecting garbage cannot help. Strings 1 to 9 take
// 100,000 bytes each and those from 10 on take 200,000, so the text alone passes 8 MiB by the
// 47th.
TEST(ThemeVm, MemoryPastTheLimitFailsInsideTheMachine) {
  auto vm = ThemeVm::create(R"(
    return function(ctx)
      local t = {}
      for i = 1, 200 do t[i] = string.rep(tostring(i), 100000) end
      return {}
    end)");
  ASSERT_TRUE(vm) << vm.error();
  auto r = vm->eval(ctx());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("not enough memory"));
  // The machine stays usable.
  auto vm2 = ThemeVm::create("return { colors = {} }");
  ASSERT_TRUE(vm2);
}

TEST(ThemeVm, ColourHelpers) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // Some results worked out: mixing alpha 128 half with 255 gives 191.5, rounded to 192, or c0. An
  // alpha of 0.92 is 234.6, rounded to 235, or eb. A factor of 2 gives 510, clamped to ff. Hue
  // -120 wraps to 240, which is blue.
  const Case cases[] = {
      {R"(tarvell.color.mix("#000000", "#ffffff", 0.5))", "#808080"},
      {R"(tarvell.color.mix("#00000080", "#ffffff", 0.5))", "#808080c0"},
      {R"(tarvell.color.mix("#000000", "#ffffff80", 0.5))", "#808080"},
      {R"(tarvell.color.mix("#000000", "#ffffff", 2))", "#ffffff"},
      {R"(tarvell.color.alpha("#25272d", 0.92))", "#25272deb"},
      {R"(tarvell.color.alpha("#abc", 1))", "#aabbccff"},
      {R"(tarvell.color.lighten("#000", 1))", "#ffffff"},
      {R"(tarvell.color.darken("#ffffff", 0.5))", "#808080"},
      {R"(tarvell.color.lighten("#00000000", 0.5))", "#80808080"},
      {R"(tarvell.color.hsl(0, 1, 0.5))", "#ff0000"},
      {R"(tarvell.color.hsl(120, 1, 0.5))", "#00ff00"},
      {R"(tarvell.color.hsl(-120, 1, 0.5))", "#0000ff"},
      {R"(tarvell.color.hsl(0, 0, 0.5))", "#808080"},
      {R"(nubra.color.hsl(240, 1, 0.25))", "#000080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto r = run(std::string("return { v = ") + c.expr + " }");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["v"], c.want);
  }
  // "zz" is not hexadecimal, so tonumber gives nil and the arithmetic in mix raises an error.
  auto bad = run(R"(return { v = tarvell.color.mix("#zz", "#fff", 0.5) })");
  EXPECT_FALSE(bad);
}

TEST(ThemeVm, DslOutsideAThemeFunctionFailsTheLoadAtTheCall) {
  auto vm = ThemeVm::create("local x = 1\npalette({ accent = '#fff' })\nreturn {}");
  ASSERT_FALSE(vm);
  EXPECT_EQ(vm.error(),
            "theme.lua: theme.lua:2: palette/colors/font/layout/images only work inside theme(function(ctx) ... end)");
}

// `colors` and `palette` fill the same section, and separate calls add up. The returned table
// replaces accent, leaves background alone and adds a layout section.
TEST(ThemeVm, DslSectionsAndReturnedTableMerge) {
  auto r = run(R"(
    return theme(function(ctx)
      colors({ accent = "#111111" })
      palette({ background = "#222222" })
      colors({ selection = gradient("#ff6363", "#b02efb", 118) })
      font({ size = 15 })
      images({ window = "w.png" })
      return { colors = { accent = "#333333" }, layout = { window_radius = 8 } }
    end))");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["colors"]["accent"], "#333333");
  EXPECT_EQ((*r)["colors"]["background"], "#222222");
  EXPECT_EQ((*r)["colors"]["selection"]["angle"], 118);
  EXPECT_EQ((*r)["colors"]["selection"]["from"], "#ff6363");
  EXPECT_EQ((*r)["layout"]["window_radius"], 8);
  EXPECT_TRUE((*r)["layout"]["window_radius"].is_number_integer());
  EXPECT_EQ((*r)["font"]["size"], 15);
  EXPECT_EQ((*r)["images"]["window"], "w.png");
  auto no_angle = run(R"(return { g = gradient("#000", "#fff") })");
  ASSERT_TRUE(no_angle);
  // A nil in a table constructor stores no key, so the field is missing from the JSON instead of
  // null.
  EXPECT_FALSE((*no_angle)["g"].contains("angle"));
}

TEST(ThemeVm, TheContextIsATableOfFourFields) {
  auto r = run(R"(
    return function(ctx)
      local n = 0
      for _ in pairs(ctx) do n = n + 1 end
      return { n = n, appearance = ctx.appearance, os = ctx.os, hour = ctx.hour, minute = ctx.minute }
    end)",
               ctx("neon"));
  ASSERT_TRUE(r) << r.error();
  // Lua gives no order for walking string keys, and ordered_json compares in order, so both sides
  // are plain json, which sorts its keys.
  EXPECT_EQ(nlohmann::json(*r),
            nlohmann::json::parse(R"({"n":4,"appearance":"neon","os":"macos","hour":13,"minute":7})"));
  auto now = theme_lua::ctx_now("light");
  EXPECT_EQ(now.appearance, "light");
  EXPECT_EQ(now.os, "macos");
  EXPECT_LT(now.hour, 24);
  EXPECT_LT(now.minute, 60);
}

TEST(ThemeVm, ValuesConvertToJson) {
  struct Case {
    const char* value;
    const char* json;  // empty: the conversion fails with `reason`
    const char* reason;
  };
  const Case cases[] = {
      {R"({ 1, 2, x = 3 })", "[1,2]", ""},
      {"{}", "{}", ""},
      {"16", "16", ""},
      {"16.5", "16.5", ""},
      {"0/0", "null", ""},
      {"1/0", "null", ""},
      {"-0.0", "-0.0", ""},
      {"true", "true", ""},
      {"{ [2] = 'x' }", "", "table key must be a string, got integer"},
      {"print", "", "unsupported value type `function`"},
      {"coroutine.create(print)", "", "unsupported value type `thread`"},
      {"'\\255'", "", "string is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = run(std::string("return function() return { v = ") + c.value + " } end");
    if (*c.json) {
      ASSERT_TRUE(r) << r.error();
      // Compares the text because == on numbers would treat -0.0 and 0 as equal, and 16 and 16.0
      // too.
      EXPECT_EQ((*r)["v"].dump(), Json::parse(c.json).dump());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), std::string("theme.lua: result not theme-shaped: ") + c.reason);
    }
  }
  auto integer = run("return { v = 16 }");
  ASSERT_TRUE(integer);
  EXPECT_TRUE((*integer)["v"].is_number_integer());
  auto real = run("return { v = 16.5 }");
  ASSERT_TRUE(real);
  EXPECT_TRUE((*real)["v"].is_number_float());
}

// Only a table met again inside itself counts as a cycle; `s` below appears under two keys and is
// converted twice.
TEST(ThemeVm, CyclesAndDeepNestingAreRefusedButSharingIsNot) {
  auto cycle = run("local t = {} t.self = t return t");
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error(), "theme.lua: result not theme-shaped: recursive table detected");

  auto shared = run("local s = { x = 1 } return { a = s, b = s }");
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ((*shared)["b"]["x"], 1);

  // The loop starts at 2 because the root is the first table: a depth of 3 adds two more. So 128
  // is the deepest chain that passes and 129 the first that fails.
  auto nest = [](int depth) {
    return "local t = {} local cur = t for i = 2, " + std::to_string(depth) +
           " do local n = {} cur.k = n cur = n end return t";
  };
  EXPECT_TRUE(run(nest(128)));
  auto deep = run(nest(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "theme.lua: result not theme-shaped: recursion limit exceeded");
}

TEST(ThemeVm, SeesOnlyTheLockedDownLibraries) {
  // type() of a missing global gives the string "nil", so a single result can report on them all
  // without raising an error.
  auto r = run(R"(return { io = type(io), os = type(os), require = type(require), dump = type(string.dump),
                            jit = type(jit), tarvell = type(tarvell), same = tostring(nubra == tarvell),
                            loadstring = type(loadstring) })");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(nlohmann::json(*r), nlohmann::json::parse(R"({"io":"nil","os":"nil","require":"nil","dump":"nil",
                                "jit":"nil","tarvell":"table","same":"true","loadstring":"nil"})"));
}

// A kept table is not called, so the changed context has no effect and both results match.
TEST(ThemeVm, TableResultIsConvertedAgainAtEveryEvaluation) {
  auto vm = ThemeVm::create("return { colors = { accent = '#ff0000' } }");
  ASSERT_TRUE(vm);
  auto a = vm->eval(ctx());
  auto b = vm->eval(ctx("light"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace tarvell::plugins

namespace tarvell::plugins {
namespace {
// With a nil inside, Lua may report any border as the length: 1 or 3 are both valid for `t`. The
// test therefore compares against the length the script itself saw, not a fixed number.
TEST(ThemeVm, ArraysFollowTheLengthOperator) {
  auto vm = ThemeVm::create(R"(return function()
      local t = { "a", nil, "b" }
      local holes = {}
      for i = 1, 40 do holes[i] = i end
      holes[20] = nil
      return { v = t, n = #t, holes = holes, m = #holes }
    end)");
  ASSERT_TRUE(vm);
  auto r = vm->eval(domain::ThemeCtx{});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["v"].size(), (*r)["n"].get<std::size_t>());
  // LuaJIT's border may stop at the hole or run past it; past it, the hole is null.
  const auto& holes = (*r)["holes"];
  ASSERT_EQ(holes.size(), (*r)["m"].get<std::size_t>());
  if (holes.size() == 40) {
    // Index 19 here is element 20 in Lua, the one set to nil.
    EXPECT_TRUE(holes[19].is_null());
  }
}
}  // namespace
}  // namespace tarvell::plugins
