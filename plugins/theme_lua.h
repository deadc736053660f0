#pragma once
// The theme machine: a Lua machine of its own for theme.lua and Lua base
// themes. No plugin API, no worker: the file is run once when the engine
// rebuilds, and what it returned (a table, or a function of the context) is
// evaluated at every compose into a JSON value in the theme file format.
#include "domain/theme_ctx.h"
#include "plugins/lua_machine.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tarvell::plugins {

class ThemeVm {
 public:
  static constexpr std::size_t kMemoryLimit = 8u << 20;  // 8 MiB for the whole machine
  static constexpr int kHookEvery = 10'000;              // instructions between hook calls
  static constexpr std::uint32_t kHookBudget = 200;      // hook calls per load and per evaluation

  // Creates the machine, runs the prelude and `source`, keeps what it returns.
  static std::expected<ThemeVm, std::string> create(std::string_view source);

  // Evaluates the kept value with `ctx`. A failure leaves the machine usable.
  std::expected<nlohmann::ordered_json, std::string> eval(const domain::ThemeCtx& ctx);

  ThemeVm(ThemeVm&&) noexcept = default;
  ThemeVm& operator=(ThemeVm&&) noexcept = default;

 private:
  ThemeVm(int ref, std::shared_ptr<std::atomic<std::uint32_t>> count, LuaMachine machine)
      : ref_(ref), count_(std::move(count)), machine_(std::move(machine)) {}
  int ref_ = LUA_NOREF;
  std::shared_ptr<std::atomic<std::uint32_t>> count_;
  LuaMachine machine_;  // declared last: closed before the count it reads
};

namespace theme_lua {

// The Lua text of the "tarvell.color prelude" chunk.
std::string_view prelude();

// The context for now: local hour and minute (0 when the local time is unknown).
domain::ThemeCtx ctx_now(std::string appearance);

}  // namespace theme_lua
}  // namespace tarvell::plugins
