/*
 * Builds Lua states with a memory account, an expiry check and a short list of libraries. The
 * allocator, the count hook and the expired function all work on one Core per machine, which they
 * reach by raw pointer. The hook calls interrupt_if_expired, which raises the timeout message as
 * an ordinary Lua error; protected_call and run_text hand such errors back as text. An error
 * raised outside a protected call ends in panic and aborts the process.
 */
#include "plugins/lua_machine.h"

#include "base/log.h"
#include "plugins/lua_pattern.h"

#include <luajit.h>
#include <mimalloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tarvell::plugins {

// Lives on the heap behind a unique_ptr so that its address stays the same when the LuaMachine is
// moved; the allocator, the registry and the expired closure keep that address.
struct LuaMachine::Core {
  // Allocator account; touched only on the machine's thread.
  std::size_t used = 0;
  std::size_t limit = SIZE_MAX;
  bool accounting = false;
  // Empty means the machine never expires.
  std::function<bool()> expired;
  std::string timeout_message = "plugin timed out";
};

namespace {

constexpr const char* kTarget = "tarvell_plugins::lua_machine";

// Under AddressSanitizer the machines use the checked system heap, so the
// sanitizer sees their memory too; otherwise mimalloc, like the process.
#if defined(__SANITIZE_ADDRESS__)
void* heap_realloc(void* p, std::size_t n) { return std::realloc(p, n); }
void heap_free(void* p) { std::free(p); }
#else
void* heap_realloc(void* p, std::size_t n) { return mi_realloc(p, n); }
void heap_free(void* p) { mi_free(p); }
#endif
char kCoreKey;  // registry key of the Core when our allocator was refused

// Lua's allocator contract: size zero frees, anything else allocates or resizes, and null reports
// failure with the old block still valid. With a limit of 1000 and 900 used, growing a block from
// 100 to 300 needs 200 more and is refused, leaving the account at 900.
void* limit_alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* core = static_cast<LuaMachine::Core*>(ud);
  if (ptr == nullptr) osize = 0;
  if (nsize == 0) {
    if (ptr != nullptr) {
      heap_free(ptr);
      core->used -= std::min(osize, core->used);
    }
    return nullptr;
  }
  if (nsize > osize) {
    std::size_t grow = nsize - osize;
    // The first comparison catches a sum that wraps around. Shrinking skips the check, so it still
    // works when the limit was set below what is in use.
    if (core->used + grow < core->used || core->used + grow > core->limit) return nullptr;
  }
  void* block = heap_realloc(ptr, nsize);
  if (block == nullptr) {
    if (nsize > osize) return nullptr;
    block = ptr;  // a shrink never fails: keep the larger block
  }
  // Charges nsize even when a shrink kept the larger block, because Lua will pass nsize as the old
  // size next time. The min keeps the unsigned account from wrapping below zero.
  core->used = core->used - std::min(osize, core->used) + nsize;
  return block;
}

// Gives null when neither the allocator nor the registry holds a Core, as while a state without
// our allocator is still being set up.
LuaMachine::Core* core_of(lua_State* L) {
  void* ud = nullptr;
  lua_Alloc f = lua_getallocf(L, &ud);
  if (f == &limit_alloc) return static_cast<LuaMachine::Core*>(ud);
  lua_pushlightuserdata(L, &kCoreKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* core = static_cast<LuaMachine::Core*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return core;
}

void count_hook(lua_State* L, lua_Debug*) { interrupt_if_expired(L); }

int expired_function(lua_State* L) {
  auto* core = static_cast<LuaMachine::Core*>(lua_touserdata(L, lua_upvalueindex(1)));
  // An empty std::function throws when called, hence the test before the call.
  lua_pushboolean(L, core != nullptr && core->expired && core->expired());
  return 1;
}

// Lua calls this for an error no protected call catches; there is no caller to return to.
int panic(lua_State* L) {
  std::string message = error_text(L, -1);
  log::error(kTarget, "lua panic", {{"error", message}});
  std::abort();
}

struct ProtectedJob {
  const std::function<void(lua_State*)>* fn;
};

// lua_cpcall passes the job as the only argument; once it is removed, the function starts with an
// empty stack.
int protected_trampoline(lua_State* L) {
  auto* job = static_cast<ProtectedJob*>(lua_touserdata(L, 1));
  lua_remove(L, 1);
  return guarded(L, [job](lua_State* s) {
    (*job->fn)(s);
    return 0;
  });
}

// lua_call lets errors through, so this must run inside a protected call.
void open_library(lua_State* L, lua_CFunction open, const char* name) {
  lua_pushcfunction(L, open);
  lua_pushstring(L, name);
  lua_call(L, 1, 0);
}

}  // namespace

