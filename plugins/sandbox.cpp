#include "plugins/sandbox.h"

#include "plugins/lua_machine.h"

namespace tarvell::plugins::sandbox {

namespace {
// Keeps the raw functions in locals first, so the replacements reach them and
// nothing a script can see does. Without the re-raise a plugin would swallow
// its own time-out in a pcall and loop on.
constexpr std::string_view kChunk = R"lua(local expired = ...
local raw_pcall, raw_xpcall, raw_resume, raw_error = pcall, xpcall, coroutine.resume, error
local raw_load, type = load, type
local function relay(ok, ...)
  if not ok and expired() then
    raw_error((...), 0)
  end
  return ok, ...
end
pcall = function(f, ...)
  return relay(raw_pcall(f, ...))
end
xpcall = function(f, handler, ...)
  return relay(raw_xpcall(f, handler, ...))
end
coroutine.resume = function(co, ...)
  return relay(raw_resume(co, ...))
end
newproxy = nil
load = function(chunk, chunkname, mode, env)
  if type(chunk) ~= "string" then
    raw_error("bad argument #1 to 'load' (string expected, got " .. type(chunk) .. ")", 2)
  end
  return raw_load(chunk, chunkname, "t", env)
end
loadstring, loadfile, dofile, getfenv, setfenv = nil, nil, nil, nil, nil
string.dump = nil
)lua";
}  // namespace

std::string_view chunk() { return kChunk; }

std::expected<void, std::string> lock_down(lua_State* L, int expired_index) {
  int top = lua_gettop(L);
  expired_index = abs_index(L, expired_index);
  if (!lua_checkstack(L, 3)) return std::unexpected(std::string("stack overflow"));
  auto loaded = load_text(L, kChunk, "tarvell sandbox");
  if (!loaded) return loaded;
  lua_pushvalue(L, expired_index);
  if (lua_pcall(L, 1, 0, 0) != 0) {
    std::string message = error_text(L, -1);
    lua_settop(L, top);
    return std::unexpected(std::move(message));
  }
  lua_settop(L, top);
  return {};
}

}  // namespace tarvell::plugins::sandbox
