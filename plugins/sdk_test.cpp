// The SDK chunk in a real locked-down machine with the API table installed,
// as every plugin machine runs it. `show` prints a value with sorted keys so
// a row of the tables below states a whole shape.
#include <gtest/gtest.h>

#include "base/testing/http_server.h"
#include "plugins/api_test_support.h"

namespace tarvell::plugins {
namespace {

using namespace testing;
using tarvell::testing::HttpResponse;
using tarvell::testing::HttpServer;

// The helpers are globals because a local would end with this chunk, before the rows' own chunks
// run. show quotes strings, so the string "1" and the number 1 differ as values, though as keys
// both print as 1. Number keys sort ahead of other types, since comparing a number with a string
// raises an error in Lua. It recurses with no cycle check, so pass it trees. T.now is replaced by
// a reader of the global clock, which lets a row move time by assigning to it.
constexpr std::string_view kShow = R"lua(
T = tarvell
local function key_less(a, b)
  if type(a) ~= type(b) then return type(a) == "number" end
  return a < b
end
function show(v)
  if type(v) == "string" then return '"' .. v .. '"' end
  if type(v) == "function" then return "fn" end
  if type(v) ~= "table" then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, key_less)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. "=" .. show(v[k]) end
  return "{" .. table.concat(parts, ",") .. "}"
end
function scores(list)
  local out = {}
  for _, e in ipairs(list) do out[#out + 1] = tostring(e.score) end
  return table.concat(out, " ")
end
clock = 1000
T.now = function() return clock end
)lua";

// One row of a table. A nil result and the string "nil" compare alike here; wrap the value in show
// where that difference matters.
struct Case {
  std::string code;  // a chunk whose first result is compared by its tostring
  std::string expected;
};

// Runs the rows in order in a single machine, so globals such as clock and stored keys carry over
// from one row to the next. EXPECT lets later rows run after a mismatch, and the trace adds the
// failing row's Lua text to the message.
void run_cases(SdkMachine& m, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(m.eval(c.code), c.expected);
  }
}

// Holds one machine per test, built on demand because tests need different permissions and host
// environments.
class SdkTest : public ::testing::Test {
 protected:
  // Builds a new machine with the show helpers loaded. The permissions text holds the quotes and
  // commas of a list, as in "\"network\", \"network:local\"". Calling it again destroys the
  // previous machine with its Lua globals, so a reference from an earlier call must not be used
  // afterwards; go through m_ to keep the state.
  SdkMachine& machine(std::string_view permissions = "", HostEnv env = HostEnv()) {
    m_.emplace(manifest(permissions), std::move(env));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a reference.
    EXPECT_TRUE(m_->run(kShow));
    return *m_;
  }
  std::optional<SdkMachine> m_;
};

// The formatter row checks that the helper reads as nil from a plugin's side. In str.has the
// needle is plain text with case ignored: '.' is not found in 'abc' although it would match as a
// Lua pattern, and a nil or empty needle is found in any text. num.parse sends infinities, NaN,
// nil and tables to the default, drops the fraction for integer (12.7 gives 12), and clamps to min
// and max instead of rejecting, so 5 with min 10 gives 10.
TEST_F(SdkTest, TextNumbersAndTheHiddenFormatter) {
  run_cases(machine(), {
    {"return T.__format_number", "nil"},
    {"return T.str.trim(' \\t x y \\r\\n')", "x y"},
    {"return T.str.has('anything', nil)", "true"},
    {"return T.str.has('anything', '')", "true"},
    {"return T.str.has('xabcx', 'ABC')", "true"},
    {"return T.str.has('a%b', '%')", "true"},
    {"return T.str.has('abc', '.')", "false"},
    {"return T.str.has('a.c', '.')", "true"},
    {"return T.num.parse('inf', { default = 7 })", "7"},
    {"return T.num.parse('nan', { default = 7 })", "7"},
    {"return T.num.parse(nil, { default = 7 })", "7"},
    {"return T.num.parse({}, { default = 7 })", "7"},
    {"return T.num.parse('x')", "nil"},
    {"return T.num.parse('12.7', { integer = true })", "12"},
    {"return T.num.parse('5', { min = 10 })", "10"},
    {"return T.num.parse('50', { max = 10 })", "10"},
    {"return T.num.finite(1/0) or T.num.finite(0/0) or T.num.finite('1')", "false"},
    {"return T.num.format(1/0)", "inf"},
    {"return T.num.format(1.25)", "1.25"},
    {"return T.num.format(12345.678, { decimals = 2 })", "12,345.68"},
  });
}

