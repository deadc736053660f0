/*
 * Runs short Lua chunks and checks what widget_deser::convert makes of the values they return. The
 * fixture loads and calls a chunk inside protected_call, converts the value left on the stack, and
 * hands back either the widget with its callback map or an error text. Some tests pass one
 * WidgetBudget through several conversions, because its node, text and image allowances run down
 * across calls. Others count registry slots to see that callbacks are held after a success and
 * given back after a release or a failure. Two tests call the budget's field readers directly on a
 * table.
 */
#include "plugins/widget_deser.h"

#include "plugins/api_test_support.h"

#include <gtest/gtest.h>

namespace tarvell::plugins {
namespace {

using domain::PluginWidget;
using testing::ApiMachine;
using testing::manifest;
using testing::TempDir;
using widget_deser::CallbackMap;
using widget_deser::WidgetBudget;
namespace w = domain::widget;

using Converted = std::expected<std::pair<PluginWidget, CallbackMap>, std::string>;

// Keeps one Lua machine for the whole test, so globals set by one chunk are there for the next and
// registry slots left by an earlier conversion can still be counted.
class Conversion : public ::testing::Test {
 protected:
  // Converts the value the chunk returns, with `budget`.
  Converted convert(std::string_view chunk, WidgetBudget& budget) {
    std::optional<Converted> out;
    auto ran = protected_call(m_.L(), [&](lua_State* L) {
      auto loaded = load_text(L, chunk, "widget");
      if (!loaded) throw std::runtime_error(loaded.error());
      lua_call(L, 0, 1);
      out = widget_deser::convert(L, "demo", -1, budget);
    });
    // The prefix marks failures of the chunk itself. An expected text without "lua: " thus shows
    // that the conversion reported the error, not the call that built the value. `out` may be
    // empty here, so it is read only after this check.
    if (!ran) return std::unexpected("lua: " + ran.error());
    return std::move(*out);
  }
  Converted convert(std::string_view chunk) {
    WidgetBudget budget;
    return convert(chunk, budget);
  }
  std::string error(std::string_view chunk) {
    auto c = convert(chunk);
    // The placeholder turns an unexpected success into a readable text mismatch in EXPECT_EQ.
    return c ? std::string("(converted)") : c.error();
  }
  void release(CallbackMap& map) {
    ASSERT_TRUE(protected_call(m_.L(), [&](lua_State* L) { widget_deser::release(L, map); }));
  }
  // How many registry slots hold the global function `name`.
  int registered(const char* name) {
    // Walks the whole registry and compares by raw equality. Inside the loop the stack is
    // function, key, value, so the function is at -3 and the value at -1. A global that is nil
    // gives 0, since no table slot holds nil.
    lua_State* L = m_.L();
    int count = 0;
    lua_getglobal(L, name);
    lua_pushnil(L);
    while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
      if (lua_rawequal(L, -1, -3)) ++count;
      // Drops the value but leaves the key, which lua_next needs to find the following entry.
      lua_pop(L, 1);
    }
    // lua_next has already popped the last key, so only the function is left to remove.
    lua_pop(L, 1);
    return count;
  }