// Raises again at every later check while the expiry holds, so a script that catches the timeout
// with pcall does not get rid of it.
void interrupt_if_expired(lua_State* L) {
  LuaMachine::Core* core = core_of(L);
  if (core == nullptr || !core->expired || !core->expired()) return;
  lua_pushlstring(L, core->timeout_message.data(), core->timeout_message.size());
  lua_error(L);
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point epoch,
                           std::chrono::steady_clock::time_point instant) {
  // A negative difference would become a huge unsigned number.
  if (instant <= epoch) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(instant - epoch).count();
  auto ms = static_cast<std::uint64_t>(ns) / 1'000'000u;
  return ms;
}

bool DeadlineClock::expired() const {
  if (stop && stop->load(std::memory_order_acquire)) return true;
  std::uint64_t cell = deadline ? deadline->load(std::memory_order_relaxed) : kNoDeadline;
  if (cell == kNoDeadline) return false;
  // Milliseconds are rounded down, so a cell of 1500 is not reached at 1499.9 ms but is at 1500.
  return millis_since(epoch, std::chrono::steady_clock::now()) >= cell;
}

LuaMachine::LuaMachine(lua_State* L, std::unique_ptr<Core> core) : L_(L), core_(std::move(core)) {}

LuaMachine::LuaMachine(LuaMachine&& other) noexcept
    : L_(std::exchange(other.L_, nullptr)), core_(std::move(other.core_)) {}

LuaMachine& LuaMachine::operator=(LuaMachine&& other) noexcept {
  if (this != &other) {
    // Closed before core_ is replaced, since closing frees memory through the old Core.
    if (L_ != nullptr) lua_close(L_);
    L_ = std::exchange(other.L_, nullptr);
    core_ = std::move(other.core_);
  }
  return *this;
}

LuaMachine::~LuaMachine() {
  // The allocator needs the core while the machine closes.
  if (L_ != nullptr) lua_close(L_);
}

std::expected<LuaMachine, std::string> LuaMachine::create() {
  auto core = std::make_unique<Core>();
  // Set up before lua_newstate, which already allocates through the Core.
  core->accounting = true;
  lua_State* L = lua_newstate(&limit_alloc, core.get());
  if (L == nullptr) {
    // Builds that insist on their own allocator refuse ours; go on unlimited.
    core->accounting = false;
    L = luaL_newstate();
    if (L == nullptr) return std::unexpected(std::string("not enough memory"));
  }
  lua_atpanic(L, &panic);
  // From here the machine owns the state, so the early return below closes it.
  LuaMachine machine(L, std::move(core));
  Core* raw = machine.core_.get();
  // Opening libraries allocates and can raise; unprotected, that would reach panic.
  auto opened = protected_call(L, [raw](lua_State* s) {
    lua_pushlightuserdata(s, &kCoreKey);
    lua_pushlightuserdata(s, raw);
    lua_rawset(s, LUA_REGISTRYINDEX);
    // One by one: luaL_openlibs would also open io, os, package, debug, ffi
    // and jit, and opening jit switches the compiler on.
    open_library(s, luaopen_base, "");
    open_library(s, luaopen_table, LUA_TABLIBNAME);
    open_library(s, luaopen_string, LUA_STRLIBNAME);
    open_library(s, luaopen_bit, LUA_BITLIBNAME);
    open_library(s, luaopen_math, LUA_MATHLIBNAME);
    // The library's pattern functions cannot be interrupted; ours can.
    lua_getglobal(s, LUA_STRLIBNAME);
    lua_pattern::install(s, -1);
    lua_pop(s, 1);
  });
  if (!opened) return std::unexpected(opened.error());
  // Second guard: compiled traces never call the count hook.
  luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
  return machine;
}