// A row without a score gets 1 minus a thousandth of its place in the result: 0.999, 0.998, 0.997.
// An explicit 0.2 is kept and still uses up its place, so the next row has 0.997. Places count
// kept rows: 'Pear' is second in the input but gets 0.999, and when item returns nil for entry 2,
// entry 3 gets 0.998 although item was passed index 3.
TEST_F(SdkTest, ListScoresFiltersAndTheEmptyRow) {
  // Filtering trims the query and ignores case. Keywords, when given, replace the title as the
  // searched text, so 'hit' misses a row titled 'hit' with keywords 'other'. With no match the
  // result is empty unless an empty text is set, which then becomes a single row with %s replaced
  // by the trimmed query. The '50%' row guards that replacement: a percent sign is special in a
  // gsub replacement string, so the query must go in literally.
  run_cases(machine(), {
    {"return scores(T.list({ { title = 'a' }, { title = 'b' }, { title = 'c' } }, ''))", "0.999 0.998 0.997"},
    {"return scores(T.list({ { title = 'a' }, { title = 'b', score = 0.2 }, { title = 'c' } }))",
     "0.999 0.2 0.997"},
    {"return show(T.list({ { title = 'apple' }, { title = 'x', subtitle = 'Pear' } }, '  pe '))",
     "{1={score=0.999,subtitle=\"Pear\",title=\"x\"}}"},
    {"return #T.list({ { title = 'hit', keywords = 'other' } }, 'hit')", "0"},
    {"return show(T.list({ 1, 2, 3 }, '', { item = function(e, i) "
     "if e ~= 2 then return { title = 'n' .. e .. i } end end }))",
     "{1={score=0.999,title=\"n11\"},2={score=0.998,title=\"n33\"}}"},
    {"return #T.list({ { title = 'a' } }, 'zz')", "0"},
    {"return T.list({ { title = 'a' } }, ' zz ', { empty = \"No match for '%s'\" })[1].widget.text",
     "No match for 'zz'"},
    {"return T.list({ { title = 'a' } }, '50%', { empty = \"No '%s'\" })[1].widget.text", "No '50%'"},
    {"return T.list({ { title = 'a' } }, '%1', { empty = 'Nothing here' })[1].widget.text", "Nothing here"},
  });
}

// The query is trimmed before matching, or '^(%d+)$' would miss '  42  '. A handler gets the
// pattern's captures, or the matched text if there are none, which is why 'gopher' yields 'go' and
// not the whole query. Without a default, an unmatched or nil query gives an empty table.
TEST_F(SdkTest, RouteTrimsAndDispatches) {
  // Both routers are stored as Lua globals so that the separate chunks below can call them.
  ASSERT_TRUE(machine().run(
      "r = T.route({ { '^(%d+)$', function(n) return 'num:' .. n end }, { '^go', function(m) return 'go:' .. m end },"
      " default = function(q) return 'def:' .. q end })\n"
      "bare = T.route({ { '^x(%d)', function(d) return d end } })"));
  // Uses m_ directly, since another call to machine() would discard r and bare.
  run_cases(*m_, {
    {"return r('  42  ')", "num:42"},
    {"return r('gopher')", "go:go"},
    {"return r('abc')", "def:abc"},
    {"return show(bare('nope'))", "{}"},
    {"return bare(nil)[1]", "nil"},
  });
}

