/*
 * Drives a LuaMachine as a plugin worker would, by running small Lua chunks and comparing the
 * resulting text. The Machine fixture wires one DeadlineClock into both the count hook and the
 * sandbox, so a test can end a script by storing into a shared cell instead of waiting. Scripts go
 * in through run or eval, and failures come back as the error text of an expected. The cases cover
 * allowed libraries, endless loops, memory limits, error and exception passing, bytecode refusal
 * and the rounding of deadlines.
 */
#include "plugins/lua_machine.h"

#include "plugins/sandbox.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tarvell::plugins {
namespace {

// A machine set up the way the plugin worker sets it up: sandboxed, with
// the count hook over a deadline clock.
struct Machine {
  LuaMachine machine;
  DeadlineClock clock{std::chrono::steady_clock::now(), make_deadline_cell(), make_flag()};

  Machine() : machine(std::move(*LuaMachine::create())) {
    // The clock is captured by copy, but its cells are shared pointers, so a later store through
    // the fixture's clock is seen by the expiry test.
    machine.set_expiry([c = clock] { return c.expired(); });
    // Pushing the expired function allocates, so it happens inside the protected call. A failed
    // lock_down is thrown as an exception, because that is how its text gets out of the callback.
    auto locked = protected_call(L(), [&](lua_State* s) {
      machine.push_expired_function();
      auto r = sandbox::lock_down(s, -1);
      if (!r) throw std::runtime_error(r.error());
    });
    // The streamed error() is evaluated only when the expectation fails; calling it on an expected
    // that holds a value would be undefined.
    EXPECT_TRUE(locked.has_value()) << locked.error();
    machine.install_count_hook();
  }
  lua_State* L() const { return machine.state(); }
  std::expected<void, std::string> run(std::string_view code) { return run_text(L(), code, "test"); }
  // Evaluates `expr` and returns it as text.
  std::string eval(std::string_view expr) {
    std::string out;
    // run_text drops results, so the value leaves through the global __out. tostring turns nil
    // into the text "nil" and uses just its first argument, so "select(2, ...)" yields the second
    // value.
    auto r = run_text(L(), "__out = tostring(" + std::string(expr) + ")", "test");
    EXPECT_TRUE(r.has_value()) << r.error();
    lua_getglobal(L(), "__out");
    // The text is copied before the pop, since the pointer is only good while the value is on the
    // stack.
    out = lua_tostring(L(), -1) ? lua_tostring(L(), -1) : "";
    lua_pop(L(), 1);
    return out;
  }
  // Elapsed time is at least 0 milliseconds, so a deadline of 0 has passed at once.
  void expire_now() { clock.deadline->store(0); }
};

std::string bytecode_of(std::string_view code) {
  // A separate, ordinary machine: ours has no string.dump.
  lua_State* raw = luaL_newstate();
  luaL_openlibs(raw);
  luaL_loadbuffer(raw, code.data(), code.size(), "=bc");
  lua_getglobal(raw, "string");
  lua_getfield(raw, -1, "dump");
  // The stack holds chunk, string table and dump here, so -3 is the chunk.
  lua_pushvalue(raw, -3);
  lua_call(raw, 1, 1);
  std::size_t len = 0;
  const char* s = lua_tolstring(raw, -1, &len);
  // Bytecode may contain zero bytes, hence the explicit length, and the copy must be made before
  // lua_close frees the string.
  std::string out(s, len);
  lua_close(raw);
  return out;
}

TEST(LuaMachine, OpensOnlyTheAllowedLibraries) {
  Machine m;
  for (const char* present : {"table", "string", "bit", "math", "coroutine", "pcall", "load"}) {
    EXPECT_NE(m.eval(std::string("type(") + present + ")"), "nil") << present;
  }
  for (const char* absent : {"io", "os", "package", "require", "debug", "ffi", "jit", "loadstring", "loadfile",
                             "dofile", "getfenv", "setfenv", "newproxy", "string.dump", "module"}) {
    EXPECT_EQ(m.eval(std::string("type(") + absent + ")"), "nil") << absent;
  }
}

TEST(LuaMachine, ChunkNamesCarryNoDecoration) {
  Machine m;
  auto r = run_text(m.L(), "error('boom')", "my-plugin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "my-plugin:1: boom");
}

struct LoopCase {
  const char* name;
  const char* code;
};

class EndlessLoops : public ::testing::TestWithParam<LoopCase> {};

// The deadline has passed before the code starts, so the first hook check, within 1000
// instructions, should raise. If this breaks, the test hangs rather than fails.
TEST_P(EndlessLoops, StopAtTheDeadline) {
  Machine m;
  m.expire_now();
  auto r = m.run(GetParam().code);
  ASSERT_FALSE(r) << "the loop returned";
  // coroutine.wrap puts the resumer's position in front; the text is the hook's.
  EXPECT_TRUE(r.error() == "plugin timed out" || r.error().ends_with(": plugin timed out")) << r.error();
}

// The pcall and coroutine cases catch the time-out inside the script, so they depend on the
// sandbox's versions raising it again. Case names become test names and must keep to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Hostile, EndlessLoops,
    ::testing::Values(
        LoopCase{"plain", "while true do end"},
        LoopCase{"numeric_for", "local x = 0 for i = 1, math.huge do x = x + i end"},
        LoopCase{"repeat", "repeat local a = 1 until false"},
        LoopCase{"nested_pcall", "pcall(function() pcall(function() while true do end end) end) while true do end"},
        LoopCase{"pcall_retry",
                 "while true do local ok = pcall(function() while true do end end) end"},
        LoopCase{"xpcall", "xpcall(function() while true do end end, function(e) return e end) while true do end"},
        LoopCase{"coroutine",
                 "local co = coroutine.create(function() while true do end end)"
                 " while true do coroutine.resume(co) end"},
        LoopCase{"coroutine_wrap", "coroutine.wrap(function() while true do end end)()"},
        LoopCase{"recursion_in_loop", "local function f(n) if n > 0 then return f(n - 1) end return 0 end"
                                      " while true do f(50) end"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LuaMachine, StopFlagEndsCodeWhateverTheDeadline) {
  Machine m;
  m.clock.stop->store(true);
  auto r = m.run("while true do end");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "plugin timed out");
}

TEST(LuaMachine, NoDeadlineMeansNoInterruption) {
  Machine m;
  // Far more than one hook period, no deadline armed.
  EXPECT_TRUE(m.run("local x = 0 for i = 1, 200000 do x = x + i end"));
}

TEST(LuaMachine, MemoryLimitFailsTheScriptNotTheProcess) {
  Machine m;
  ASSERT_TRUE(m.machine.has_memory_limit());
  ASSERT_TRUE(m.machine.set_memory_limit(std::size_t{2} << 20));
  // The "#t" suffix makes each string different; equal strings are interned and would add almost
  // nothing. Each entry keeps over 4 KiB alive, so about 500 rounds reach the 2 MiB limit.
  auto r = m.run("local t = {} while true do t[#t + 1] = string.rep('x', 4096) .. #t end");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not enough memory"), std::string::npos) << r.error();
  // The machine is still usable once the garbage is gone.
  EXPECT_TRUE(m.run("collectgarbage()"));
  EXPECT_EQ(m.eval("1 + 1"), "2");
}

TEST(LuaMachine, ProtectedCallCatchesMemoryErrorsOfTheHost) {
  Machine m;
  // The limit is set relative to current use, leaving 64 KiB of room whatever the setup has cost.
  ASSERT_TRUE(m.machine.set_memory_limit(m.machine.memory_used() + 64 * 1024));
  auto r = protected_call(m.L(), [](lua_State* s) {
    for (int i = 0; i < 100000; ++i) {
      lua_newtable(s);
      lua_pushstring(s, "a fairly long value to fill the machine up quickly");
      lua_setfield(s, -2, "k");
      // The registry reference keeps each table alive, so the collector cannot make room, and it
      // pops the table, so the stack does not grow over the rounds.
      luaL_ref(s, LUA_REGISTRYINDEX);
    }
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not enough memory"), std::string::npos) << r.error();
}

int throwing_function(lua_State*) { throw std::invalid_argument("bad thing"); }

TEST(LuaMachine, CppExceptionsBecomeLuaErrorsWithTheirText) {
  Machine m;
  auto r = protected_call(m.L(), [](lua_State*) { throw std::runtime_error("host failed"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "host failed");

  lua_pushcfunction(m.L(), &cfunction<throwing_function>);
  lua_setglobal(m.L(), "thrower");
  EXPECT_EQ(m.eval("select(2, pcall(thrower))"), "bad thing");
}

TEST(LuaMachine, DestructorsRunWhenLuaErrorsUnwind) {
  Machine m;
  // A local struct cannot use the function's automatic variables, so the counter is static and is
  // reset for repeated runs.
  static int destroyed = 0;
  destroyed = 0;
  struct Probe {
    ~Probe() { ++destroyed; }
  };
  auto r = protected_call(m.L(), [](lua_State* s) {
    Probe p;
    raise(s, "unwound");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unwound");
  EXPECT_EQ(destroyed, 1);
}

TEST(LuaMachine, BytecodeIsRefused) {
  Machine m;
  std::string bc = bytecode_of("return 42");
  auto loaded = load_text(m.L(), bc, "main");
  ASSERT_FALSE(loaded);
  // A failed load must leave nothing behind on the stack.
  EXPECT_EQ(lua_gettop(m.L()), 0);
  // And through the sandbox's load: nil and a message.
  lua_pushlstring(m.L(), bc.data(), bc.size());
  lua_setglobal(m.L(), "bc");
  EXPECT_EQ(m.eval("select('#', load(bc)) == 2 and load(bc) == nil"), "true");
}

TEST(Sandbox, LoadTakesOnlyTextChunks) {
  Machine m;
  EXPECT_EQ(m.eval("load('return 1')()"), "1");
  // Mode 'b' would normally refuse text; here the text chunk still loads.
  EXPECT_EQ(m.eval("load('return 1', 'x', 'b')()"), "1");
  auto r = m.run("load(function() return nil end)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "test:1: bad argument #1 to 'load' (string expected, got function)");
}

TEST(Sandbox, ProtectedCallsBehaveUntilTheDeadline) {
  Machine m;
  EXPECT_EQ(m.eval("select(2, pcall(error, 'oops'))"), "oops");
  EXPECT_EQ(m.eval("select(2, xpcall(function(a) error(a, 0) end, function(e) return 'h:' .. e end, 'arg'))"),
            "h:arg");
  m.expire_now();
  auto r = m.run("pcall(error, 'oops')");
  ASSERT_FALSE(r);
  // The script's own text comes back, not the time-out text, so it was the protected call and not
  // the count hook that ended the run.
  EXPECT_EQ(r.error(), "oops");  // raised again, no position in front
  r = m.run("xpcall(function() error('first', 0) end, function(e) return 'handled' end)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "handled");
  r = m.run("local co = coroutine.create(function() error('in co', 0) end) coroutine.resume(co)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "in co");
}

TEST(Sandbox, ChunkCannotBeReachedAgain) {
  Machine m;
  // The raw functions live only in the chunk's locals.
  EXPECT_EQ(m.eval("debug"), "nil");
  EXPECT_EQ(m.eval("type(getfenv)"), "nil");
  EXPECT_EQ(m.eval("(''):rep(2) == '' and 'ok'"), "ok");
  // A string value reaches the library through its metatable, so dump must be gone by this route
  // too.
  EXPECT_EQ(m.eval("type(('').dump)"), "nil");
}

TEST(Deadline, MillisSince) {
  auto epoch = std::chrono::steady_clock::now();
  EXPECT_EQ(millis_since(epoch, epoch - std::chrono::seconds(1)), 0u);
  // 2999 microseconds are 2.999 ms, cut to 2, not rounded to 3.
  EXPECT_EQ(millis_since(epoch, epoch + std::chrono::microseconds(2999)), 2u);
  EXPECT_EQ(millis_since(epoch, epoch + std::chrono::seconds(3) + std::chrono::nanoseconds(999999)), 3000u);
}

}  // namespace
}  // namespace tarvell::plugins
