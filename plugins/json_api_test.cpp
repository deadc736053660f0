/*
 * Runs snippets of Lua on a plugin machine and compares what comes back as text: JSON output,
 * error messages, and the Lua values that parsing yields. Results are read through eval and raised
 * errors through error_of; malformed JSON also needs a log capture, because it gives nil and a
 * warning instead of an error. Escapes pass through C++, Lua and sometimes JSON in turn, hence the
 * doubled backslashes.
 */
#include "plugins/json_api.h"

#include "base/log.h"
#include "plugins/api_test_support.h"

#include <gtest/gtest.h>

namespace tarvell::plugins {
namespace {

using testing::ApiMachine;
using testing::manifest;

// gtest builds a new fixture for each test, so no Lua state carries over from one to the next.
class Json : public ::testing::Test {
 protected:
  std::string stringify(std::string_view lua_value) {
    return m_.eval("return tarvell.json.stringify(" + std::string(lua_value) + ")");
  }
  ApiMachine m_{manifest()};
};

// Several numbers sit on the formatter's borders: 0.00001 is still written in full, and 2^63 is
// the first power of two too large for the integer form. 2^53 + 1 is already rounded to 2^53
// before stringify sees it.
TEST_F(Json, StringifyScalars) {
  struct Case {
    const char* lua;
    const char* json;
  } cases[] = {
      {"nil", "null"},          {"true", "true"},       {"false", "false"},       {"3.0", "3"},
      {"-12", "-12"},           {"0.1", "0.1"},         {"0.5", "0.5"},           {"1234.25", "1234.25"},
      {"0.00001", "0.00001"},   {"1e-7", "1e-7"},       {"-0.0", "-0.0"},         {"1/0", "null"},
      {"-1/0", "null"},         {"0/0", "null"},        {"2^63", "9.223372036854776e18"},
      {"2^64", "1.8446744073709552e19"},                {"-2^63", "-9223372036854775808"},
      {"2^53 + 1", "9007199254740992"},                 {"'a\"b'", "\"a\\\"b\""},
      {"'back\\\\slash/'", "\"back\\\\slash/\""},       {"'\\b\\f\\n\\r\\t\\1\\31'", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\""},
      {"'héllo'", "\"héllo\""},                         {"tarvell.json.parse('null')", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(stringify(c.lua), c.json) << c.lua;
  EXPECT_EQ(m_.eval("return tarvell.json.stringify()"), "null");
}

TEST_F(Json, StringifyTables) {
  EXPECT_EQ(stringify("{}"), "{}");
  EXPECT_EQ(stringify("{1, 2, x = 3}"), "[1,2]");
  EXPECT_EQ(stringify("{a = {b = {true}}}"), "{\"a\":{\"b\":[true]}}");
  EXPECT_EQ(stringify("tarvell.json.parse('[]')"), "[]");
  EXPECT_EQ(m_.eval("local shared = {1} return tarvell.json.stringify({shared, shared})"), "[[1],[1]]");
}

TEST_F(Json, StringifyErrors) {
  EXPECT_EQ(m_.error_of("local t = {} t.self = t return tarvell.json.stringify(t)"),
            "deserialize error: recursive table detected");
  // The cycle closes one level down, so the outer table has to be remembered while the inner one
  // is written.
  EXPECT_EQ(m_.error_of("local t = {{}} t[1][1] = t return tarvell.json.stringify(t)"),
            "deserialize error: recursive table detected");
  EXPECT_EQ(m_.error_of("return tarvell.json.stringify(print)"),
            "deserialize error: unsupported value type `function`");
  EXPECT_EQ(m_.error_of("return tarvell.json.stringify({f = coroutine.create(print)})"),
            "deserialize error: unsupported value type `thread`");
  // A lone key 2 leaves the length at 0, so the table is taken for an object and its numeric key
  // refused.
  EXPECT_EQ(m_.error_of("return tarvell.json.stringify({[2] = 'x'})"),
            "tarvell.json.stringify: object keys must be strings, found integer");
  EXPECT_EQ(m_.error_of("return tarvell.json.stringify('\\255')"),
            "tarvell.json.stringify: string is not valid UTF-8");
  EXPECT_EQ(m_.error_of("return tarvell.json.stringify({['\\255'] = 1})"),
            "tarvell.json.stringify: key is not valid UTF-8");
  // All 200 tables are distinct, so the depth limit fails here, not the cycle check.
  EXPECT_EQ(m_.error_of("local t = {} for i = 1, 200 do t = {t} end return tarvell.json.stringify(t)"),
            "deserialize error: recursion limit exceeded");
}

TEST_F(Json, ParseValues) {
  EXPECT_EQ(m_.eval("return tarvell.json.parse('3')"), "3");
  // The null marker is truthy in Lua, so a script cannot test for it as it would for nil.
  EXPECT_EQ(m_.eval("local v = tarvell.json.parse('null') return type(v) .. tostring(not not v)"), "userdatatrue");
  EXPECT_EQ(m_.eval("return tarvell.json.parse(' \\t\\n\\r\"x\" ')"), "x");
  EXPECT_EQ(m_.eval("return #tarvell.json.parse('\"a\\\\u0000b\"')"), "3");
  EXPECT_EQ(m_.eval("local t = tarvell.json.parse('{\"a\": 1, \"a\": 2, \"n\": null}') "
                    "return t.a .. type(t.n)"),
            "2userdata");
  EXPECT_EQ(m_.eval("return tarvell.json.parse('9007199254740993') == 2^53"), "true");
  EXPECT_EQ(m_.eval("return 1 / tarvell.json.parse('-0')"), "-inf");
  EXPECT_EQ(m_.eval("return 1 / tarvell.json.parse('[0]')[1]"), "inf");
  EXPECT_EQ(m_.eval("return tarvell.json.stringify(tarvell.json.parse('-0'))"), "-0.0");
  // Parsed arrays carry the protected mark.
  EXPECT_EQ(m_.eval("return getmetatable(tarvell.json.parse('[1]'))"), "false");
  EXPECT_NE(m_.error_of("setmetatable(tarvell.json.parse('[]'), {})").find("cannot change a protected metatable"),
            std::string::npos);
  EXPECT_EQ(m_.eval("return getmetatable(tarvell.json.parse('{}'))"), "nil");
}

TEST_F(Json, RoundTrip) {
  // No object here has more than one key, because lua_next promises no order to compare against.
  const char* texts[] = {"[]", "{}", "[1,2.5,\"x\",null,true,{\"k\":[]}]", "{\"nested\":{\"list\":[[],[{}]]}}",
                         "\"\\u001f\\\\\\\"\""};
  for (const char* text : texts) {
    // The [=[ form keeps backslashes as they are and lets the text contain ]], which would end a
    // plain long string.
    EXPECT_EQ(m_.eval(std::string("return tarvell.json.stringify(tarvell.json.parse([=[") + text + "]=]))"), text);
  }
}

TEST_F(Json, ParseFailuresWarnAndGiveNil) {
  for (const char* bad : {"1 2", "{", "", "[1,]", "nul"}) {
    // A new capture for each input, so the count of one belongs to this input alone.
    log::Capture capture;
    EXPECT_EQ(m_.eval(std::string("return tarvell.json.parse([=[") + bad + "]=])"), "nil") << bad;
    auto events = capture.find("tarvell.json.parse failed");
    ASSERT_EQ(events.size(), 1u) << bad;
    ASSERT_NE(events[0].field("error"), nullptr);
    EXPECT_FALSE(events[0].field("error")->value.empty());
  }
}

TEST_F(Json, ParseDepthLimit) {
  EXPECT_EQ(m_.eval("return type(tarvell.json.parse(string.rep('[', 127) .. string.rep(']', 127)))"), "table");
  log::Capture capture;
  EXPECT_EQ(m_.eval("return tarvell.json.parse(string.rep('[', 128) .. string.rep(']', 128))"), "nil");
  EXPECT_TRUE(capture.contains("tarvell.json.parse failed"));
}

// A wrong argument type or invalid UTF-8 raises an error, unlike malformed JSON. A number is
// converted to text first, so 12 parses as 12.
TEST_F(Json, ParseArgumentErrors) {
  EXPECT_EQ(m_.error_of("tarvell.json.parse({})"),
            "bad argument #1: error converting Lua table to string (expected string or number)");
  EXPECT_EQ(m_.error_of("tarvell.json.parse('\\255')"),
            "bad argument #1: error converting Lua string to string (invalid UTF-8)");
  EXPECT_EQ(m_.eval("return tarvell.json.parse(12)"), "12");
}

}  // namespace
}  // namespace tarvell::plugins