// The fresh window is half open: a value loaded at 1000 with 60 seconds is still held at 1059 and
// loaded again at 1060. A clock at 900, before the load time, also counts as stale, giving 1, 2,
// 3. In the retry row the load at 1002 fails, so the call at 1030 returns v1 with the same error
// and no new attempt. At 1063, past 1062, the third load runs, and c(true) forces the fourth.
TEST_F(SdkTest, CacheWindowsFallbacksAndTheStore) {
  // One machine serves the whole table, so rows that depend on the time set clock first; the
  // lifetime row leaves it a million seconds ahead.
  machine();
  // In the first store row, the record from 990 is 10 seconds old at 1000 and is used without
  // loading. Changing the stored record afterwards has no effect, because the cache holds its own
  // value. At 1051 the age is 61, so load runs once and the record is rewritten with at 1051. Each
  // store row has its own key, so that no record from an earlier row is picked up. With no fresh
  // time, a valid record is kept whatever its age, as k6 shows.
  run_cases(*m_, {
    // an empty table is a value and stays cached
    {"local n = 0; local c = T.cache(60, function() n = n + 1; return {} end); c(); local v = c(); "
     "return type(v) .. n", "table1"},
    // nil with a reason: no value yet
    {"local c = T.cache(60, function() return nil, 'boom' end); local v, e = c(); return tostring(v) .. ',' .. e",
     "nil,boom"},
    {"local c = T.cache(60, function() return nil end); local v, e = c(); return e", "load failed"},
    // fresh window, then the clock moving on (and back) loads again
    {"clock = 1000; local n = 0; local c = T.cache(60, function() n = n + 1; return n end); c(); "
     "clock = 1059; local a = c(); clock = 1060; local b = c(); clock = 900; local d = c(); "
     "return a .. b .. d", "123"},
    // no fresh time: for the plugin's lifetime
    {"local n = 0; local c = T.cache(nil, function() n = n + 1; return n end); c(); clock = clock + 1e6; "
     "return c()", "1"},
    // retry: a failed source is left alone for 60 s unless forced; the held value stays the fallback
    {"clock = 1000; local n, fail = 0, false; local c = T.cache({ fresh = 1, retry = 60, load = function(old) "
     "n = n + 1; if fail then return nil, 'down' end; return 'v' .. n end }); c(); fail = true; clock = 1002; "
     "local v1, e1 = c(); clock = 1030; local v2, e2 = c(); local before = n; clock = 1063; c(); local after = n; "
     "c(true); return table.concat({ v1, e1, v2, e2, before, after, n }, ' ')",
     "v1 down v1 down 2 3 4"},
    // peek does not load; refresh loads next time with the old value as fallback; clear forgets
    {"local n, fail = 0, false; local c = T.cache(60, function(old) n = n + 1; if fail then return nil, 'x' end; "
     "return 'v' .. n end); local p0 = tostring(c.peek()); c(); local p1 = c.peek(); c.refresh(); fail = true; "
     "local v, e = c(); c.clear(); return table.concat({ p0, p1, v, e, tostring(c.peek()), n }, ' ')",
     "nil v1 v1 x nil 2"},
    // the store: read once, its `at` as the fetch time; a good load saved as { value, at }
    {"T.store.set('k', { value = 'old', at = 990 }); clock = 1000; local n = 0; "
     "local c = T.cache({ fresh = 60, store = 'k', load = function() n = n + 1; return 'new' end }); "
     "local a = c(); T.store.set('k', { value = 'other', at = 1000 }); local b = c.peek(); clock = 1051; "
     "local d = c(); local rec = T.store.get('k'); return table.concat({ a, b, d, n, rec.value, rec.at }, ' ')",
     "old old new 1 new 1051"},
    // cleared: the store is not read again
    {"T.store.set('k2', { value = 'stored', at = 1000 }); clock = 1000; "
     "local c = T.cache({ fresh = 60, store = 'k2', load = function() return 'loaded' end }); c.clear(); "
     "return c()", "loaded"},
    // invalid stored records are ignored
    {"T.store.set('k3', { value = 'x', at = 'soon' }); "
     "return T.cache({ store = 'k3', load = function() return 'loaded' end })()", "loaded"},
    {"T.store.set('k4', { at = 5 }); return T.cache({ store = 'k4', load = function() return 'loaded' end })()",
     "loaded"},
    {"T.store.set('k5', { value = 3, at = 5 }); return T.cache({ store = 'k5', valid = function(v) "
     "return type(v) == 'string' end, load = function() return 'loaded' end })()", "loaded"},
    {"T.store.set('k6', { value = 'kept', at = 5 }); return T.cache({ store = 'k6', valid = function(v) "
     "return type(v) == 'string' end, load = function() return 'loaded' end })()", "kept"},
  });
}

