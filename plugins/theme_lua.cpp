/*
 * Runs theme scripts written in Lua inside a restricted machine and turns what they produce into
 * JSON. Creation locks down the globals, sets the memory limit, installs the instruction hook,
 * runs the Lua prelude and then the theme source, whose table or function is kept in the registry.
 * Each evaluation calls the kept function with a new context table, or takes the kept table as it
 * is, and passes the result to the converter. One atomic counter is shared by the hook's expiry
 * check, the `expired` closure and the evaluation, which sets it back to zero first.
 */
#include "plugins/theme_lua.h"

#include "base/text.h"
#include "plugins/sandbox.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <optional>
#include <unordered_set>

namespace tarvell::plugins {

namespace {

using Json = nlohmann::ordered_json;

// Section functions write into `acc`, which is a table only while the function given to theme()
// runs. It is cleared after the pcall and before an error is raised again, so a failed call cannot
// leave the sections open. The returned table is merged one level deep over what the sections
// gathered, its keys winning. Channels add 0.5, floor and clamp: black mixed half with white gives
// 127.5, so 128, written 80. A mix has alpha only when its first colour has one; a second colour
// without alpha then counts as 255.
constexpr std::string_view kPrelude = R"lua(tarvell = tarvell or {}
nubra = tarvell
tarvell.color = {}

local floor, max, min = math.floor, math.max, math.min
local format, gsub, sub, rep = string.format, string.gsub, string.sub, string.rep
local type, pairs, pcall, error, tonumber = type, pairs, pcall, error, tonumber

local function read(c)
  local s = (gsub(c, "#", ""))
  if #s == 3 then
    s = rep(sub(s, 1, 1), 2) .. rep(sub(s, 2, 2), 2) .. rep(sub(s, 3, 3), 2)
  end
  local r = tonumber(sub(s, 1, 2), 16)
  local g = tonumber(sub(s, 3, 4), 16)
  local b = tonumber(sub(s, 5, 6), 16)
  local a = nil
  if #s >= 8 then a = tonumber(sub(s, 7, 8), 16) end
  return r, g, b, a
end

local function channel(x) return max(0, min(255, floor(x + 0.5))) end

local function write(r, g, b, a)
  if a ~= nil then
    return format("#%02x%02x%02x%02x", channel(r), channel(g), channel(b), channel(a))
  end
  return format("#%02x%02x%02x", channel(r), channel(g), channel(b))
end

local function mix(a, b, t)
  local r1, g1, b1, a1 = read(a)
  local r2, g2, b2, a2 = read(b)
  local alpha = nil
  if a1 ~= nil then alpha = a1 * (1 - t) + (a2 or 255) * t end
  return write(r1 * (1 - t) + r2 * t, g1 * (1 - t) + g2 * t, b1 * (1 - t) + b2 * t, alpha)
end

tarvell.color.mix = mix
function tarvell.color.lighten(c, f) return mix(c, "#ffffff", f) end
function tarvell.color.darken(c, f) return mix(c, "#000000", f) end
function tarvell.color.alpha(c, a)
  local r, g, b = read(c)
  return write(r, g, b, a * 255)
end
function tarvell.color.hsl(h, s, l)
  h = (h % 360) / 360
  if s == 0 then
    local v = l * 255
    return write(v, v, v)
  end
  local q
  if l < 0.5 then q = l * (1 + s) else q = l + s - l * s end
  local p = 2 * l - q
  local function hue(t)
    if t < 0 then t = t + 1 elseif t > 1 then t = t - 1 end
    if t < 1 / 6 then return p + (q - p) * 6 * t end
    if t < 1 / 2 then return q end
    if t < 2 / 3 then return p + (q - p) * (2 / 3 - t) * 6 end
    return p
  end
  return write(hue(h + 1 / 3) * 255, hue(h) * 255, hue(h - 1 / 3) * 255)
end

local acc = nil
local function section(name)
  return function(t)
    if acc == nil then
      error("palette/colors/font/layout/images only work inside theme(function(ctx) ... end)", 2)
    end
    local s = acc[name]
    if s == nil then
      s = {}
      acc[name] = s
    end
    for k, v in pairs(t) do s[k] = v end
  end
end
palette = section("colors")
colors = section("colors")
font = section("font")
layout = section("layout")
images = section("images")

function gradient(from, to, angle)
  return { from = from, to = to, angle = angle }
end

function theme(f)
  return function(ctx)
    acc = {}
    local ok, r = pcall(f, ctx)
    local out = acc
    acc = nil
    if not ok then error(r, 0) end
    if type(r) == "table" then
      for k, v in pairs(r) do
        if type(v) == "table" then
          local s = out[k]
          if type(s) ~= "table" then
            s = {}
            out[k] = s
          end
          for kk, vv in pairs(v) do s[kk] = vv end
        else
          out[k] = v
        end
      end
    end
    return out
  end
end
)lua";

constexpr const char* kBudgetError = "theme.lua exceeded its instruction budget";

// The upper bound is exclusive because 2^63 is a valid double but one past the largest int64, so
// casting it would be undefined. Negative zero is refused so that it stays a double and keeps its
// sign in the JSON.
bool is_integer(lua_Number n) {
  if (!std::isfinite(n) || n != std::floor(n)) return false;
  if (n == 0 && std::signbit(n)) return false;
  return n >= -9223372036854775808.0 && n < 9223372036854775808.0;
}

// Type names of messages: numbers are "integer" when whole.
std::string type_name(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return "boolean";
    case LUA_TLIGHTUSERDATA: return "lightuserdata";
    case LUA_TNUMBER: return is_integer(lua_tonumber(L, index)) ? "integer" : "number";
    case LUA_TSTRING: return "string";
    case LUA_TTABLE: return "table";
    case LUA_TFUNCTION: return "function";
    case LUA_TTHREAD: return "thread";
    default: return "userdata";
  }
}

