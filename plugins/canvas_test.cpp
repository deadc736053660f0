/*
 * Runs small Lua expressions through the canvas command reader and then the cleaner, and compares
 * the resulting command or the exact error text. A chunk is evaluated on a plugin machine, its
 * value is read off the Lua stack, and a successful read goes on to be clamped and charged. Both
 * steps draw on one widget budget, which a test can supply itself to see what was spent. Error
 * prefixes tell the stages apart: reader errors carry "deserialize error: ", number checks carry
 * "canvas: ", budget errors carry neither.
 */
#include "plugins/widget_deser.h"

#include "plugins/api_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvell::plugins {
namespace {

using domain::CanvasCmd;
using testing::ApiMachine;
using testing::manifest;
using widget_deser::WidgetBudget;
namespace c = domain::canvas;

// GoogleTest builds a new fixture for every test, so Lua globals set in one test are gone in the
// next.
class Canvas : public ::testing::Test {
 protected:
  // Reads and cleans the command the chunk returns.
  std::expected<CanvasCmd, std::string> command(std::string_view chunk, WidgetBudget* budget = nullptr) {
    // Without a budget from the caller the command gets a full one, so earlier commands in the
    // same test cannot use up its allowance.
    WidgetBudget own;
    WidgetBudget& b = budget ? *budget : own;
    std::optional<std::expected<CanvasCmd, std::string>> out;
    auto ran = protected_call(m_.L(), [&](lua_State* L) {
      // The chunk is placed after "return ", so it has to be an expression; cases that need
      // statements wrap them in a function called on the spot.
      auto loaded = load_text(L, "return " + std::string(chunk), "cmd");
      if (!loaded) throw std::runtime_error(loaded.error());
      lua_call(L, 0, 1);
      auto read = widget_deser::read_canvas_cmd(L, -1, b);
      // A failed read is passed on as it is; cleaning uses the same budget, because reading
      // charges nodes and cleaning charges the texts.
      out = read ? widget_deser::sanitize_canvas_cmd(std::move(*read), b) : read;
    });
    // The "lua: " prefix keeps a chunk that failed to load or run from passing for a reader error.
    if (!ran) return std::unexpected("lua: " + ran.error());
    return std::move(*out);
  }
  // A command accepted by mistake yields "(read)", which matches no expected message, so the
  // comparison fails instead of reading a missing error.
  std::string error(std::string_view chunk) {
    auto r = command(chunk);
    return r ? std::string("(read)") : r.error();
  }