// Values are stored inside a JSON object under "v", which is how a stored false stays distinct
// from an unset key. Raw text that is broken JSON, or valid JSON without that wrapper such as 42,
// reads back as nil and raises no error.
TEST_F(SdkTest, StoreEnvelope) {
  run_cases(machine(), {
    {"T.store.set('f', false); return T.store.get('f')", "false"},
    {"return T.store.get('unset')", "nil"},
    {"T.store.set_raw('d', '{broken'); return T.store.get('d')", "nil"},
    {"T.store.set_raw('n', '42'); return T.store.get('n')", "nil"},
    {"T.store.set('e', {}); return show(T.store.get('e'))", "{}"},
    {"T.store.set('z', nil); return T.store.get('z')", "nil"},
    {"T.store.set('s', 'x'); return T.store.get_raw('s')", "{\"v\":\"x\"}"},
  });
}

// The seconds around the leap day pin both of its edges: 951868799 is the last second of 29
// February 2000, and one more gives 1 March. Minus one must fall on the previous day, so the day
// count has to round down and not towards zero. With no argument the date comes from T.now; 365
// days after the epoch is 1971-01-01, as 1970 was not a leap year.
TEST_F(SdkTest, UtcDate) {
  run_cases(machine(), {
    {"return T.utc_date(0)", "1970-01-01"},
    {"return T.utc_date(951782400)", "2000-02-29"},
    {"return T.utc_date(951868799)", "2000-02-29"},
    {"return T.utc_date(951868800)", "2000-03-01"},
    {"return T.utc_date(-1)", "1969-12-31"},
    {"clock = 86400 * 365; return T.utc_date()", "1971-01-01"},
  });
}