bool LuaMachine::has_memory_limit() const { return core_->accounting; }

// False means the state uses Lua's own allocator and no limit applies. A limit below the current
// use frees nothing; it only refuses growth.
bool LuaMachine::set_memory_limit(std::size_t bytes) {
  if (!core_->accounting) return false;
  core_->limit = bytes;
  return true;
}

std::size_t LuaMachine::memory_used() const { return core_->used; }

// May be called after push_expired_function too: the closure looks up the function in the Core at
// each call.
void LuaMachine::set_expiry(std::function<bool()> expired) { core_->expired = std::move(expired); }

void LuaMachine::install_count_hook(HookOptions options) {
  core_->timeout_message = std::move(options.timeout_message);
  // Zero or a negative interval becomes 1, a check at each instruction.
  lua_sethook(L_, &count_hook, LUA_MASKCOUNT, std::max(1, options.hook_every));
}

void LuaMachine::push_expired_function() {
  lua_pushlightuserdata(L_, core_.get());
  lua_pushcclosure(L_, &expired_function, 1);
}

// Leaves the compiled chunk on the stack on success and nothing on failure. The "=" makes Lua show
// the name as it stands in messages, and mode "t" refuses precompiled bytecode.
std::expected<void, std::string> load_text(lua_State* L, std::string_view code, std::string_view name) {
  std::string chunk_name = "=";
  chunk_name.append(name);
  int status = luaL_loadbufferx(L, code.data(), code.size(), chunk_name.c_str(), "t");
  if (status != 0) {
    std::string message = error_text(L, -1);
    lua_pop(L, 1);
    return std::unexpected(std::move(message));
  }
  return {};
}

std::expected<void, std::string> run_text(lua_State* L, std::string_view code, std::string_view name) {
  auto loaded = load_text(L, code, name);
  if (!loaded) return loaded;
  if (lua_pcall(L, 0, 0, 0) != 0) {
    std::string message = error_text(L, -1);
    lua_pop(L, 1);
    return std::unexpected(std::move(message));
  }
  return {};
}

// Formats numbers itself because lua_tolstring would change the value in place. Other types are
// only named, without calling __tostring: a table gives "(error object is a table value)".
std::string error_text(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* s = lua_tolstring(L, index, &len);
      return std::string(s, len);
    }
    case LUA_TNUMBER: {
      char buf[64];
      std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, static_cast<double>(lua_tonumber(L, index)));
      return buf;
    }
    default:
      return std::string("(error object is a ") + lua_typename(L, lua_type(L, index)) + " value)";
  }
}

// Puts the stack back to its old height either way, so whatever fn leaves there is dropped.
std::expected<void, std::string> protected_call(lua_State* L, const std::function<void(lua_State*)>& fn) {
  int top = lua_gettop(L);
  ProtectedJob job{&fn};
  int status = lua_cpcall(L, &protected_trampoline, &job);
  if (status != 0) {
    std::string message = error_text(L, -1);
    lua_settop(L, top);
    return std::unexpected(std::move(message));
  }
  lua_settop(L, top);
  return {};
}

void raise(lua_State* L, std::string_view message) {
  lua_pushlstring(L, message.data(), message.size());
  lua_error(L);
  std::abort();  // lua_error does not return
}

namespace detail {
void raise_cpp_error(lua_State* L, std::string message) {
  // Copy onto the Lua stack first: the std::string dies when we unwind.
  lua_pushlstring(L, message.data(), message.size());
  // Frees the heap buffer now, as the jump out of lua_error may skip the destructor.
  message = std::string();
  lua_error(L);
  std::abort();
}
}  // namespace detail

}  // namespace tarvell::plugins