// Only reads the counter, so asking costs no budget. Upvalue 1 is a raw pointer, so the counter
// must outlive the Lua state.
int expired_fn(lua_State* L) {
  auto* count = static_cast<std::atomic<std::uint32_t>*>(lua_touserdata(L, lua_upvalueindex(1)));
  lua_pushboolean(L, count->load(std::memory_order_relaxed) >= ThemeVm::kHookBudget);
  return 1;
}

struct ConvertError {
  std::string reason;
};

// Lua value at `index` to JSON; tables read raw, without metamethods.
class Converter {
 public:
  explicit Converter(lua_State* L) : L_(L) {}

  // An empty optional means failure, with `reason` filled in; Lua nil is a success that gives JSON
  // null.
  std::optional<Json> convert(int index, int depth, std::string& reason) {
    // Nested calls push onto the stack, so a relative index such as -1 would soon point at another
    // value.
    index = abs_index(L_, index);
    switch (lua_type(L_, index)) {
      case LUA_TNIL: return Json();
      case LUA_TBOOLEAN: return Json(lua_toboolean(L_, index) != 0);
      case LUA_TNUMBER: {
        lua_Number n = lua_tonumber(L_, index);
        if (is_integer(n)) return Json(static_cast<std::int64_t>(n));
        // JSON has no NaN or infinity, so 0/0 and 1/0 become null instead of failing the theme.
        if (!std::isfinite(n)) return Json();
        return Json(static_cast<double>(n));
      }
      case LUA_TSTRING: {
        std::size_t len = 0;
        const char* s = lua_tolstring(L_, index, &len);
        std::string_view text(s, len);
        if (!text::is_valid_utf8(text)) {
          reason = "string is not valid UTF-8";
          return std::nullopt;
        }
        return Json(std::string(text));
      }
      case LUA_TLIGHTUSERDATA:
        if (lua_touserdata(L_, index) == nullptr) return Json();
        break;
      // The outermost table gets depth 1, so 128 nested tables pass and the 129th is refused.
      case LUA_TTABLE: return table(index, depth + 1, reason);
      default: break;
    }
    reason = fmt::format("unsupported value type `{}`", type_name(L_, index));
    return std::nullopt;
  }