// trend takes the earlier value first and divides the change by it: 101 to 100 is 1/101, shown as
// 0.99% with the arrow carrying the sign. An earlier value of 0 has no percentage and a NaN has no
// direction, so both give an empty table. That is also why trendline({ 0, 5 }) returns just the
// canvas, where { 1, 2 } returns two labels and a canvas.
TEST_F(SdkTest, TrendSparklineAndTrendline) {
  // Lines stay 1.5 inside the canvas, so width 20 runs from 1.5 to 18.5, with the lowest value at
  // y 18.5 and the highest at 1.5. Each dash is 3 long; at width 17 the third starts at 13.5 and
  // is cut from 16.5 to 15.5. A flat series has no range to scale by and is put at y 10. Fill bars
  // are as wide as the point spacing and centred on their point: at width 23 that is 20, so the
  // first starts at 1.5 - 10 = -8.5.
  run_cases(machine(), {
    {"return show(T.trend(100, 101))",
     "{1={__kind=\"label\",bold=true,color=\"#22c55e\",text=\"▲ 1.00%\"},2={__kind=\"label\",muted=true,"
     "text=\"was 100\"}}"},
    {"return show(T.trend(101, 100, { down = '#000', fmt = function(v) return '$' .. v end }))",
     "{1={__kind=\"label\",bold=true,color=\"#000\",text=\"▼ 0.99%\"},2={__kind=\"label\",muted=true,"
     "text=\"was $101\"}}"},
    {"return T.trend(-4, -4)[1].text .. T.trend(-4, -4)[1].color", "= 0.00%#9ca3af"},
    {"return show(T.trend(0, 5)) .. show(T.trend(1, 0/0))", "{}{}"},
    // one value: no line, a centred dot
    {"return show(T.sparkline({ values = { 5 }, dot = true }))",
     "{__kind=\"canvas\",commands={1={cx=48,cy=10,fill=\"#9ca3af\",op=\"circle\",r=2.2}},height=20,width=96}"},
    {"return show(T.sparkline({ values = { 0/0 }, width = 10, height = 4 }))",
     "{__kind=\"canvas\",commands={},height=4,width=10}"},
    // baseline dashes every 6 units, cut at w - 1.5, then the line
    {"local c = T.sparkline({ values = { 1, 2 }, baseline = 1, width = 20, color = '#111' }).commands; "
     "return show(c)",
     "{1={color=\"#111\",op=\"line\",width=0.5,x1=1.5,x2=4.5,y1=18.5,y2=18.5},"
     "2={color=\"#111\",op=\"line\",width=0.5,x1=7.5,x2=10.5,y1=18.5,y2=18.5},"
     "3={color=\"#111\",op=\"line\",width=0.5,x1=13.5,x2=16.5,y1=18.5,y2=18.5},"
     "4={color=\"#111\",op=\"line\",width=1.5,x1=1.5,x2=18.5,y1=18.5,y2=1.5}}"},
    {"local c = T.sparkline({ values = { 1, 2 }, baseline = 1, width = 17 }).commands; return c[3].x2", "15.5"},
    // non-finite values are bridged
    {"return show(T.sparkline({ values = { 1, 0/0, 3 }, width = 23 }).commands)",
     "{1={color=\"#9ca3af\",op=\"line\",width=1.5,x1=1.5,x2=21.5,y1=18.5,y2=1.5}}"},
    // a flat series sits in the middle; fill bars come first
    {"local c = T.sparkline({ values = { 2, 2 }, fill = '#abc', width = 23 }).commands; "
     "return #c .. ' ' .. c[1].op .. ' ' .. c[1].x .. ' ' .. c[1].w .. ' ' .. c[3].y1", "3 rect -8.5 20 10"},
    {"local c = T.trendline({ 1, 2 }); return #c .. c[3].width .. c[3].height .. c[3].commands[#c[3].commands].fill",
     "311018#22c55e"},
    {"local c = T.trendline({ 2, 1 }, { width = 50, down = '#f00' }); return c[3].width .. c[3].commands[2].fill",
     "50#f00"},
    {"return show(T.trendline({ 5 }))", "{}"},
    {"local c = T.trendline({ 0, 5 }); return #c .. c[1].__kind", "1canvas"},
  });
}

