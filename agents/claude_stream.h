#pragma once
// The agent tool's standard output is one JSON object per line; each line
// gives at most one agent event. Pure functions: no state, no I/O, no logs.
#include "domain/agent.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

namespace tarvell::agents {

// One line as the line reader hands it out (no LF, valid UTF-8). Anything
// that is not a recognised event line yields nothing.
std::optional<domain::AgentEvent> parse_line(std::string_view line);

// The "event" member of a "stream_event" line.
std::optional<domain::AgentEvent> parse_stream_event(const nlohmann::json& event);

}  // namespace tarvell::agents
