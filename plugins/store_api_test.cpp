/*
 * Checks the store from both sides: directly through C++ calls, and through Lua snippets run in an
 * ApiMachine, which gives back results as text and errors as their message. HostEnv carries the
 * store in `state`, so a test can look at what a script wrote, give one store to several machines
 * or put in a store that fails.
 */
#include "plugins/store_api.h"

#include "plugins/api_test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvell::plugins {
namespace {

using testing::ApiMachine;
using testing::manifest;

TEST(MemoryPluginState, ScopesByPluginAndNeverFails) {
  MemoryPluginState store;
  // A missing key is a success that holds nullopt, not an error. Where two stars are used below,
  // the first unwraps the expected and the second the optional.
  EXPECT_EQ(*store.get("a", "k"), std::nullopt);
  ASSERT_TRUE(store.set("a", "k", "1"));
  ASSERT_TRUE(store.set("b", "k", "2"));
  EXPECT_EQ(**store.get("a", "k"), "1");
  EXPECT_EQ(**store.get("b", "k"), "2");
  // Storing an empty string replaces "1" but keeps the key, unlike remove, which makes it absent.
  ASSERT_TRUE(store.set("a", "k", ""));
  EXPECT_EQ(**store.get("a", "k"), "");
  ASSERT_TRUE(store.remove("a", "k"));
  ASSERT_TRUE(store.remove("a", "never"));
  EXPECT_EQ(*store.get("a", "k"), std::nullopt);
}

// Each of the four threads writes under its own plugin name, p0 to p3, so a read must return the
// value just written although all of them share one map and its lock.
TEST(MemoryPluginState, SafeFromManyThreads) {
  MemoryPluginState store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 500; ++i) {
        std::string key = std::to_string(i);
        ASSERT_TRUE(store.set("p" + std::to_string(t), key, key));
        ASSERT_EQ(**store.get("p" + std::to_string(t), key), key);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(**store.get("p3", "499"), "499");
}

// Both edges are tried from each side: 0 and 129 fail, 1 and 128 pass.
TEST(CheckKey, Bounds) {
  EXPECT_FALSE(install_store::check_key(0));
  EXPECT_TRUE(install_store::check_key(1));
  EXPECT_TRUE(install_store::check_key(128));
  auto too_long = install_store::check_key(129);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "tarvell.store: key must be 1..=128 bytes");
}

class StoreApi : public ::testing::Test {
 protected:
  // Declared before m_ because members are built in that order and the machine's constructor takes
  // env_.
  HostEnv env_;
  ApiMachine m_{manifest(), env_};
};

TEST_F(StoreApi, GetSetRemove) {
  EXPECT_EQ(m_.eval("return tarvell.store.get_raw('k')"), "nil");
  // eval gives text, so the type and the length are asked for to show that an empty value is a
  // string and not an absent one.
  EXPECT_EQ(m_.eval("tarvell.store.set_raw('k', '') return type(tarvell.store.get_raw('k'))"), "string");
  EXPECT_EQ(m_.eval("return #tarvell.store.get_raw('k')"), "0");
  // Numbers are accepted and converted, so key 5 and value 6 are stored as "5" and "6".
  EXPECT_EQ(m_.eval("tarvell.store.set_raw(5, 6) return type(tarvell.store.get_raw('5'))"), "string");
  EXPECT_EQ(m_.eval("return tarvell.store.get_raw('5')"), "6");
  EXPECT_EQ(**env_.state->get("demo", "5"), "6");  // scoped by the plugin's name
  EXPECT_EQ(m_.eval("tarvell.store.remove('missing') tarvell.store.remove('5') return tarvell.store.get_raw('5')"),
            "nil");
  // The zero byte is part of the key: strings travel with their length, so the key is three bytes
  // long and not cut to 'a'.
  EXPECT_EQ(m_.eval("tarvell.store.set_raw('a\\0b', 'zero') return tarvell.store.get_raw('a\\0b')"), "zero");
}