  ApiMachine m_{manifest()};
};

TEST_F(Conversion, Label) {
  // Flags follow Lua truth, where only nil and false are false: 0 and the empty string both switch
  // a flag on, so bold and small come out true.
  auto c = convert("return tarvell.label({text = 'hi', bold = 0, muted = false, small = '', color = '#fff'})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->first, PluginWidget(w::Label{"hi", "#fff", true, false, true}));
  EXPECT_TRUE(c->second.empty());
  WidgetBudget budget;
  // A hand-written table with __kind converts like one from the constructor, and the number 42 is
  // taken as the text "42".
  c = convert("return {__kind = 'label', text = 42}", budget);
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<w::Label>(c->first.kind).text, "42");
  EXPECT_EQ(budget.text_left, widget_deser::kMaxTextBytes);  // numbers cost no text
  EXPECT_EQ(budget.nodes_left, widget_deser::kMaxNodes - 1);
}

TEST_F(Conversion, KindAndTypeErrors) {
  EXPECT_EQ(error("return 5"), "error converting Lua integer to table");
  EXPECT_EQ(error("return {text = 'x'}"), "error converting Lua nil to string (expected string or number)");
  EXPECT_EQ(error("return {__kind = 'Label', text = 'x'}"), "unknown widget kind: Label");
  // The constructor lets the positional 'a' through without a complaint; the missing text is
  // noticed only when the conversion reads it.
  EXPECT_EQ(error("return tarvell.label({'a'})"), "error converting Lua nil to string (expected string or number)");
  EXPECT_EQ(error("return tarvell.row({5})"), "error converting Lua integer to table");
  EXPECT_EQ(error("return {__kind = 'row'}"), "error converting Lua nil to table");
  // C++ turns the doubled backslash into one, so Lua sees the decimal escape \255. That byte,
  // 0xFF, can't occur in UTF-8.
  EXPECT_EQ(error("return {__kind = 'markdown', source = '\\255'}"),
            "error converting Lua string to string (invalid UTF-8)");
  // Level 0 stops Lua from putting a chunk position in front of the message, so the text can be
  // compared exactly.
  EXPECT_EQ(error("return setmetatable({}, {__index = function() error('boom', 0) end})"), "boom");
}

TEST_F(Conversion, MetatableIndexIsHonoured) {
  // `source` exists only behind __index, so a raw table read would miss it and fail with a nil
  // error.
  auto c = convert("return setmetatable({__kind = 'markdown'}, {__index = {source = '# t'}})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->first, PluginWidget(w::Markdown{"# t"}));
}

TEST_F(Conversion, NestingLimit) {
  // Wraps one label in `levels` rows. With 64 rows the label is the 65th widget on the path and
  // still converts; one more row fails.
  auto nested = [](int levels) {
    return "local w = tarvell.label({text = 'x'}) for i = 1, " + std::to_string(levels) +
           " do w = tarvell.row({w}) end return w";
  };
  EXPECT_TRUE(convert(nested(64)));
  const std::string message = "widget nesting exceeds 64 levels — cyclic or pathologically deep tree";
  EXPECT_EQ(error(nested(65)), message);
  // The row contains itself. Each turn of the cycle costs one node, so the depth limit of 64 stops
  // it long before the 5000 nodes are spent.
  EXPECT_EQ(error("local list = {} local r = tarvell.row(list) list[1] = r return r"), message);
}

TEST_F(Conversion, NodeBudgetIsSharedAcrossEntries) {
  WidgetBudget budget;
  // A table with 3 headers and 2 rows of 3 cells: the widget and 9 texts.
  auto t = convert("return tarvell.table({'a','b','c'}, {{'1','2','3'}, {'4','5','6'}})", budget);
  ASSERT_TRUE(t);
  // 1 table + 3 headers + 2 * 3 cells = 10 nodes, counted from a fresh allowance of 5000.
  EXPECT_EQ(budget.nodes_left, 5000u - 10);
  // 4,989 labels under a column: 4,990 nodes, 5,000 in all.
  auto big = convert("local c = {} for i = 1, 4989 do c[i] = {__kind = 'label', text = 'x'} end "
                     "return tarvell.column(c)",
                     budget);
  ASSERT_TRUE(big) << big.error();
  // Spending the allowance down to exactly 0 is still a success; the next node is the one that
  // fails.
  EXPECT_EQ(budget.nodes_left, 0u);
  EXPECT_EQ(convert("return tarvell.label({text = 'one more'})", budget).error(), "widget tree exceeds 5000 nodes per call");
  // Asking the budget directly gives the same error, so the counter stays at its end after a
  // refusal and doesn't wrap round to a large value.
  auto node = budget.node();
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error(), "widget tree exceeds 5000 nodes per call");
}

TEST_F(Conversion, TextBudget) {
  WidgetBudget budget;
  // 1048575 is one byte short of the 1048576 allowed, which leaves room for the single 'y' that
  // follows.
  ASSERT_TRUE(convert("return tarvell.label({text = string.rep('x', 1048575)})", budget));
  ASSERT_TRUE(convert("return tarvell.label({text = 'y'})", budget));  // uses the allowance up exactly
  EXPECT_EQ(budget.text_left, 0u);
  EXPECT_EQ(convert("return tarvell.label({text = 'z'})", budget).error(), "widget text exceeds 1048576 bytes per call");
  // A number still converts with no text allowance left, because only strings are charged.
  EXPECT_TRUE(convert("return tarvell.label({text = 7})", budget));
}

TEST_F(Conversion, ImageData) {
  WidgetBudget budget;
  const std::string eight_mib = "string.rep('x', 8388608)";
  // Four images of 8388608 bytes make 33554432, the whole allowance per call, so the loop succeeds
  // and a single further byte is refused.
  for (int i = 0; i < 4; ++i) {
    auto c = convert("return tarvell.image({data = " + eight_mib + "})", budget);
    ASSERT_TRUE(c) << c.error();
    auto& bytes = std::get<domain::ImageBytes>(std::get<w::Image>(c->first.kind).image);
    EXPECT_EQ(bytes->size(), 8388608u);
  }
  EXPECT_EQ(convert("return tarvell.image({data = 'x'})", budget).error(),
            "widget image data exceeds 33554432 bytes per call");
  // error() starts with a fresh budget, so this is the limit on one image and not the shared one.
  // The loop above shows that exactly 8388608 bytes pass.
  EXPECT_EQ(error("return tarvell.image({data = string.rep('x', 8388609)})"),
            "tarvell.image: data too large (8388609 bytes, max 8388608)");
  EXPECT_EQ(error("return {__kind = 'image', data = {}}"),
            "error converting Lua table to string (expected string or number)");
  EXPECT_EQ(error("return {__kind = 'image'}"), "error converting Lua nil to string (expected string or number)");
}

TEST_F(Conversion, ImagePathsAreCheckedAgain) {
  TempDir dir;
  dir.write("granted/a.png", "png");
  dir.write("other/b.png", "png");
  // This test needs its own machine, because the grant is part of the manifest: `granted` may be
  // read, its sibling `other` may not.
  ApiMachine m(manifest("\"fs:read:" + (dir.path() / "granted").string() + "\""));
  auto run = [&](const std::string& chunk) -> Converted {
    std::optional<Converted> out;
    auto ran = protected_call(m.L(), [&](lua_State* L) {
      auto loaded = load_text(L, chunk, "widget");
      ASSERT_TRUE(loaded);
      lua_call(L, 0, 1);
      WidgetBudget budget;
      out = widget_deser::convert(L, "demo", -1, budget);
    });
    EXPECT_TRUE(ran);
    return std::move(*out);
  };
  std::string a = (dir.path() / "granted" / "a.png").string();
  auto ok = run("return tarvell.image('" + a + "')");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(std::get<std::filesystem::path>(std::get<w::Image>(ok->first.kind).image), a);
  std::string b = (dir.path() / "other" / "b.png").string();
  // The hand-written table never goes through tarvell.image, so the conversion has to check the
  // path itself.
  EXPECT_EQ(run("return {__kind = 'image', path = '" + b + "'}").error(),
            "tarvell.image: \"" + b + "\" is outside the granted fs:read prefixes");
}

TEST_F(Conversion, WithoutAScopeEveryPathIsRefused) {
  // A bare machine gets no plugin manifest and no bindings here, hence the hand-written table.
  // With no grants to consult, the path is refused rather than let through.
  auto machine = LuaMachine::create();
  ASSERT_TRUE(machine);
  std::optional<Converted> out;
  ASSERT_TRUE(protected_call(machine->state(), [&](lua_State* L) {
    ASSERT_TRUE(load_text(L, "return {__kind = 'image', path = '/tmp/x.png'}", "w"));
    lua_call(L, 0, 1);
    WidgetBudget budget;
    out = widget_deser::convert(L, "demo", -1, budget);
  }));
  EXPECT_EQ(out->error(), "tarvell.image: \"/tmp/x.png\" is outside the granted fs:read prefixes");
}

TEST_F(Conversion, ButtonsAndToggles) {
  ASSERT_TRUE(m_.run("f = function() end g = function() end"));
  // Button a names two handlers and pick_folders wins: f is stored and its on_click g is ignored.
  // The one slot counted for g below therefore belongs to the toggle.
  auto c = convert("return tarvell.row({tarvell.button({label = 'a', pick_folders = f, on_click = g}), "
                   "tarvell.button({label = 'b', on_click = 'not a function'}), "
                   "tarvell.toggle({label = 't', value = 1, on_change = g})})");
  ASSERT_TRUE(c) << c.error();
  auto& row = std::get<w::Row>(c->first.kind);
  ASSERT_EQ(row.children.size(), 3u);
  auto& a = std::get<w::Button>(row.children[0].kind);
  auto& b = std::get<w::Button>(row.children[1].kind);
  auto& t = std::get<w::Toggle>(row.children[2].kind);
  EXPECT_TRUE(a.pick_folders);
  EXPECT_FALSE(b.pick_folders);
  EXPECT_TRUE(t.value);
  EXPECT_EQ(a.callback.size(), 36u);
  EXPECT_NE(a.callback, b.callback);
  EXPECT_EQ(c->second.size(), 2u);  // f for a, g for the toggle; b has a key but no function
  EXPECT_TRUE(c->second.contains(a.callback));
  EXPECT_FALSE(c->second.contains(b.callback));
  EXPECT_TRUE(c->second.contains(t.callback));
  EXPECT_EQ(registered("f"), 1);
  EXPECT_EQ(registered("g"), 1);
  // After a successful conversion the map holds the registry references, and the caller has to
  // release them; until then f and g can't be collected.
  release(c->second);
  EXPECT_EQ(registered("f"), 0);
  EXPECT_EQ(registered("g"), 0);
}

TEST_F(Conversion, AFailedConversionReleasesItsCallbacks) {
  ASSERT_TRUE(m_.run("f = function() end"));
  // The button stands before the failing sibling, so its callback can already be registered when
  // the error comes. Both ways to fail are covered, an error the conversion reports and one raised
  // from a metamethod, and repeating them would make a leak add up.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(error("return tarvell.column({tarvell.button({label = 'x', on_click = f}), {__kind = 'nope'}})"),
              "unknown widget kind: nope");
    EXPECT_EQ(error("return tarvell.column({tarvell.button({label = 'x', on_click = f}), "
                    "setmetatable({}, {__index = function() error('raised', 0) end})})"),
              "raised");
  }
  EXPECT_EQ(registered("f"), 0);
}

