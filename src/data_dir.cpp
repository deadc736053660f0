/*
 * Chooses the data directory, creates it and guards it against a second running instance.
 * resolve_data_dir picks the path from the environment, prepare_data_dir creates it with its
 * subfolders, and InstanceLock::take locks a file inside it. take needs the directory to exist,
 * since opening the file creates no folders. Failing to create the main directory is an error,
 * while a missing subfolder or lock is logged and start-up can go on.
 */
#include "src/data_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "src/config.h"

namespace tarvell::shell {

// Only composes paths and touches no disk. The order has to match the fields of Paths.
Paths Paths::under(const std::filesystem::path& home) {
  return Paths{home,
               home / "tarvell.db",
               home / "plugins",
               home / "plugins/bundled",
               home / "cache/icons",
               home / "theme.toml",
               home / "theme.lua",
               home / "themes",
               home / "keys.toml",
               home / "config.toml"};
}

std::expected<std::filesystem::path, std::string> resolve_data_dir(const Env& env) {
  if (env.tarvell_home) {
    // Used exactly as given, while the XDG and home fallbacks append "tarvell". A value set to
    // nothing is not absolute either, so it is warned about and skipped.
    if (env.tarvell_home->starts_with("/")) return std::filesystem::path(*env.tarvell_home);
    log::warn(kShellTarget, "TARVELL_HOME is not absolute, ignored", {{"path", *env.tarvell_home}});
  }
  if (env.xdg_config_home && env.xdg_config_home->starts_with("/"))
    return std::filesystem::path(*env.xdg_config_home) / "tarvell";
  auto home = home_dir(env);
  if (!home) return std::unexpected(home.error());
  return *home / ".config/tarvell";
}

namespace {

std::string os_text(int err) { return std::strerror(err); }

// mkdir -p with 0700 for every folder it creates: the data directory holds
// usage history, indexed file names and the plugin code we run.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    // A trailing separator yields an empty last part, which would only add a separator to
    // `prefix`.
    if (part.empty()) continue;
    prefix /= part;
    // EEXIST also comes back for a plain file, which is why the finished path is checked with stat
    // below. Folders that already exist keep their mode.
    if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(fmt::format("{}: {}", prefix.string(), os_text(errno)));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", dir.string(), os_text(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{}: {}", dir.string(), os_text(ENOTDIR)));
  // Mode 0775 has the group write bit and warns, 0755 does not; either way the directory is used.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    log::warn(kShellTarget, "data directory is writable by other users",
              {{"path", dir.string()}, {"mode", fmt::format("{:o}", st.st_mode & 07777)}});
  }
  return {};
}

}  // namespace

std::expected<Paths, std::string> prepare_data_dir(const std::filesystem::path& home) {
  if (auto made = make_private_dirs(home); !made) return std::unexpected(made.error());
  Paths paths = Paths::under(home);
  for (const auto* dir : {&paths.plugins, &paths.builtin_plugins, &paths.icons, &paths.themes}) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) log::warn(kShellTarget, "could not create directory", {{"path", dir->string()}, {"error", ec.message()}});
  }
  log::info(kShellTarget, "tarvell home directory", {{"root", home.string()}});
  return paths;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  // Without this test, self-assignment would close the descriptor and lose the lock.
  if (this != &o) {
    release();
    outcome_ = o.outcome_;
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void InstanceLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

InstanceLock InstanceLock::take(const std::filesystem::path& home) {
  constexpr const char* kUnlocked = "could not open the instance lock file; continuing unlocked";
  const auto path = home / "tarvell.lock";
  // A file left by an earlier run does no harm: the lock belongs to the open descriptor, not to
  // the file's existence. O_CLOEXEC keeps programs started later from inheriting the descriptor
  // and holding the lock after this process ends.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    log::warn(kShellTarget, kUnlocked, {{"error", os_text(errno)}});
    return InstanceLock(Outcome::Unlocked, -1);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceLock(Outcome::Held, fd);
  // Saved first, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) {
    log::error(kShellTarget, "another tarvell instance is running for this data dir; exiting");
    return InstanceLock(Outcome::AnotherInstance, -1);
  }
  log::warn(kShellTarget, kUnlocked, {{"error", os_text(err)}});
  return InstanceLock(Outcome::Unlocked, -1);
}

}  // namespace tarvell::shell