 private:
  std::optional<Json> table(int index, int depth, std::string& reason) {
    if (depth > 128) {
      reason = "recursion limit exceeded";
      return std::nullopt;
    }
    const void* id = lua_topointer(L_, index);
    // The set holds the tables now being converted, from the root down to this one. Meeting one of
    // them again is a cycle; a table shared by two siblings has left the set before its second
    // visit.
    if (!open_.insert(id).second) {
      reason = "recursive table detected";
      return std::nullopt;
    }
    // Each level keeps a key and a value on the Lua stack while it goes down, so room is reserved
    // before anything is pushed.
    if (!lua_checkstack(L_, 4)) {
      reason = "recursion limit exceeded";
      return std::nullopt;
    }
    std::optional<Json> out;
    // A positive length makes an array and leaves out the other keys: { 1, 2, x = 3 } gives [1,2].
    // Length 0 makes an object, so an empty table becomes {}.
    std::size_t len = lua_objlen(L_, index);
    if (len > 0) {
      Json arr = Json::array();
      for (std::size_t i = 1; i <= len; ++i) {
        lua_rawgeti(L_, index, static_cast<int>(i));
        auto v = convert(-1, depth, reason);
        lua_pop(L_, 1);
        if (!v) {
          open_.erase(id);
          return std::nullopt;
        }
        arr.push_back(std::move(*v));
      }
      out = std::move(arr);
    } else {
      Json obj = Json::object();
      lua_pushnil(L_);
      while (lua_next(L_, index) != 0) {
        // Checked before lua_tolstring, which would turn a number key into a string in place and
        // confuse lua_next.
        if (lua_type(L_, -2) != LUA_TSTRING) {
          reason = fmt::format("table key must be a string, got {}", type_name(L_, -2));
          lua_pop(L_, 2);
          open_.erase(id);
          return std::nullopt;
        }
        std::size_t klen = 0;
        const char* k = lua_tolstring(L_, -2, &klen);  // a string key: no conversion in place
        std::string key(k, klen);
        auto v = convert(-1, depth, reason);
        // Only the value is popped; the key stays because lua_next needs it to find the next pair.
        lua_pop(L_, 1);
        if (!v) {
          lua_pop(L_, 1);
          open_.erase(id);
          return std::nullopt;
        }
        obj[key] = std::move(*v);
      }
      out = std::move(obj);
    }
    open_.erase(id);
    return out;
  }

  lua_State* L_;
  std::unordered_set<const void*> open_;
};

}  // namespace

std::expected<ThemeVm, std::string> ThemeVm::create(std::string_view source) {
  auto created = LuaMachine::create();
  if (!created) return std::unexpected("theme.lua: VM init failed: " + created.error());
  LuaMachine machine = std::move(*created);
  lua_State* L = machine.state();
  // Held on the heap so its address stays the same when the ThemeVm is moved; the closure below
  // keeps that raw address.
  auto count = std::make_shared<std::atomic<std::uint32_t>>(0);

  auto locked = protected_call(L, [&](lua_State* s) {
    lua_pushlightuserdata(s, count.get());
    lua_pushcclosure(s, &expired_fn, 1);
    auto r = sandbox::lock_down(s, -1);
    if (!r) throw std::runtime_error(r.error());
  });
  if (!locked) return std::unexpected("theme.lua: sandbox setup failed: " + locked.error());

  if (!machine.set_memory_limit(kMemoryLimit))
    return std::unexpected(std::string("theme.lua: memory limit unsupported: this build refused the limiting allocator"));

  // Calls 1 to 200 pass, call 201 raises; `expired` answers true from 200 on,
  // so no pcall inside the script can swallow the budget error.
  machine.set_expiry([c = count] { return c->fetch_add(1, std::memory_order_relaxed) >= kHookBudget; });
  // Counting hook calls alone, the 201st comes after about 201 * 10,000 = 2,010,000 instructions.
  machine.install_count_hook(HookOptions{kBudgetError, kHookEvery});

  // Runs with the hook already in place and without a reset afterwards, so the prelude and the
  // theme source draw on one load budget.
  if (auto r = run_text(L, kPrelude, "tarvell.color prelude"); !r)
    return std::unexpected("theme.lua: prelude failed: " + r.error());

  // A file that is one expression (a bare table constructor) runs as
  // "return <text>"; anything else as a block.
  enum class Stage { Run, Shape, Store } stage = Stage::Run;
  std::optional<std::string> problem;
  int ref = LUA_NOREF;
  // The prefix adds no newline, so line numbers in messages still match the source. Text that
  // already starts with `return` or `local` fails to compile this way and is loaded unchanged
  // below.
  std::string wrapped = "return " + std::string(source);
  auto ran = protected_call(L, [&](lua_State* s) {
    auto loaded = load_text(s, wrapped, "theme.lua");
    if (!loaded) loaded = load_text(s, source, "theme.lua");
    if (!loaded) {
      problem = "theme.lua: " + loaded.error();
      return;
    }
    // Exactly one result is asked for: a chunk that returns nothing yields nil, and extra results
    // are dropped.
    if (lua_pcall(s, 0, 1, 0) != 0) {
      problem = "theme.lua: " + error_text(s, -1);
      return;
    }
    stage = Stage::Shape;
    int t = lua_type(s, -1);
    if (t != LUA_TTABLE && t != LUA_TFUNCTION) {
      problem = "theme.lua must return a table or a function, got " + type_name(s, -1);
      return;
    }
    stage = Stage::Store;
    // Pops the value and keeps it reachable, so the collector cannot free it between evaluations.
    ref = luaL_ref(s, LUA_REGISTRYINDEX);
  });
  if (!ran) {
    if (stage == Stage::Store) return std::unexpected("theme.lua: registry store failed: " + ran.error());
    return std::unexpected("theme.lua: " + ran.error());
  }
  if (problem) return std::unexpected(*problem);
  return ThemeVm(ref, std::move(count), std::move(machine));
}