TEST_F(Conversion, MemoryLimitFailsTheConversionNotTheProcess) {
  // The tree is built before the limit is set, so the shortage strikes during the conversion and
  // not while the chunk builds its 400 buttons.
  ASSERT_TRUE(m_.run("f = function() end "
                     "tree = {} for i = 1, 400 do tree[i] = tarvell.button({label = 'b', on_click = f}) end "
                     "tree = tarvell.column(tree)"));
  // Leaves 512 bytes above current use, far less than references to 400 callbacks need.
  m_.machine().set_memory_limit(m_.machine().memory_used() + 512);
  std::optional<Converted> out;
  auto ran = protected_call(m_.L(), [&](lua_State* L) {
    lua_getglobal(L, "tree");
    WidgetBudget budget;
    out = widget_deser::convert(L, "demo", -1, budget);
  });
  // Lifted before the checks, since registered() pushes strings and could itself run out of
  // memory.
  m_.machine().set_memory_limit(SIZE_MAX);
  // Either the conversion reports the failure or the surrounding call does.
  if (ran) {
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error(), "not enough memory");
  } else {
    EXPECT_EQ(ran.error(), "not enough memory");
  }
  EXPECT_EQ(registered("f"), 0);
}

TEST_F(Conversion, Icons) {
  WidgetBudget budget;
  auto c = convert("return tarvell.icon({name = 'pin', muted = true})", budget);
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<w::Icon>(c->first.kind).icon, *domain::Icon::from_name("pin"));
  EXPECT_TRUE(std::get<w::Icon>(c->first.kind).muted);
  EXPECT_FALSE(budget.unknown_icon);
  ASSERT_TRUE(convert("return tarvell.icon('no\\tsuch-icon-' .. string.rep('z', 40))", budget));
  ASSERT_TRUE(budget.unknown_icon);
  // The tab becomes a space and the name is cut to 40 characters: "no such-icon-" has 13, which
  // leaves 27 of the 40 z's.
  EXPECT_EQ(*budget.unknown_icon, "no such-icon-" + std::string(27, 'z'));
  auto other = convert("return tarvell.icon('another')", budget);
  ASSERT_TRUE(other);
  EXPECT_EQ(budget.unknown_icon->substr(0, 3), "no ");  // only the first is kept
  EXPECT_EQ(std::get<w::Icon>(other->first.kind).icon, std::nullopt);  // no glyph, not a default one
  WidgetBudget fresh;
  // Invalid UTF-8 fails a text field, but in an icon name it only makes the name unknown. The bad
  // byte is recorded as U+FFFD, so the name can be shown.
  auto bad = convert("return tarvell.icon('pin\\255')", fresh);
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_EQ(std::get<w::Icon>(bad->first.kind).icon, std::nullopt);
  ASSERT_TRUE(fresh.unknown_icon);
  EXPECT_EQ(*fresh.unknown_icon, "pin\uFFFD");
}

