#pragma once
// Our own Lua 5.1 pattern functions: string.find, string.match,
// string.gmatch and string.gsub with the machine's syntax, results and error
// texts, but interruptible.
//
// The count hook never runs inside a C function, so the library's own
// matcher can backtrack for minutes on a short pattern over a long text
// while the deadline has long passed. Ours counts its matching steps and,
// every few thousand, applies the machine's expiry test through the same
// path as the hook (`interrupt_if_expired`), so a plugin's pattern stops at
// its deadline like its Lua code does. Plain finds (and patterns without a
// special character) use a linear substring search and need no checks.
//
// Results are built in Lua strings and buffers, so whatever a pattern
// produces is charged to the machine's memory limit.
#include <lua.hpp>

namespace tarvell::plugins::lua_pattern {

// Deepest nesting of the matcher's recursion (one level per pattern item
// that may backtrack, per capture); deeper patterns fail with "pattern too
// complex" instead of running the thread out of stack.
inline constexpr int kMaxDepth = 200;
// Matching steps between two expiry tests.
inline constexpr unsigned kCheckEvery = 4096;

// Replaces find, match, gmatch and gsub in the table at `string_table`.
// Call inside a protected call (it allocates).
void install(lua_State* L, int string_table);

}  // namespace tarvell::plugins::lua_pattern