// These rows fix whole shapes, so an added or renamed field fails them. item copies the fields it
// is given and builds a label row unless a widget is passed; a single action is wrapped in a list,
// but an actions list wins when both are present. nav takes its id from the query, or from the
// title if there is none, and a back row carries no query.
TEST_F(SdkTest, RowShapes) {
  // In the answer row the caller's actions follow the two copy actions. The first is labelled
  // 'Copy 42' from the displayed answer even though copy is '42.0'. The tail '1x:rcalculator' is
  // the default score 1, the id and the icon joined together.
  run_cases(machine("\"clipboard:write\""), {
    {"return show(T.item({ id = 'a', score = 0.5, keep_open = true, icon = 'key', title = 'T', subtitle = 'S', "
     "keywords = 'k' }))",
     "{icon=\"key\",id=\"a\",keep_open=true,keywords=\"k\",score=0.5,subtitle=\"S\",title=\"T\","
     "widget={__kind=\"row\",children={1={__kind=\"label\",bold=true,text=\"T\"},2={__kind=\"label\",muted=true,"
     "text=\"S\"}}}}"},
    {"return show(T.item({ bold = false }).widget)",
     "{__kind=\"row\",children={1={__kind=\"label\",bold=false,text=\"\"}}}"},
    {"local w = T.label({ text = 'w' }); return show(T.item({ widget = w, action = { label = 'x' } }))",
     "{actions={1={label=\"x\"}},widget={__kind=\"label\",text=\"w\"}}"},
    {"return #T.item({ actions = { {}, {} }, action = {} }).actions", "2"},
    {"return show(T.nav({ title = 'Sub', value = 'v', query = 'q sub' }))",
     "{actions={1={label=\"Open Sub\",query=\"q sub\"}},id=\"nav:q sub\",keep_open=true,subtitle=\"v\","
     "title=\"Sub\",widget={__kind=\"row\",children={1={__kind=\"label\",bold=true,text=\"Sub\"},"
     "2={__kind=\"row\",children={1={__kind=\"label\",muted=true,text=\"v\"},2={__kind=\"label\",muted=true,"
     "text=\"›\"}}}},spread=true}}"},
    {"return show(T.nav({ title = 'Top', back = true, id = 'b', score = 0.3 }))",
     "{actions={1={label=\"Back to Top\"}},id=\"b\",keep_open=true,score=0.3,title=\"Top\","
     "widget={__kind=\"row\",children={1={__kind=\"label\",bold=false,text=\"‹  Top\"}},spread=true}}"},
    {"return T.nav({ title = 'Only' }).id", "nav:Only"},
    {"return show(T.empty('none'))",
     "{id=\"empty\",keep_open=true,score=0.5,widget={__kind=\"label\",muted=true,text=\"none\"}}"},
    {"local f = function() end; local c = T.confirm({ title = 'Reset', hint = 'h', invoke = f }); "
     "return show(c) .. tostring(c.actions[1].invoke == f)",
     "{actions={1={invoke=fn,label=\"Reset\"}},id=\"confirm\",score=1,subtitle=\"h\",title=\"Reset\","
     "widget={__kind=\"row\",children={1={__kind=\"label\",bold=true,text=\"Reset\"},2={__kind=\"label\","
     "muted=true,text=\"h\"}}}}true"},
    {"return T.confirm({ id = 'c', label = 'Go', score = 0.2, title = 't' }).actions[1].label", "Go"},
    {"return show(T.copy(42))", "{invoke=fn,label=\"Copy 42\"}"},
    {"return T.copy(1, 'Mine').label", "Mine"},
    {"local a = T.answer({ id = 'x:r', icon = 'calculator', question = '6 * 7', answer = '42', copy = '42.0', "
     "cells = { T.label({ text = 'c' }) }, actions = { { label = 'more' } } }); "
     "local labels = {}; for _, x in ipairs(a.actions) do labels[#labels + 1] = x.label end; "
     "return show(a.widget) .. ' ' .. table.concat(labels, '|') .. ' ' .. a.score .. a.id .. a.icon",
     "{__kind=\"row\",children={1={__kind=\"label\",muted=true,text=\"6 * 7 =\"},2={__kind=\"label\",bold=true,"
     "text=\"42\"},3={__kind=\"label\",text=\"c\"}}} Copy 42|Copy 6 * 7 = 42|more 1x:rcalculator"},
    {"return show(T.markdown({ source = '**b**' }))", "{__kind=\"markdown\",source=\"**b**\"}"},
  });
}

// The getters convert loosely typed settings: "12.5" reads as a number, "7.9" loses its fraction
// as an int, and "Yes", "off" and 1 read as booleans. A word that does not convert, such as
// "maybe", gives the caller's default unchanged, even the string 'dflt'. A stored false must win
// over a default of true, so a getter cannot use a plain `or` for its fallback.
TEST_F(SdkTest, ConfigGettersAndTheirWords) {
  TempDir dir;
  dir.write("config.toml",
            "[plugins.demo]\nn = \"12.5\"\ni = \"7.9\"\nyes = \"Yes\"\noff = \"off\"\none = 1\nmaybe = \"maybe\"\n"
            "flag = false\ns = 5\n");
  run_cases(machine("\"config\"", HostEnv::beside(dir.path() / "config.toml")), {
    {"return T.config.get('missing', 'd')", "d"},
    {"return T.config.get('n', 'd')", "12.5"},
    {"return T.config.get('flag', true)", "false"},
    {"return T.config.get_number('n', 1)", "12.5"},
    {"return T.config.get_number('maybe', 1)", "1"},
    {"return T.config.get_int('i', 1)", "7"},
    {"return T.config.get_bool('yes', false)", "true"},
    {"return T.config.get_bool('off', true)", "false"},
    {"return T.config.get_bool('one', false)", "true"},
    {"return T.config.get_bool('maybe', 'dflt')", "dflt"},
    {"return T.config.get_bool('flag', true)", "false"},
    {"return T.config.get_bool('missing', true)", "true"},
    {"return T.config.get_string('s', 'd') .. type(T.config.get_string('s'))", "5string"},
    {"return T.config.get_string('missing', 'd')", "d"},
  });
}

