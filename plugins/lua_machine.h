#pragma once
// Creation of every Lua machine the host runs (plugin workers, the theme
// machine): LuaJIT over a limiting allocator, the five allowed libraries
// opened one by one, the JIT engine off, text-only chunk loading, the
// instruction-count hook, and helpers that keep all C-API work inside
// protected calls.
//
// The JIT must stay off: the count hook is never called inside compiled
// traces, so an endless loop would run forever. And every C-API call that
// can allocate must run inside a protected call, or a machine at its memory
// limit calls the panic function and takes the process down.
#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tarvell::plugins {

// ---- deadline cells shared by a worker, its hook and the Lua API ----------

// Milliseconds since the machine's epoch; kNoDeadline means none.
inline constexpr std::uint64_t kNoDeadline = UINT64_MAX;
using DeadlineCell = std::shared_ptr<std::atomic<std::uint64_t>>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline DeadlineCell make_deadline_cell() { return std::make_shared<std::atomic<std::uint64_t>>(kNoDeadline); }
inline SharedFlag make_flag(bool value = false) { return std::make_shared<std::atomic<bool>>(value); }

// Whole milliseconds from `epoch` to `instant`: 0 when the instant lies
// before the epoch, saturating at kNoDeadline.
std::uint64_t millis_since(std::chrono::steady_clock::time_point epoch,
                           std::chrono::steady_clock::time_point instant);

// The expiry test of a plugin machine: stop set, or the whole milliseconds
// elapsed since `epoch` reach the cell's value.
struct DeadlineClock {
  std::chrono::steady_clock::time_point epoch;
  DeadlineCell deadline;
  SharedFlag stop;
  bool expired() const;
};

// ---- the machine ------------------------------------------------------------

// What a plugin's code fails with once its deadline has passed.
inline constexpr const char* kTimeoutMessage = "plugin timed out";

struct HookOptions {
  // Error text raised by the count hook once the expiry test holds.
  std::string timeout_message = kTimeoutMessage;
  int hook_every = 1000;  // instructions between checks
};

class LuaMachine {
 public:

  // Creates the machine with base (and coroutine), table, string, bit and
  // math; io, os, package, debug, ffi and jit stay closed; the JIT engine is
  // switched off. string.find, match, gmatch and gsub are our own, which
  // stop at the expiry test (plugins/lua_pattern.h). The memory limit starts
  // unlimited.
  static std::expected<LuaMachine, std::string> create();

  LuaMachine(LuaMachine&&) noexcept;
  LuaMachine& operator=(LuaMachine&&) noexcept;
  LuaMachine(const LuaMachine&) = delete;
  LuaMachine& operator=(const LuaMachine&) = delete;
  ~LuaMachine();  // closes the machine

  lua_State* state() const { return L_; }

  // False when the build refused our allocator (no limit can be enforced).
  bool has_memory_limit() const;
  // Growth past `bytes` fails with "not enough memory"; shrinks never fail.
  // False when the machine has no limit support.
  bool set_memory_limit(std::size_t bytes);
  std::size_t memory_used() const;

  // The expiry test used by the count hook and by push_expired_function.
  // Runs on the machine's thread only.
  void set_expiry(std::function<bool()> expired);
  // Installs the count hook: every `hook_every` instructions it applies the
  // expiry test and, when it holds, raises `timeout_message` (no position).
  void install_count_hook(HookOptions options = HookOptions());
  // Pushes a Lua function of no arguments returning the expiry test's result.
  // Call inside a protected call (it allocates).
  void push_expired_function();

  struct Core;  // allocator account, expiry test; outlives nothing of the machine

 private:
  LuaMachine(lua_State* L, std::unique_ptr<Core> core);
  lua_State* L_ = nullptr;
  std::unique_ptr<Core> core_;
};

// Applies the expiry test of the machine running `L` and, when it holds,
// raises the hook's time-out text, exactly as the count hook does. Long C
// functions of our own call it, because the hook never runs inside them.
// Call only from a C function Lua is running (it may raise).
void interrupt_if_expired(lua_State* L);

// ---- loading -------------------------------------------------------------------

// Loads `code` in text mode under the chunk name "=" + name and pushes the
// function; on failure pushes nothing and returns the error text. Bytecode is
// refused like a syntax error.
std::expected<void, std::string> load_text(lua_State* L, std::string_view code, std::string_view name);
// load_text, then call it with no arguments and no results.
std::expected<void, std::string> run_text(lua_State* L, std::string_view code, std::string_view name);

// ---- errors and protected calls ---------------------------------------------

// A stack index that stays valid while values are pushed.
inline int abs_index(lua_State* L, int index) {
  return (index > 0 || index <= LUA_REGISTRYINDEX) ? index : lua_gettop(L) + index + 1;
}

// The error value at `index` as text without touching the stack's value
// (strings as they are, numbers in Lua's number form, other values as
// "(error object is a T value)").
std::string error_text(lua_State* L, int index);

// Runs `fn(L)` inside a protected call. A Lua error (a memory error
// included) or a C++ exception thrown by `fn` comes back as its text; the
// stack is left as it was before the call. `fn` runs in a frame of its own:
// it cannot see the caller's stack slots, and values it pushes are dropped,
// so hand values in and out through the registry or C++ state.
std::expected<void, std::string> protected_call(lua_State* L, const std::function<void(lua_State*)>& fn);

// Raises a Lua error with `message` as its value (no position prefix).
[[noreturn]] void raise(lua_State* L, std::string_view message);

namespace detail {
[[noreturn]] void raise_cpp_error(lua_State* L, std::string message);
}

// Wraps a C function body so a C++ exception becomes a Lua error with its
// what() text (LuaJIT would only say "C++ exception"). Lua errors raised
// inside pass through untouched.
template <class F>
int guarded(lua_State* L, F&& body) {
  std::string message;
  try {
    return std::forward<F>(body)(L);
  } catch (const std::exception& e) {
    message = e.what();
  }
  // Outside the catch block: the exception object is gone before we unwind.
  detail::raise_cpp_error(L, std::move(message));
}

// A lua_CFunction from a callable constant: lua_pushcfunction(L, &cfunction<fn>).
template <auto Fn>
int cfunction(lua_State* L) {
  return guarded(L, [](lua_State* s) { return Fn(s); });
}

}  // namespace tarvell::plugins
