/*
 * Maps one line of JSON to at most one agent event in two steps. The outer "type" selects a
 * session start, a turn result or a wrapped stream event; the wrapped object then goes through a
 * template that also serves callers holding an already parsed event. A member that is absent or
 * has the wrong JSON type leads to a fallback or to no event, not to a type error.
 */
#include "agents/claude_stream.h"

#include "base/text.h"

#include <nlohmann/json.hpp>

#include <string>
#include <type_traits>
#include <utility>

namespace tarvell::agents {

namespace {

// The member `key` when `object` holds it as a string.
template <class Json>
auto* string_member(Json& object, const char* key) {
  using Ptr = std::conditional_t<std::is_const_v<Json>, const std::string*, std::string*>;
  // Unlike operator[], find adds no member to a mutable value. The pointer returned below refers
  // into `object`, so it must not outlive it.
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return static_cast<Ptr>(nullptr);
  return it->template get_ptr<Ptr>();
}

// Shared by both entry points; with a mutable value the event's text is moved
// out instead of copied (a text delta can be megabytes long).
template <class Json>
std::optional<domain::AgentEvent> stream_event(Json& event) {
  if (!event.is_object()) return std::nullopt;
  const std::string* type = string_member(event, "type");
  if (type == nullptr) return std::nullopt;

  if (*type == "content_block_delta") {
    auto delta = event.find("delta");
    if (delta == event.end() || !delta->is_object()) return std::nullopt;
    const std::string* delta_type = string_member(*delta, "type");
    if (delta_type == nullptr || *delta_type != "text_delta") return std::nullopt;
    auto* text = string_member(*delta, "text");
    if (text == nullptr) return std::nullopt;
    // For a const event `*text` is const, so std::move ends in a copy and the caller's value stays
    // intact.
    return domain::agent_event::TextDelta{std::move(*text)};
  }
  if (*type == "content_block_start") {
    auto block = event.find("content_block");
    if (block == event.end() || !block->is_object()) return std::nullopt;
    const std::string* block_type = string_member(*block, "type");
    if (block_type == nullptr || *block_type != "tool_use") return std::nullopt;
    auto* name = string_member(*block, "name");
    // A tool block without a string name still counts as a tool use, under the name "tool"; an
    // empty name is kept as it is.
    return domain::agent_event::ToolUse{name != nullptr ? std::move(*name) : std::string("tool")};
  }
  return std::nullopt;
}

}  // namespace

std::optional<domain::AgentEvent> parse_stream_event(const nlohmann::json& event) {
  return stream_event(event);
}

std::optional<domain::AgentEvent> parse_line(std::string_view line) {
  std::string_view body = text::trim(line);
  if (body.empty()) return std::nullopt;
  // Without exceptions a syntax error, or anything after the one value,
  // gives a discarded value.
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const std::string* type = string_member(value, "type");
  if (type == nullptr) return std::nullopt;

  if (*type == "stream_event") {
    auto event = value.find("event");
    if (event == value.end()) return std::nullopt;
    // `value` is a mutable local, so this picks the variant that moves the text out.
    return stream_event(*event);
  }
  if (*type == "system") {
    const std::string* subtype = string_member(value, "subtype");
    if (subtype == nullptr || *subtype != "init") return std::nullopt;
    auto* session = string_member(value, "session_id");
    if (session == nullptr) return std::nullopt;
    return domain::agent_event::Session{std::move(*session)};
  }
  if (*type == "result") {
    auto is_error = value.find("is_error");
    // The type check must come before get<bool>(), which throws on other types. Thus "is_error": 1
    // or "true" still gives Done.
    if (is_error != value.end() && is_error->is_boolean() && is_error->get<bool>()) {
      const std::string* subtype = string_member(value, "subtype");
      return domain::agent_event::Error{subtype != nullptr ? *subtype : std::string("error")};
    }
    return domain::agent_event::Done{};
  }
  return std::nullopt;
}

}  // namespace tarvell::agents