TEST_F(StoreApi, LimitsAndTheirOrder) {
  const std::string key_error = "tarvell.store: key must be 1..=128 bytes";
  EXPECT_EQ(m_.eval("tarvell.store.set_raw(string.rep('k', 128), 'v') return 'ok'"), "ok");
  EXPECT_EQ(m_.error_of("tarvell.store.set_raw(string.rep('k', 129), 'v')"), key_error);
  // The limit counts bytes, not characters: 43 characters of 3 bytes each are one byte too many.
  EXPECT_EQ(m_.error_of("tarvell.store.get_raw(string.rep('\\226\\130\\172', 43))"), key_error);  // 129 bytes
  EXPECT_EQ(m_.error_of("tarvell.store.remove('')"), key_error);
  EXPECT_EQ(m_.eval("tarvell.store.set_raw('v', string.rep('x', 65536)) return #tarvell.store.get_raw('v')"),
            "65536");
  EXPECT_EQ(m_.error_of("tarvell.store.set_raw('v', string.rep('x', 65537))"),
            "tarvell.store: value exceeds 65536 bytes");
  EXPECT_EQ(m_.eval("return #tarvell.store.get_raw('v')"), "65536");  // unchanged
  // Key and value are both out of range here, and the key's error wins because it is checked
  // first.
  EXPECT_EQ(m_.error_of("tarvell.store.set_raw('', string.rep('x', 65537))"), key_error);
}

TEST_F(StoreApi, ArgumentErrors) {
  EXPECT_EQ(m_.error_of("tarvell.store.set_raw('k')"),
            "bad argument #2: error converting Lua nil to string (expected string or number)");
  EXPECT_EQ(m_.error_of("tarvell.store.get_raw({})"),
            "bad argument #1: error converting Lua table to string (expected string or number)");
  EXPECT_EQ(m_.error_of("tarvell.store.get_raw('\\255')"),
            "bad argument #1: error converting Lua string to string (invalid UTF-8)");
  // Both arguments have a wrong type; they are converted in order, so the first one is reported.
  EXPECT_EQ(m_.error_of("tarvell.store.set_raw(true, {})"),
            "bad argument #1: error converting Lua boolean to string (expected string or number)");
}

// Destroying both machines and building alpha again plays the restart. The value is still there
// because it lives in the store held by env, not in a Lua state.
TEST(StoreApiShared, TwoPluginsKeepSeparateValuesAndRestartsFindThem) {
  HostEnv env;
  {
    ApiMachine a(manifest("", "alpha"), env);
    ApiMachine b(manifest("", "beta"), env);
    ASSERT_TRUE(a.run("tarvell.store.set_raw('k', 'from a')"));
    ASSERT_TRUE(b.run("tarvell.store.set_raw('k', 'from b')"));
    EXPECT_EQ(a.eval("return tarvell.store.get_raw('k')"), "from a");
  }
  ApiMachine again(manifest("", "alpha"), env);
  EXPECT_EQ(again.eval("return tarvell.store.get_raw('k')"), "from a");
}

// A store whose every operation fails, as a broken database would.
class FailingStore final : public domain::PluginStateStore {
 public:
  std::expected<std::optional<std::string>, domain::DomainError> get(std::string_view, std::string_view) override {
    return std::unexpected(domain::DomainError::invalid_input("tarvell.store: plugin key limit of 1024 keys reached"));
  }
  std::expected<void, domain::DomainError> set(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(domain::DomainError::invalid_input("tarvell.store: plugin key limit of 1024 keys reached"));
  }
  std::expected<void, domain::DomainError> remove(std::string_view, std::string_view) override {
    return std::unexpected(domain::DomainError::not_found("k"));
  }
};

TEST(StoreApiShared, StoreErrorsAreRaisedWithTheirText) {
  HostEnv env;
  env.state = std::make_shared<FailingStore>();
  ApiMachine m(manifest(), env);
  EXPECT_EQ(m.error_of("tarvell.store.set_raw('k', 'v')"),
            "invalid input: tarvell.store: plugin key limit of 1024 keys reached");
  EXPECT_EQ(m.error_of("tarvell.store.get_raw('k')"),
            "invalid input: tarvell.store: plugin key limit of 1024 keys reached");
  EXPECT_EQ(m.error_of("tarvell.store.remove('k')"), "not found: k");
  // The store's error is an ordinary Lua error, so a script can catch it with pcall and go on.
  EXPECT_EQ(m.eval("local ok = pcall(tarvell.store.remove, 'k') return ok"), "false");
}

}  // namespace
}  // namespace tarvell::plugins
