#pragma once
// Hands paths to the operating system: open with the default application,
// or reveal in the file manager, through the open program (a setting, so
// tests can put a recording fake there).
#include <filesystem>
#include <string>

#include "domain/ports.h"

namespace tarvell::launcher::platform {

class MacOsLauncher : public domain::AppLauncher {
 public:
  explicit MacOsLauncher(std::filesystem::path program = "/usr/bin/open") : program_(std::move(program)) {}

  asio::awaitable<std::expected<void, domain::DomainError>> open_path(std::filesystem::path path) override;
  asio::awaitable<std::expected<void, domain::DomainError>> reveal_path(std::filesystem::path path) override;

  // The synchronous work of both operations: check, start, hand to a reaper.
  std::expected<void, domain::DomainError> start(const std::filesystem::path& path, bool reveal) const;

 private:
  std::filesystem::path program_;
};

std::expected<void, domain::DomainError> must_exist(const std::filesystem::path& path);

}  // namespace tarvell::launcher::platform
