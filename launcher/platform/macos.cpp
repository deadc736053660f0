/*
 * Checks that a path exists, starts the configured program with it and gives the child to a
 * background reaper. Success therefore means that the program was started, not that anything was
 * shown. Both coroutines call start directly and never suspend, so its work runs on the thread
 * that resumes them.
 */
#include "launcher/platform/macos.h"

#include <sys/stat.h>

#include "base/log.h"
#include "launcher/platform/process.h"

namespace tarvell::launcher::platform {

namespace {
constexpr std::string_view kTarget = "tarvell_launcher::platform::macos";
}

std::expected<void, domain::DomainError> must_exist(const std::filesystem::path& path) {
  struct stat st;
  // stat follows symbolic links, so a dangling link is not found; another stat failure, such as a
  // folder that may not be searched, gives the same error.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(domain::DomainError::not_found(path.string()));
  return {};
}

std::expected<void, domain::DomainError> MacOsLauncher::start(const std::filesystem::path& path, bool reveal) const {
  if (auto ok = must_exist(path); !ok) return ok;
  log::info(kTarget, reveal ? "revealing via tarvell-open -R" : "opening via tarvell-open",
            {{"path", path.string()}});
  tarvell::process::SpawnOptions opts;
  opts.program = program_.string();
  if (reveal) opts.args.push_back("-R");
  opts.args.push_back(path.native());
  auto child = tarvell::process::spawn(opts);
  if (!child) return std::unexpected(domain::DomainError::storage(domain::JoinFailure{child.error()}));
  process::reap_in_background(std::move(*child), path.string(), "open");
  return {};
}

asio::awaitable<std::expected<void, domain::DomainError>> MacOsLauncher::open_path(std::filesystem::path path) {
  co_return start(path, false);
}

asio::awaitable<std::expected<void, domain::DomainError>> MacOsLauncher::reveal_path(std::filesystem::path path) {
  co_return start(path, true);
}

}  // namespace tarvell::launcher::platform