// A default must not hide a missing permission, or a plugin would mistake a denial for an unset
// key. The SDK's message must equal the host's exactly, with no prefix or position added on the
// way through.
TEST_F(SdkTest, ADeniedConfigStaysTheSameDenial) {
  ApiMachine bare(manifest());
  std::string host = bare.error_of("return tarvell.config.get('x')");
  // Guards the comparisons below: without it they would also pass if the calls failed alike for
  // some unrelated reason.
  ASSERT_NE(host.find("denied"), std::string::npos) << host;
  auto& m = machine();
  EXPECT_EQ(m.error_of("return tarvell.config.get('x', 1)"), host);
  EXPECT_EQ(m.error_of("return tarvell.config.get_bool('x', true)"), host);
}

// A failure of the request or of its content comes back as nil and a reason, while a missing
// permission is raised as an error.
TEST_F(SdkTest, GetJson) {
  HttpServer server;
  server.route("/doc", HttpResponse::text("{\"a\": [1, 2]}"));
  // Valid JSON, but a number and not a table, so it is refused just like the broken document.
  server.route("/scalar", HttpResponse::text("42"));
  server.route("/broken", HttpResponse::text("{nope"));
  // The body would parse, so the 404 status alone must cause the failure.
  server.route("/gone", HttpResponse::text("{\"a\": 1}", 404));

  // Without the permission the host's own error passes through unchanged.
  ApiMachine bare(manifest());
  std::string host = bare.error_of("return tarvell.http.get('" + server.origin() + "/doc')");
  EXPECT_EQ(machine().error_of("return tarvell.http.get_json('" + server.origin() + "/doc')"), host);

  auto& m = machine("\"network\", \"network:local\"");
  // Builds a chunk that joins both results into one string, because eval hands back a single
  // value. opts is pasted in as Lua source, hence the text "nil" for no options.
  auto call = [&](const std::string& path, const std::string& opts = "nil") {
    return "local v, e = T.http.get_json('" + server.origin() + path + "', " + opts +
           "); return show(v) .. ' ' .. tostring(e)";
  };
  run_cases(m, {
    {call("/doc"), "{a={1=1,2=2}} nil"},
    {call("/gone"), "nil network error"},
    {call("/scalar"), "nil unexpected response"},
    {call("/broken"), "nil unexpected response"},
  });
  // Drains the alerts left by the four requests above, so that the count below covers the next
  // call alone.
  m.alerts();
  EXPECT_EQ(m.eval(call("/doc", "{ task = 'Fetching' }")), "{a={1=1,2=2}} nil");
  std::vector<domain::PluginAlert> alerts;
  for (auto& a : m.alerts()) {
    // The request may add its own Http alerts between the task's start and end; leaving them out
    // makes the two task alerts adjacent.
    if (!std::holds_alternative<domain::alert::Http>(a.kind)) alerts.push_back(std::move(a));
  }
  // Must stop the test on a mismatch, since the next lines index both elements.
  ASSERT_EQ(alerts.size(), 2u);
  auto* started = std::get_if<domain::alert::TaskStarted>(&alerts[0].kind);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->label, "Fetching");
  EXPECT_TRUE(std::holds_alternative<domain::alert::TaskDone>(alerts[1].kind));
}

}  // namespace
}  // namespace tarvell::plugins
