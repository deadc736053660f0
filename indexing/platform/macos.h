#pragma once
// The application scanner: bundles under the application roots, their
// Info.plist, and their icons converted once into the icon cache.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "domain/ports.h"
#include "indexing/platform/system_icons.h"

namespace tarvell::indexing::platform {

struct ScannerSettings {
  std::vector<std::filesystem::path> roots;
  std::optional<std::filesystem::path> icon_cache;
  // The icon converter, started as `<converter> -s format png -Z 128 <icns> --out <tmp>`.
  std::filesystem::path converter = "/usr/bin/sips";
  // A conversion still running after this long is killed; the app gets no icon.
  std::chrono::milliseconds convert_timeout{30000};
  // Draws the icons of desktop entries; none: the desktop's icon theme, read
  // from the environment when the scan runs.
  std::shared_ptr<FileIconRenderer> icon_renderer;
};

// The whole scan, synchronously, on the calling thread: the bundles under the
// roots, then the desktop entries under them.
std::vector<domain::Application> scan_applications(const ScannerSettings& settings);

class MacOsScanner : public domain::ApplicationScanner {
 public:
  // Default roots, no icon cache.
  explicit MacOsScanner(std::shared_ptr<async::BlockingPool> pool);

  // Settings are fixed once the scanner is shared.
  void set_roots(std::vector<std::filesystem::path> roots) { settings_.roots = std::move(roots); }
  void set_icon_cache(std::optional<std::filesystem::path> dir) { settings_.icon_cache = std::move(dir); }
  void set_converter(std::filesystem::path program) { settings_.converter = std::move(program); }
  void set_convert_timeout(std::chrono::milliseconds t) { settings_.convert_timeout = t; }
  void set_icon_renderer(std::shared_ptr<FileIconRenderer> r) { settings_.icon_renderer = std::move(r); }
  const ScannerSettings& settings() const { return settings_; }

  asio::awaitable<std::expected<std::vector<domain::Application>, domain::DomainError>> scan() override;

 private:
  std::shared_ptr<async::BlockingPool> pool_;
  ScannerSettings settings_;
};

}  // namespace tarvell::indexing::platform