std::expected<nlohmann::ordered_json, std::string> ThemeVm::eval(const domain::ThemeCtx& ctx) {
  // Without this reset, an evaluation would start with what the load or an earlier call had
  // already spent.
  count_->store(0, std::memory_order_relaxed);
  lua_State* L = machine_.state();
  enum class Stage { Read, Ctx, Call, Convert } stage = Stage::Read;
  std::optional<std::string> problem;
  Json result;
  auto done = protected_call(L, [&](lua_State* s) {
    lua_rawgeti(s, LUA_REGISTRYINDEX, ref_);
    if (lua_type(s, -1) == LUA_TFUNCTION) {
      stage = Stage::Ctx;
      // Built anew for each call, so fields the script changes do not carry over to the next
      // evaluation.
      lua_createtable(s, 0, 4);
      lua_pushlstring(s, ctx.appearance.data(), ctx.appearance.size());
      lua_setfield(s, -2, "appearance");
      lua_pushinteger(s, ctx.hour);
      lua_setfield(s, -2, "hour");
      lua_pushinteger(s, ctx.minute);
      lua_setfield(s, -2, "minute");
      lua_pushlstring(s, ctx.os.data(), ctx.os.size());
      lua_setfield(s, -2, "os");
      stage = Stage::Call;
      // Errors raised by the script end here and fill `problem`; `stage` serves those that reach
      // the outer protected call.
      if (lua_pcall(s, 1, 1, 0) != 0) {
        problem = "theme.lua: " + error_text(s, -1);
        return;
      }
    }
    if (lua_type(s, -1) != LUA_TTABLE) {
      problem = "theme.lua must produce a table, got " + type_name(s, -1);
      return;
    }
    stage = Stage::Convert;
    std::string reason;
    // A new converter per evaluation starts with an empty set, whatever a failed conversion left
    // behind.
    Converter conv(s);
    auto json = conv.convert(-1, 0, reason);
    if (!json) {
      problem = "theme.lua: result not theme-shaped: " + reason;
      return;
    }
    result = std::move(*json);
  });
  if (!done) {
    switch (stage) {
      case Stage::Read: return std::unexpected("theme.lua: registry read failed: " + done.error());
      case Stage::Ctx: return std::unexpected("theme.lua: ctx conversion failed: " + done.error());
      case Stage::Call: return std::unexpected("theme.lua: " + done.error());
      case Stage::Convert: return std::unexpected("theme.lua: result not theme-shaped: " + done.error());
    }
  }
  if (problem) return std::unexpected(*problem);
  return result;
}

namespace theme_lua {

std::string_view prelude() { return kPrelude; }

domain::ThemeCtx ctx_now(std::string appearance) {
  domain::ThemeCtx ctx;
  ctx.appearance = std::move(appearance);
  ctx.os = "macos";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now != static_cast<std::time_t>(-1) && localtime_r(&now, &local) != nullptr) {
    // Narrows to a byte without wrapping: a value outside 0 to 255 becomes 0.
    auto fit = [](int v) { return (v >= 0 && v <= 255) ? static_cast<std::uint8_t>(v) : std::uint8_t{0}; };
    ctx.hour = fit(local.tm_hour);
    ctx.minute = fit(local.tm_min);
  }
  return ctx;
}

}  // namespace theme_lua
}  // namespace tarvell::plugins
