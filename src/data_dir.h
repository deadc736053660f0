#pragma once
// Where the user's files live, the folders start-up creates there, and the
// single-instance lock on tarvell.lock. All of it runs on the main thread
// during start-up; the lock lives until shutdown.
#include "src/env.h"

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace tarvell::shell {

inline constexpr const char* kShellTarget = "tarvell::startup";

// The data directory's fixed entries, built once, never made canonical.
struct Paths {
  std::filesystem::path home;
  std::filesystem::path db;               // tarvell.db
  std::filesystem::path plugins;          // plugins
  std::filesystem::path builtin_plugins;  // plugins/bundled
  std::filesystem::path icons;            // cache/icons
  std::filesystem::path theme_toml;       // theme.toml
  std::filesystem::path theme_lua;        // theme.lua
  std::filesystem::path themes;           // themes
  std::filesystem::path keys;             // keys.toml
  std::filesystem::path config;           // config.toml

  static Paths under(const std::filesystem::path& home);
};

// TARVELL_HOME when absolute (else warned about and skipped), then
// $XDG_CONFIG_HOME/tarvell when absolute, then ~/.config/tarvell; the error
// is home_dir's when none applies.
std::expected<std::filesystem::path, std::string> resolve_data_dir(const Env& env);

// Creates the data directory with its missing parents as 0700 (an existing
// folder keeps its mode; one writable by group or others is warned about),
// then the inner folders, each failure only warned about. The error is the
// file system's, for the data directory itself.
std::expected<Paths, std::string> prepare_data_dir(const std::filesystem::path& home);

// The advisory lock on tarvell.lock. Its descriptor is close-on-exec, so
// nothing we launch can keep holding it after we quit.
class InstanceLock {
 public:
  enum class Outcome { Held, Unlocked, AnotherInstance };

  // Held: this process has the lock. Unlocked: the file could not be opened
  // or locked (warned about); start-up goes on without protection.
  // AnotherInstance: the error line is logged; start-up ends with success.
  static InstanceLock take(const std::filesystem::path& home);

  InstanceLock(InstanceLock&& o) noexcept : outcome_(o.outcome_), fd_(std::exchange(o.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  ~InstanceLock() { release(); }

  Outcome outcome() const { return outcome_; }
  int fd() const { return fd_; }
  // Closes the descriptor, which lets the lock go.
  void release();

 private:
  InstanceLock(Outcome o, int fd) : outcome_(o), fd_(fd) {}
  Outcome outcome_;
  int fd_;
};

}  // namespace tarvell::shell
