#include "indexing/platform/macos.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/drop_notice.h"
#include "base/log.h"
#include "base/process.h"
#include "indexing/platform/defaults.h"
#include "indexing/platform/desktop_entries.h"
#include "indexing/platform/macos_apfs.h"
#include "indexing/platform/macos_plist.h"

namespace tarvell::indexing::platform {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tarvell_indexing::platform::macos";
constexpr unsigned kBundleDepth = 4;

// Waits for the child at most `timeout`; kills and reaps it after that.
std::optional<process::ExitStatus> wait_at_most(process::Child& child, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto st = child.try_wait()) return st;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (child.pidfd() >= 0) {
      pollfd p{child.pidfd(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (r < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 20)));
    }
  }
  child.kill(SIGKILL, true);
  child.wait();
  return std::nullopt;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

// Converts `icon` into `target`; true when `target` now holds the PNG.
bool convert_icon(const ScannerSettings& s, const fs::path& icon, const fs::path& target) {
  // Two scans may convert the same icon at once: the temporary name is unique
  // within the process, so no one ever renames a half-written PNG into place.
  static std::atomic<std::uint64_t> counter{0};
  fs::path tmp = target;
  tmp += "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
  bool ok = false;
  process::SpawnOptions opts;
  opts.program = s.converter.string();
  opts.args = {"-s", "format", "png", "-Z", "128", icon.string(), "--out", tmp.string()};
  opts.new_process_group = true;
  if (auto child = process::spawn(opts)) {
    auto status = wait_at_most(*child, s.convert_timeout);
    if (status && status->success()) {
      std::error_code ec;
      fs::rename(tmp, target, ec);
      ok = !ec;
    }
  }
  if (!ok) {
    std::error_code ec;
    fs::remove(tmp, ec);
  }
  return ok;
}

}  // namespace

std::vector<domain::Application> scan_applications(const ScannerSettings& s) {
  std::vector<fs::path> bundles;
  for (const auto& root : s.roots) {
    std::error_code ec;
    (void)fs::status(root, ec);
    if (ec) continue;
    macos_apfs::walk(root, kBundleDepth, bundles);
  }
  std::vector<domain::Application> apps;
  apps.reserve(bundles.size());
  for (const auto& bundle : bundles) {
    auto info = macos_plist::parse_bundle(bundle);
    if (!info) {
      log::debug(kTarget, "skipping bundle", {{"path", bundle.string()}, {"error", info.error().display()}});
      // A bundle whose Info.plist is there but unusable is an application the
      // user misses: told once, not on every rescan.
      if (!info.error().is_not_found())
        tell_drop(kTarget, "Info.plist could not be read", bundle / "Contents" / "Info.plist", info.error().display());
      continue;
    }
    forget_drop(bundle / "Contents" / "Info.plist");
    if (info->bundle_id && info->bundle_id->empty()) info->bundle_id.reset();
    std::optional<fs::path> icon_path = info->icon_path;
    if (s.icon_cache && info->icon_path) {
      const auto id = domain::AppId::from_path(bundle);
      const fs::path target = *s.icon_cache / (id.to_string() + ".png");
      struct stat st;
      if (::stat(target.c_str(), &st) == 0) {
        icon_path = target;
      } else if (!regular_file(*info->icon_path)) {
        icon_path.reset();
      } else {
        icon_path = convert_icon(s, *info->icon_path, target) ? std::optional<fs::path>(target) : std::nullopt;
      }
    }
    apps.push_back(domain::Application::create(bundle, std::move(info->display_name), std::move(info->bundle_id),
                                               std::move(icon_path), std::move(info->version)));
  }
  scan_desktop_entries(s, apps);
  return apps;
}

MacOsScanner::MacOsScanner(std::shared_ptr<async::BlockingPool> pool) : pool_(std::move(pool)) {
  settings_.roots = default_app_roots();
}

asio::awaitable<std::expected<std::vector<domain::Application>, domain::DomainError>> MacOsScanner::scan() {
  // The job is a named local: a lambda built inside the co_await operand is
  // relocated bitwise by g++ 12, which breaks its strings.
  auto job = [copy = settings_] { return scan_applications(copy); };
  auto result = co_await async::spawn_blocking(pool_, std::move(job));
  if (!result) co_return std::unexpected(domain::DomainError::storage(domain::JoinFailure{result.error().what}));
  co_return std::move(*result);
}

}  // namespace tarvell::indexing::platform
