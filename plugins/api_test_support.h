/*
 * Turns a permission list into a parsed manifest, builds a Lua machine that is locked down first
 * and given the API table second, and lets a test run chunks there and compare plain strings.
 * Failures inside a protected call are thrown as runtime_error and come back as the call's error
 * text. The machine object also holds the task cells and an alert receiver, so a test can read
 * what the bindings sent. Temporary folders and environment changes are undone by destructors.
 */
#pragma once
// Test helpers for the plugin API: a real locked-down machine with the
// `tarvell` table installed from a manifest text, and Lua evaluation.
#include "domain/alert.h"
#include "plugins/bindings.h"
#include "plugins/builtin.h"
#include "plugins/lua_machine.h"
#include "plugins/manifest.h"
#include "plugins/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tarvell::plugins::testing {

// The permissions text is spliced raw into the TOML array, so the caller writes the inner quotes
// and commas. An empty text leaves the permissions line out altogether.
inline std::string manifest_text(std::string_view permissions = "", std::string_view name = "demo") {
  std::string text = "name = \"" + std::string(name) + "\"\nversion = \"1.0\"\ntrigger = { type = \"always\" }\n";
  if (!permissions.empty()) text += "permissions = [" + std::string(permissions) + "]\n";
  return text;
}

inline PluginManifest manifest(std::string_view permissions = "", std::string_view name = "demo",
                               const std::filesystem::path& dir = {}) {
  auto m = PluginManifest::parse(manifest_text(permissions, name), dir);
  EXPECT_TRUE(m) << m.error().message();
  return *m;
}

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::mt19937_64 rng(std::random_device{}());
    path_ = std::filesystem::temp_directory_path() / ("tarvell-api-" + std::to_string(rng()));
    std::filesystem::create_directories(path_);
    // Resolved only once the folder exists, since canonical fails on a missing path. Tests compare
    // against resolved paths, and on macOS the temporary folder lies behind a symlink.
    path_ = std::filesystem::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& relative, std::string_view bytes) const {
    auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change, because setenv may invalidate the pointer getenv returned. An
    // unset variable leaves old_ without a value, which differs from one set to empty text, and
    // the destructor restores either state.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct Cells {
  DeadlineCell deadline = make_deadline_cell();
  SharedFlag announced = make_flag();
  SharedFlag extended = make_flag();
  SharedFlag extendable = make_flag();
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();

  TaskContext context(std::uint64_t task_timeout_ms = 120000) const {
    return TaskContext{task_timeout_ms, deadline, announced, extended, extendable, epoch};
  }
};

class ApiMachine {
 public:
  explicit ApiMachine(const PluginManifest& m, HostEnv env = HostEnv(), std::uint64_t task_timeout_ms = 120000)
      : machine_(std::move(*LuaMachine::create())), alerts_(domain::kAlertCapacity), receiver_(alerts_.subscribe()) {
    lua_State* L = machine_.state();
    auto locked = protected_call(L, [&](lua_State* s) {
      // lock_down takes the stack index of this function, so it has to be on top (-1) at that
      // call.
      machine_.push_expired_function();
      auto done = sandbox::lock_down(s, -1);
      if (!done) throw std::runtime_error(done.error());
    });
    EXPECT_TRUE(locked) << locked.error();
    installed_ = bindings::install(L, m, env, alerts_, cells_.context(task_timeout_ms));
    EXPECT_TRUE(installed_) << installed_.error();
  }

  lua_State* L() const { return machine_.state(); }
  LuaMachine& machine() { return machine_; }
  Cells& cells() { return cells_; }
  const std::expected<void, std::string>& installed() const { return installed_; }

  // Runs a chunk; the error text on failure.
  std::expected<void, std::string> run(std::string_view code) {
    return protected_call(L(), [&](lua_State* s) {
      auto done = run_text(s, code, "test");
      if (!done) throw std::runtime_error(done.error());
    });
  }

  // tostring of the chunk's first result, or "error: <message>".
  std::string eval(std::string_view code) {
    std::string out;
    auto done = protected_call(L(), [&](lua_State* s) {
      auto loaded = load_text(s, code, "test");
      if (!loaded) throw std::runtime_error(loaded.error());
      // Asking for one result pads a chunk that returns nothing with nil, so it evaluates to
      // "nil"; further results are dropped.
      if (lua_pcall(s, 0, 1, 0) != 0) {
        out = "error: " + error_text(s, -1);
        return;
      }
      lua_getglobal(s, "tostring");
      lua_pushvalue(s, -2);
      lua_call(s, 1, 1);
      std::size_t len = 0;
      const char* text = lua_tolstring(s, -1, &len);
      out.assign(text, len);
    });
    if (!done) return "error: " + done.error();
    return out;
  }

  // The error message a chunk raises (expected to raise).
  std::string error_of(std::string_view code) {
    std::string out = eval(code);
    // "error: boom" gives "boom", 7 being the length of the prefix. A chunk that returns 5 gives
    // "(no error) 5", so a failed comparison shows the value.
    if (out.rfind("error: ", 0) != 0) return "(no error) " + out;
    return out.substr(7);
  }

  // Empties the queue without waiting: a second call returns only alerts sent since, and items of
  // other kinds are dropped on the way.
  std::vector<domain::PluginAlert> alerts() {
    std::vector<domain::PluginAlert> out;
    while (auto item = receiver_.try_recv()) {
      if (auto* alert = std::get_if<domain::PluginAlert>(&*item)) out.push_back(std::move(*alert));
    }
    return out;
  }

 private:
  Cells cells_;
  LuaMachine machine_;
  // Must stay declared before receiver_: members initialise in declaration order, and the receiver
  // is made by subscribing to this sender.
  domain::AlertSender alerts_;
  domain::AlertReceiver receiver_;
  std::expected<void, std::string> installed_;
};

// An ApiMachine that has also run the SDK chunk, as every plugin machine has.
class SdkMachine : public ApiMachine {
 public:
  explicit SdkMachine(const PluginManifest& m, HostEnv env = HostEnv(), std::uint64_t task_timeout_ms = 120000)
      : ApiMachine(m, std::move(env), task_timeout_ms) {
    // The base constructor has installed the table by now, so the SDK chunk runs with the globals
    // in place.
    auto ran = protected_call(L(), [&](lua_State* s) {
      auto done = run_text(s, SDK_SOURCE, "tarvell-sdk");
      if (!done) throw std::runtime_error(done.error());
    });
    EXPECT_TRUE(ran) << ran.error();
  }
};

}  // namespace tarvell::plugins::testing
