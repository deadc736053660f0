/*
 * Checks the line parser mostly through one table that pairs an input line with the event it must
 * give, or with nothing. Two small builders wrap a fragment in the outer stream event so that the
 * table rows show just the part under test. Separate tests cover the entry point for an already
 * parsed event and a text delta of one megabyte.
 */
#include "agents/claude_stream.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tarvell::agents {
namespace {

using domain::AgentEvent;
namespace ev = domain::agent_event;

// One table row. A disengaged `event` means that the line must be ignored.
struct LineCase {
  // Printed when the row fails, to tell similar lines apart.
  const char* name;
  std::string line;
  std::optional<AgentEvent> event;
};

// Wraps `inner`, inserted as raw JSON, as the "delta" of a content_block_delta event. It need not
// be an object, which lets a row pass a bare string.
std::string delta(const std::string& inner) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","delta":)" + inner + "}}";
}
// The same for the "content_block" of a content_block_start event; one row passes "[]" to reach
// the check for an object.
std::string block(const std::string& inner) {
  return R"({"type":"stream_event","event":{"type":"content_block_start","content_block":)" + inner +
         "}}";
}

// Rows come in groups by outer type, and many differ from a neighbour in one member. With is_error
// true, for example, a subtype of 3 is no string and gives the fallback "error", while a subtype
// of "" is a string and stays empty. The last rows surround an object with U+3000 and U+00A0,
// written as UTF-8 bytes: JSON does not count these as white space, so they must be trimmed before
// parsing.
const LineCase kCases[] = {
    // Not JSON, or not one object with a string "type".
    {"empty", "", std::nullopt},
    {"blanks", "  \t ", std::nullopt},
    {"not json", "hello", std::nullopt},
    {"two objects", R"({"type":"result"}{"type":"result"})", std::nullopt},
    {"trailing garbage", R"({"type":"result"} x)", std::nullopt},
    {"array", R"([{"type":"result"}])", std::nullopt},
    {"string", R"("result")", std::nullopt},
    {"number", "42", std::nullopt},
    {"capital Type", R"({"Type":"result"})", std::nullopt},
    {"numeric type", R"({"type":7})", std::nullopt},
    {"unknown type", R"({"type":"assistant","message":{}})", std::nullopt},
    {"comment is not json", R"({"type":"result"} // done)", std::nullopt},

    // system
    {"init", R"({"type":"system","subtype":"init","session_id":"abc-1"})", ev::Session{"abc-1"}},
    {"init empty id", R"({"type":"system","subtype":"init","session_id":""})", ev::Session{""}},
    {"init without id", R"({"type":"system","subtype":"init"})", std::nullopt},
    {"init numeric id", R"({"type":"system","subtype":"init","session_id":5})", std::nullopt},
    {"other subtype", R"({"type":"system","subtype":"hook","session_id":"a"})", std::nullopt},
    {"no subtype", R"({"type":"system","session_id":"a"})", std::nullopt},
    {"init reordered with extras",
     R"({"tools":[1,2],"session_id":"s","x":{"y":null},"subtype":"init","type":"system"})",
     ev::Session{"s"}},

    // result
    {"result", R"({"type":"result","subtype":"success","is_error":false})", ev::Done{}},
    {"result without is_error", R"({"type":"result"})", ev::Done{}},
    {"is_error string", R"({"type":"result","is_error":"true","subtype":"x"})", ev::Done{}},
    {"is_error one", R"({"type":"result","is_error":1})", ev::Done{}},
    {"error with subtype", R"({"type":"result","is_error":true,"subtype":"error_max_turns"})",
     ev::Error{"error_max_turns"}},
    {"error without subtype", R"({"type":"result","is_error":true})", ev::Error{"error"}},
    {"error numeric subtype", R"({"type":"result","is_error":true,"subtype":3})", ev::Error{"error"}},
    {"error empty subtype", R"({"type":"result","is_error":true,"subtype":""})", ev::Error{""}},

    // stream_event
    {"no event", R"({"type":"stream_event"})", std::nullopt},
    {"event not object", R"({"type":"stream_event","event":"x"})", std::nullopt},
    {"event without type", R"({"type":"stream_event","event":{}})", std::nullopt},
    {"text delta", delta(R"({"type":"text_delta","text":"Hel"})"), ev::TextDelta{"Hel"}},
    {"empty text delta", delta(R"({"type":"text_delta","text":""})"), ev::TextDelta{""}},
    {"escaped text", delta(R"({"type":"text_delta","text":"a\nb \u00e9 \"q\""})"),
     ev::TextDelta{"a\nb \xc3\xa9 \"q\""}},
    {"json delta", delta(R"({"type":"input_json_delta","partial_json":"{"})"), std::nullopt},
    {"delta without text", delta(R"({"type":"text_delta"})"), std::nullopt},
    {"delta numeric text", delta(R"({"type":"text_delta","text":1})"), std::nullopt},
    {"delta not object", delta(R"("text_delta")"), std::nullopt},
    {"tool use", block(R"({"type":"tool_use","name":"Bash","id":"t1"})"), ev::ToolUse{"Bash"}},
    {"tool use empty name", block(R"({"type":"tool_use","name":""})"), ev::ToolUse{""}},
    {"tool use without name", block(R"({"type":"tool_use"})"), ev::ToolUse{"tool"}},
    {"tool use null name", block(R"({"type":"tool_use","name":null})"), ev::ToolUse{"tool"}},
    {"text block", block(R"({"type":"text","text":""})"), std::nullopt},
    {"block not object", block("[]"), std::nullopt},
    {"other stream event", R"({"type":"stream_event","event":{"type":"message_stop"}})",
     std::nullopt},
    {"nested extras reordered",
     R"({"event":{"delta":{"text":"hi","extra":[1],"type":"text_delta"},"index":0,"type":"content_block_delta"},"uuid":"u","type":"stream_event"})",
     ev::TextDelta{"hi"}},

    // White space around a recognised line
    {"surrounded by blanks", " \t{\"type\":\"result\"}  ", ev::Done{}},
    {"trailing cr", "{\"type\":\"result\"}\r", ev::Done{}},
    {"unicode space", "\xe3\x80\x80{\"type\":\"result\"}\xc2\xa0", ev::Done{}},
};

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row.
TEST(ParseLine, TableOfLines) {
  for (const LineCase& c : kCases) {
    EXPECT_EQ(parse_line(c.line), c.event) << c.name << ": " << c.line;
  }
}

// Passes the inner object without its "stream_event" wrapper. The const parameter selects the
// copying variant of the shared template.
TEST(ParseStreamEvent, ReadsTheInnerEventAlone) {
  EXPECT_EQ(parse_stream_event(nlohmann::json::parse(
                R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})")),
            std::optional<AgentEvent>(ev::TextDelta{"x"}));
  // An array is stopped by the object check; the next line passes that check and is stopped
  // because its type is a number.
  EXPECT_EQ(parse_stream_event(nlohmann::json::parse("[1]")), std::nullopt);
  EXPECT_EQ(parse_stream_event(nlohmann::json::parse(R"({"type":3})")), std::nullopt);
}

TEST(ParseLine, LongTextDelta) {
  // 1 << 20 is 1,048,576 bytes. The letter x needs no JSON escape, so the text expected back
  // equals the text put in.
  std::string text(1 << 20, 'x');
  EXPECT_EQ(parse_line(delta(R"({"type":"text_delta","text":")" + text + "\"}")),
            std::optional<AgentEvent>(ev::TextDelta{text}));
}

}  // namespace
}  // namespace tarvell::agents
