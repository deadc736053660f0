/*
 * Checks the replacement pattern functions in two ways. The first test runs a list of Lua
 * expressions on a LuaMachine and on a plain LuaJIT state, and expects the same printed outcome
 * from both, error texts included. Both states first load kProbe, which defines the global
 * function probe that run_probe calls for each expression, so the setup has to come before the
 * cases. The second test puts a short deadline on patterns that backtrack far too long and expects
 * the timeout error.
 */
#include "plugins/lua_pattern.h"

#include "plugins/lua_machine.h"
#include "plugins/theme_lua.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvell::plugins {
namespace {

// Prints every result of a call, or its error, so two machines can be compared.
constexpr std::string_view kProbe = R"lua(
local format, concat, select, type, tostring, pcall = string.format, table.concat, select, type, tostring, pcall
local function show(...)
  local out = {}
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    out[#out + 1] = type(v) == "string" and format("%q", v) or tostring(v)
  end
  return concat(out, ",")
end
find, match, gmatch, gsub = string.find, string.match, string.gmatch, string.gsub
local every = {}
for i = 0, 255 do every[#every + 1] = string.char(i) end
bytes = concat(every)  -- every byte value once, for the class rows
-- Every step of a gmatch loop, joined.
function all(s, p)
  local steps = {}
  for a, b, c in gmatch(s, p) do steps[#steps + 1] = show(a, b, c) end
  return concat(steps, " | ")
end
function probe(code)
  local f = assert(loadstring and loadstring(code, "=probe") or load(code, "=probe"))
  return show(pcall(f))
end
)lua";

// Evaluates one Lua expression in L, which must already have run kProbe, and returns its results
// as text. The probe function runs it under pcall, so a Lua error is ordinary output starting with
// false, while find("hello world", "l+") gives true,3,4. The host error branch is for failures
// outside that pcall, such as an expression that does not compile.
std::string run_probe(lua_State* L, const std::string& expr) {
  lua_getglobal(L, "probe");
  std::string code = "return " + expr;
  lua_pushlstring(L, code.data(), code.size());
  if (lua_pcall(L, 1, 1, 0) != 0) return "host error: " + error_text(L, -1);
  std::string out = error_text(L, -1);
  lua_pop(L, 1);
  return out;
}

// LuaJIT with its own string library, as the reference.
struct Reference {
  lua_State* L = luaL_newstate();
  // The libraries are opened before the setup text runs, because kProbe copies string.format,
  // table.concat and the pattern functions into variables as it loads.
  Reference() {
    luaL_openlibs(L);
    EXPECT_TRUE(run_text(L, kProbe, "probe setup").has_value());
  }
  ~Reference() { lua_close(L); }
};

TEST(LuaPattern, GivesTheLibrarysResultsAndErrors) {
  Reference reference;
  auto ours = LuaMachine::create();
  ASSERT_TRUE(ours.has_value());
  ASSERT_TRUE(run_text(ours->state(), kProbe, "probe setup").has_value());

  // One call per line.
  constexpr std::string_view kCases = R"~~(
find("hello world", "o w")
find("hello world", "l+")
find("hello", "xyz")
match("key = value", "(%w+)%s*=%s*(%w+)")
match("  x", "^%s*(.-)%s*$")
match("a1 B2_c3!", "%a%d")
match("a1 B2_c3!", "%u%d")
match("a1 B2_c3!", "%p")
match("a1\tB", "%c")
match("ab12", "%l+")
match("AB12ab", "%U+")
match("0x1F", "%x+$")
match("foo bar", "%S+$")
match("a_b", "%W")
match("12ab", "%D+")
match("a.b", "%.")
match("50%", "%d+%%")
match("a\0b", "%z")
match("a\0b", "%Z+")
match("x", ".")
match("", ".")
match("hello", "[aeiou]+")
match("hello", "[^aeiou]+")
match("Zebra9", "[a-z]+")
match("x_1-2", "[%d_]+")
match("]]x", "[]]+")
match("a]b", "[^]]+")
match("a-b", "[a-]+")
match("-a", "[-a]+")
match("q-z", "[%a-]+")
match("\200\201a", "[\128-\255]+")
match("a^b", "[%^b]+")
match("ab", "[a%]]")
match("aaab", "a*")
match("aaab", "a+b")
match("aaab", "a-b")
match("<a><b>", "<(.-)>")
match("<a><b>", "<(.*)>")
match("color colour", "colou?r")
match("b", "a?b")
match("aaa", "^(a-)$")
match("", "a*")
find("aXb", "^X")
find("Xab", "^X")
find("abX", "X$")
find("a$b", "a$b")
match("^x", "^^x")
find("abc", "$")
find("abc", "^")
gsub("abc", "^", ">")
gsub("abc", "$", "<")
gsub("aaa", "^a", "b")
match("f(a(b)c) d", "%b()")
match("f(a(b c d", "%b()")
match("xyyx", "%bxy")
match("x''y", "%b''")
gsub("THE (quick) fox", "%f[%a]%a+", "W")
find("hello", "%f[%w]")
find("hello", "%f[%W]")
all("THE (quick) fox", "%f[%a]%a+")
find("a\0b", "%f[%z]")
match("2024-01-31", "(%d+)-(%d+)-(%d+)")
match("hello", "()ll()")
find("hello", "(l)(l)")
match("abcabc", "(a(b)c)%1")
match("x = 'y'", "(['\"])(.-)%1")
match("abab", "(ab)%1$")
match("aa", "()a%1")
match("abc", "((a)(b))")
find("abc", "()")
find("abcabc", "b", 3)
find("abcabc", "b", -2)
find("abc", "a", -10)
find("abc", "a", 0)
find("abc", "", 4)
find("abc", "", 5)
find("abc", "c", 100)
match("abc", ".", 3)
match("abc", "()", 4)
match("abc", "()", 5)
find("a.c", ".", 1, true)
find("a+b", "+", 1, true)
find("abc", "", 2, true)
find("abc", "bc", 2.7)
find(12345, 34)
find("a\0b\0c", "\0c")
find("a\0b", "[\0]")
all("one two  three", "%a+")
all("k=v, a=b", "(%w+)=(%w+)")
all("abc", "x*")
all("abc", "")
all("abc", "()")
all("^a^a", "^a")
all("", "a*")
gsub("hello world", "o", "0")
gsub("hello world", "%w+", "<%0>")
gsub("hello world", "(%w+) (%w+)", "%2 %1")
gsub("abc", "", "-")
gsub("abc", "x*", "-")
gsub("hello world", "%w*", "x")
gsub("aaa", "a", "b", 2)
gsub("aaa", "a", "b", 0)
gsub("aaa", "a", "b", -1)
gsub("abc", "b", "%%")
gsub("abc", "b", "%x")
gsub("abc", "b", "%")
gsub("abc", "%w", "%1")
gsub("abc", "b", 7)
gsub("$name is $age", "%$(%w+)", {name = "Ann", age = 31})
gsub("$x $y", "%$(%w+)", {x = false})
gsub("abc", "%w", function(c) return c:upper() .. "." end)
gsub("abc", "(%w)", function(c) if c == "b" then return nil end return 1 end)
gsub("k=v", "(%w)=(%w)", function(a, b) return b .. a end)
gsub("abc", "()", "%1")
gsub("a b", "%s", "\0")
find("a", "%")
find("a", "[a")
find("a", "[^")
find("a", "[a%")
find("a", "(a")
match("abc", "(a")
find("a", "a)")
find("a", "%1")
find("aa", "(a)%2")
find("a", "%f")
find("a", "%fa")
find("a", "%b")
find("a", "%ba")
gsub("abc", "b", "%2")
gsub("abc", "b", true)
gsub("abc", "b")
gsub("abc", "%w", {a = {}})
gsub("abc", "%w", function() return {} end)
find(nil, "a")
find("a", nil)
match("a", {})
gmatch("a")
find("a", "a", "x")
match(("a"):rep(40), ("(a)"):rep(33))
match(("a"):rep(40), ("(a)"):rep(32))
gsub(bytes, "%a", "")
gsub(bytes, "[%A]+", "")
gsub(bytes, "%c", "")
gsub(bytes, "[%C]+", "")
gsub(bytes, "%d", "")
gsub(bytes, "[%D]+", "")
gsub(bytes, "%l", "")
gsub(bytes, "[%L]+", "")
gsub(bytes, "%p", "")
gsub(bytes, "[%P]+", "")
gsub(bytes, "%s", "")
gsub(bytes, "[%S]+", "")
gsub(bytes, "%u", "")
gsub(bytes, "[%U]+", "")
gsub(bytes, "%w", "")
gsub(bytes, "[%W]+", "")
gsub(bytes, "%x", "")
gsub(bytes, "[%X]+", "")
gsub(bytes, "%z", "")
gsub(bytes, "[%Z]+", "")
match(bytes, "[%a-%d]+")
find("xyz", "a[")
find("xyz", "a(")
find("", "a+")
gsub("abc", "[", "x")
gsub("", "[", "")
all("abc", "%")
find("abc", "c", 10)
gsub("a.b.c", "%.", "/")
all("a1b22c333", "%d+")
match(("a"):rep(150), ("a?"):rep(150))
match(("a"):rep(300), ("a?"):rep(300))
match(("a"):rep(3000), ("a?"):rep(3000))
match(("a"):rep(30000), ("a?"):rep(30000))
find("xa\0.y", "a\0.")
match("a\0b", "a\0b")
match("ab", "a$\0b")
find("ab", "%b\0")
)~~";

  std::size_t count = 0;
  // The text opens with a newline, so the first piece is empty and is skipped. A last line without
  // a newline runs to the end of the text, and end + 1 then stops the loop.
  for (std::size_t at = 0; at < kCases.size();) {
    std::size_t end = kCases.find('\n', at);
    if (end == std::string_view::npos) end = kCases.size();
    std::string expr(kCases.substr(at, end - at));
    at = end + 1;
    if (expr.empty()) continue;
    ++count;
    SCOPED_TRACE(expr);
    // A mismatch does not end the loop, so one run reports each differing expression, named by the
    // trace above.
    EXPECT_EQ(run_probe(ours->state(), expr), run_probe(reference.L, expr));
  }
  // Guards the splitting itself: with few or no lines found, the comparisons would pass without
  // testing much.
  EXPECT_GT(count, 100u);
}

TEST(LuaPattern, BacktrackingStopsAtTheDeadline) {
  auto created = LuaMachine::create();
  ASSERT_TRUE(created.has_value());
  LuaMachine machine = std::move(*created);
  DeadlineClock clock{std::chrono::steady_clock::now(), make_deadline_cell(), make_flag()};
  // The lambda holds its own copy of clock, but both copies point at one deadline cell, so the
  // stores made further down are seen by the expiry test.
  machine.set_expiry([clock] { return clock.expired(); });
  machine.install_count_hook();
  lua_State* L = machine.state();
  // The text has no b, so the patterns below fail at the last item for each way of sharing out the
  // a's. Three lazy parts over 200,000 characters allow about n^3/6, or 10^15, splits from the
  // first position alone.
  ASSERT_TRUE(run_text(L, "text = string.rep('a', 200000)", "setup"));
  const char* cases[] = {
      "string.find(text, '.-.-.-b')",
      "text:match('(.-)(.-)(.-)b')",
      "for a in text:gmatch('.-.-.-b') do end",
      "string.gsub(text, '%a-%a-%a-b', '')",
      // The error value itself is the hook's text, with no position in front.
      "error(select(2, pcall(string.find, text, '.-.-.-b')), 0)",
  };
  for (const char* code : cases) {
    SCOPED_TRACE(code);
    // The cell holds milliseconds since clock.epoch, so each case gets a fresh 50 ms from now.
    clock.deadline->store(millis_since(clock.epoch, std::chrono::steady_clock::now()) + 50);
    auto ran = run_text(L, code, "pattern");
    // Cleared before the assertions, since ASSERT_FALSE can leave the test, and so that the passed
    // deadline does not stop the final check.
    clock.deadline->store(kNoDeadline);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), "plugin timed out");
  }
  // Without a deadline the same functions still answer.
  auto ok = run_text(L, "assert(string.find(text, 'a$') == 200000 and select(2, text:gsub('a', 'b')) == 200000)", "ok");
  // The anchored find succeeds only at the last position, and gsub replaces each a, so both walk
  // the whole text. That is far more than kCheckEvery steps, so expiry tests do run here and must
  // let the calls finish.
  EXPECT_TRUE(ok.has_value()) << ok.error();
}

}  // namespace
}  // namespace tarvell::plugins