  ApiMachine m_{manifest()};
};

TEST_F(Canvas, KeyedForms) {
  EXPECT_EQ(*command("{op = 'rect', x = 0, y = 0, w = 30, h = 20}"), CanvasCmd(c::Rect{0, 0, 30, 20, {}, {}}));
  EXPECT_EQ(*command("{op = 'line', x1 = 1, y1 = 2, x2 = 3, y2 = 4.5, color = 'red', width = 2, note = 'ignored'}"),
            CanvasCmd(c::Line{1, 2, 3, 4.5f, "red", 2}));
  // JSON null leaves the optional fill unset, while an empty string stays a present, empty stroke.
  EXPECT_EQ(*command("{op = 'circle', cx = 1, cy = 2, r = 3, fill = tarvell.json.parse('null'), stroke = ''}"),
            CanvasCmd(c::Circle{1, 2, 3, std::nullopt, std::string()}));
  // Coordinates and sizes share the range -10000 to 10000, so -20000 and 1e9 are pulled to the
  // ends and the negative height -3 is kept.
  EXPECT_EQ(*command("{op = 'rect', x = -20000, y = 5, w = 1e9, h = -3, fill = '#22c55e'}"),
            CanvasCmd(c::Rect{-10000, 5, 10000, -3, "#22c55e", {}}));
  // Tab, newline and DEL (127) each become one space, and size, whose own range is 1 to 200, rises
  // from 0 to 1.
  EXPECT_EQ(*command("{op = 'text', x = 1, y = 2, size = 0, text = 'a\\tb\\nc\\127', color = '#000'}"),
            CanvasCmd(c::Text{1, 2, "a b c ", 1, "#000"}));
  EXPECT_EQ(std::get<c::Text>(command("{op = 'text', x = 1, y = 2, size = 500, text = '', color = ''}")->kind).size,
            200);
}

TEST_F(Canvas, ListForms) {
  EXPECT_EQ(*command("{'circle', 10, 10, 4, '#111', '#222'}"), CanvasCmd(c::Circle{10, 10, 4, "#111", "#222"}));
  // The count leaves out the op: four elements give 3, short of the circle's 5. Too few and too
  // many values have different messages.
  EXPECT_EQ(error("{'circle', 10, 10, 4}"),
            "deserialize error: invalid length 3, expected struct variant CanvasCmd::Circle with 5 elements");
  EXPECT_EQ(error("{'line', 1, 2, 3, 4, 'red'}"),
            "deserialize error: invalid length 5, expected struct variant CanvasCmd::Line with 6 elements");
  EXPECT_EQ(error("{'text', 1, 2, 't', 12, 'red', 'extra'}"),
            "deserialize error: invalid length 6, expected 5 elements in sequence");
  EXPECT_EQ(error("tarvell.json.parse('[]')"), "deserialize error: missing field `op`");
  // The null keeps its slot, so six values follow the op and "#fff" lands on stroke, not fill.
  EXPECT_EQ(*command("tarvell.json.parse('[\"rect\", 1, 2, 3, 4, null, \"#fff\"]')"),
            CanvasCmd(c::Rect{1, 2, 3, 4, std::nullopt, "#fff"}));
  // One list element makes the length 1: the list form, whose kind is "x".
  EXPECT_EQ(error("{op = 'circle', cx = 1, cy = 1, r = 1, 'x'}"),
            "deserialize error: unknown variant `x`, expected one of `line`, `rect`, `text`, `circle`");
}

TEST_F(Canvas, ReaderErrors) {
  struct Case {
    const char* lua;
    const char* message;
  } cases[] = {
      {"5", "invalid type: integer `5`, expected internally tagged enum CanvasCmd"},
      {"'line'", "invalid type: string \"line\", expected internally tagged enum CanvasCmd"},
      {"{x = 1}", "missing field `op`"},
      {"{op = 5}", "invalid type: integer `5`, expected variant identifier"},
      {"{op = 'Line'}", "unknown variant `Line`, expected one of `line`, `rect`, `text`, `circle`"},
      {"{op = 'line', x1 = 1, y1 = 2, x2 = 3, y2 = 4, color = 'red'}", "missing field `width`"},
      {"{op = 'line', x1 = true, y1 = 2, x2 = 3, y2 = 4, color = 'red', width = 1}",
       "invalid type: boolean `true`, expected f32"},
      {"{op = 'line', x1 = '5', y1 = 2, x2 = 3, y2 = 4, color = 'red', width = 1}",
       "invalid type: string \"5\", expected f32"},
      {"{op = 'line', x1 = 1.5, y1 = 2, x2 = 3, y2 = 4, color = 2.5, width = 1}",
       "invalid type: floating point `2.5`, expected a string"},
      {"{op = 'rect', x = 1, y = 1, w = 1, h = 1, fill = {}}", "invalid type: map, expected a string"},
      {"{op = 'rect', x = 1, y = 1, w = 1, h = 1, fill = {1}}", "invalid type: sequence, expected a string"},
      {"{op = 'line', x1 = 1, y1 = 2, x2 = 3, y2 = 4, color = '\\255', width = 1}",
       "invalid value: byte array, expected a string"},
      {"{op = 'text', x = 1, y = 2, size = 3, color = 'red', text = tarvell.json.parse('null')}",
       "invalid type: Option value, expected a string"},
      {"{op = 'rect', x = 1, y = 1, w = 1, h = 1, [true] = 1}", "invalid type: boolean `true`, expected field identifier"},
      {"{op = 'rect', x = 1, y = 1, w = 1, h = 1, note = print}", "unsupported value type `function`"},
      {"{op = 'rect', x = 1, y = 1, w = 1, h = 1, note = {deep = coroutine.create(print)}}",
       "unsupported value type `thread`"},
  };
  // All these failures come from the reader, so the table leaves out the prefix and it is added
  // here.
  for (const auto& cs : cases) EXPECT_EQ(error(cs.lua), std::string("deserialize error: ") + cs.message) << cs.lua;
}

TEST_F(Canvas, RecursionAndNesting) {
  // The globals set here are named by the commands below. The command itself is level 1, so 127
  // inner tables reach the limit of 128 and 128 go one past it.
  ASSERT_TRUE(m_.run("loop = {op = 'rect', x = 1, y = 1, w = 1, h = 1} loop.self = loop "
                     "deep = {op = 'rect', x = 1, y = 1, w = 1, h = 1} local t = deep "
                     "for i = 1, 127 do t.more = {} t = t.more end "
                     "deeper = {op = 'rect', x = 1, y = 1, w = 1, h = 1} t = deeper "
                     "for i = 1, 128 do t.more = {} t = t.more end"));
  EXPECT_EQ(error("loop"), "deserialize error: recursive table detected");
  EXPECT_TRUE(command("deep")) << error("deep");  // 128 nested tables, the command included
  EXPECT_EQ(error("deeper"), "deserialize error: recursion limit exceeded");
}

TEST_F(Canvas, OversizedCommandsAreRefusedWithoutCopying) {
  // A list of 8,388,608 slots with only its ends set: its length is the whole array.
  WidgetBudget budget;
  std::optional<std::expected<CanvasCmd, std::string>> huge;
  auto ran = protected_call(m_.L(), [&](lua_State* L) {
    // Reserving every slot up front puts the last element in the array part, which is what makes
    // the reported length 8388608.
    lua_createtable(L, 8388608, 0);
    lua_pushstring(L, "line");
    lua_rawseti(L, -2, 1);
    lua_pushnumber(L, 1);
    lua_rawseti(L, -2, 8388608);
    huge = widget_deser::read_canvas_cmd(L, -1, budget);
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(huge->error(), "deserialize error: invalid length 8388607, expected 6 elements in sequence");
  // The length check comes before any field is read, so the refusal costs no node.
  EXPECT_EQ(budget.nodes_left, widget_deser::kMaxNodes);

  struct Case {
    const char* lua;
    // Messages are given in full because budget errors have no prefix. Unknown keys and nested
    // entries cost a node each, so 6000 of them pass the 5000 limit.
    std::string message;
  } cases[] = {
      {"(function() local t = {op = 'rect', x = 1, y = 1, w = 1, h = 1} for i = 1, 6000 do t['k' .. i] = i end "
       "return t end)()",
       "widget tree exceeds 5000 nodes per call"},
      {"{op = 'rect', x = 1, y = 1, w = 1, h = 1, note = (function() local t = {} for i = 1, 6000 do t[i] = i end "
       "return t end)()}",
       "widget tree exceeds 5000 nodes per call"},
      {"{op = 'text', x = 1, y = 1, size = 1, color = 'red', text = string.rep('x', 2 ^ 21)}",
       "widget text exceeds 1048576 bytes per call"},
      // A huge text is cut in the message, not copied whole.
      {"{op = string.rep('x', 2 ^ 21)}", "deserialize error: unknown variant `" + std::string(256, 'x') +
                                             "\u2026`, expected one of `line`, `rect`, `text`, `circle`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lua);
    EXPECT_EQ(error(c.lua), c.message);
  }
}

TEST_F(Canvas, NumbersMustBeFinite) {
  EXPECT_EQ(error("{op = 'circle', cx = 1, cy = 1, r = 0/0}"), "canvas: r must be a finite number");
  // 1e39 is finite as a Lua double but too large for a float, so it becomes infinite when
  // narrowed.
  EXPECT_EQ(error("{op = 'line', x1 = 1, y1 = 1e39, x2 = 1, y2 = 1, color = '', width = 1}"),
            "canvas: y1 must be a finite number");
  EXPECT_EQ(error("{op = 'text', x = 1, y = 1, size = 1/0, text = '', color = ''}"),
            "canvas: size must be a finite number");
  auto n = widget_deser::canvas_num("w", -5, 0, 10);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(*widget_deser::canvas_num("w", 11, 0, 10), 10);
  EXPECT_EQ(widget_deser::canvas_num("width", std::nanf(""), 0, 10).error(), "canvas: width must be a finite number");
}

TEST_F(Canvas, TextsAreCharged) {
  WidgetBudget budget;
  ASSERT_TRUE(command("{op = 'rect', x = 1, y = 1, w = 1, h = 1, fill = 'abc', stroke = 'de'}", &budget));
  EXPECT_EQ(budget.text_left, widget_deser::kMaxTextBytes - 5);
  ASSERT_TRUE(command("{op = 'text', x = 1, y = 1, size = 1, text = 'a\\tb', color = 'red'}", &budget));
  // Another 6 bytes, 3 of text and 3 of colour, join the first 5; the total also shows that no
  // text is charged twice.
  EXPECT_EQ(budget.text_left, widget_deser::kMaxTextBytes - 11);
  // Three bytes of "red" no longer fit in 2, and the message still names the whole limit rather
  // than what was left.
  budget.text_left = 2;
  EXPECT_EQ(command("{op = 'line', x1 = 1, y1 = 1, x2 = 1, y2 = 1, color = 'red', width = 1}", &budget).error(),
            "widget text exceeds 1048576 bytes per call");
}

}  // namespace
}  // namespace tarvell::plugins