// Reads field `key` of the table the chunk returns through a budget reader.
template <class Read>
auto read_entry(ApiMachine& m, std::string_view chunk, Read read) {
  // The call inside decltype isn't evaluated; it only names the type that `read` returns.
  std::optional<decltype(read(nullptr, 0))> out;
  auto ran = protected_call(m.L(), [&](lua_State* L) {
    auto loaded = load_text(L, chunk, "entry");
    if (!loaded) throw std::runtime_error(loaded.error());
    lua_call(L, 0, 1);
    // The top of the stack is passed as an absolute index, which stays right while the reader
    // pushes values of its own.
    out = read(L, lua_gettop(L));
  });
  EXPECT_TRUE(ran) << ran.error();
  return std::move(*out);
}

TEST_F(Conversion, IconFieldNamesOtherValuesByType) {
  struct Case {
    const char* value;
    std::optional<std::string> recorded;
  } cases[] = {{"5", "<integer>"}, {"1.5", "<number>"}, {"true", "<boolean>"}, {"{}", "<table>"},
               {"false", std::nullopt}, {"nil", std::nullopt}, {"'clock'", std::nullopt}};
  for (const auto& c : cases) {
    // A fresh budget per case, because a budget keeps only the first unknown icon and would hide
    // the later ones.
    WidgetBudget budget;
    auto icon = read_entry(m_, std::string("return {icon = ") + c.value + "}",
                           [&](lua_State* L, int t) { return budget.icon_field(L, t, "icon"); });
    ASSERT_TRUE(icon) << c.value;
    EXPECT_EQ(budget.unknown_icon, c.recorded) << c.value;
  }
  WidgetBudget budget;
  auto failed = read_entry(m_, "return setmetatable({}, {__index = function() error('no', 0) end})",
                           [&](lua_State* L, int t) { return budget.icon_field(L, t, "icon"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no");
}

TEST_F(Conversion, RowTextIsLenient) {
  WidgetBudget budget;
  // The result has two layers: the outer one fails when the budget is spent, the inner one is
  // empty when the field can't be used as text. The single * in the checks removes the outer
  // layer.
  auto text_of = [&](const char* chunk) {
    return read_entry(m_, chunk, [&](lua_State* L, int t) { return budget.row_text(L, t, "id"); });
  };
  EXPECT_EQ(*text_of("return {id = 'a'}"), std::optional<std::string>("a"));
  EXPECT_EQ(*text_of("return {id = 12}"), std::optional<std::string>("12"));
  EXPECT_EQ(*text_of("return {id = {}}"), std::nullopt);
  EXPECT_EQ(*text_of("return {id = '\\255'}"), std::nullopt);
  EXPECT_EQ(*text_of("return setmetatable({}, {__index = function() error('x') end})"), std::nullopt);
  // 'four' needs 4 bytes and 3 are left. The message still names the full allowance, not the
  // remainder.
  budget.text_left = 3;
  auto over = text_of("return {id = 'four'}");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "widget text exceeds 1048576 bytes per call");
}

TEST_F(Conversion, Canvas) {
  auto c = convert("return tarvell.canvas({width = 5000, height = '120', commands = {"
                   "{op = 'rect', x = 0, y = 0, w = 30, h = 20}}})");
  ASSERT_TRUE(c) << c.error();
  auto& canvas = std::get<w::Canvas>(c->first.kind);
  // Sizes are clamped, not refused: 5000 becomes 2000 here and -3 becomes 0 below. The string
  // '120' is coerced to a number first.
  EXPECT_EQ(canvas.width, 2000);
  EXPECT_EQ(canvas.height, 120);
  ASSERT_EQ(canvas.commands.size(), 1u);
  EXPECT_EQ(canvas.commands[0], domain::CanvasCmd(domain::canvas::Rect{0, 0, 30, 20, std::nullopt, std::nullopt}));

  EXPECT_EQ(std::get<w::Canvas>(convert("return tarvell.canvas({width = -3, height = 1, commands = {}})")->first.kind).width, 0);
  EXPECT_EQ(error("return tarvell.canvas({height = 1, commands = {}})"),
            "error converting Lua nil to f32 (expected number or string coercible to number)");
  EXPECT_EQ(error("return tarvell.canvas({width = 0/0, height = 1, commands = {}})"),
            "canvas: width must be a finite number");
  // 1e39 is finite as a Lua number but larger than a 32-bit float can hold (about 3.4e38), so it
  // counts as infinite.
  EXPECT_EQ(error("return tarvell.canvas({width = 1, height = 1e39, commands = {}})"),
            "canvas: height must be a finite number");
  EXPECT_EQ(error("return tarvell.canvas({width = 1, height = 1})"), "error converting Lua nil to table");

  const char* many = "local c = {} for i = 1, %d do c[i] = {op = 'circle', cx = 1, cy = 1, r = 1} end "
                     "return tarvell.canvas({width = 10, height = 10, commands = c})";
  char buffer[256];
  // 2000 commands are the last count accepted and 2001 the first refused, so the same chunk is
  // formatted twice.
  std::snprintf(buffer, sizeof buffer, many, 2000);
  EXPECT_TRUE(convert(buffer));
  std::snprintf(buffer, sizeof buffer, many, 2001);
  EXPECT_EQ(error(buffer), "canvas: more than 2000 commands");
  EXPECT_EQ(error("return tarvell.canvas({width = 1, height = 1, commands = {{op = 'line'}}})"),
            "deserialize error: missing field `x1`");
}

}  // namespace
}  // namespace tarvell::plugins
