// The application scan over 500 desktop entries in a temporary XDG tree,
// each naming its own icon in a small hicolor theme (SVG and PNG by turns):
// once with every icon already in the icon cache, once with an empty cache
// (every icon looked up, drawn and written).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/desktop_entry.h"
#include "bench/qt_bench_main.h"
#include "indexing/platform/macos.h"
#include "indexing/testing/icns.h"

namespace {

namespace fs = std::filesystem;
constexpr int kEntries = 500;

const fs::path& tree() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("tarvell-bench-desktop-" + std::to_string(::getpid()));
    const fs::path apps = r / "system/applications", theme = r / "system/icons/hicolor";
    fs::create_directories(apps / "vendor");
    fs::create_directories(theme / "scalable/apps");
    fs::create_directories(theme / "256x256/apps");
    fs::create_directories(r / "home");
    std::ofstream(theme / "index.theme") << "[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps,256x256/apps\n\n"
                                            "[scalable/apps]\nSize=48\nType=Scalable\n\n[256x256/apps]\nSize=256\n";
    const std::string png = tarvell::indexing::testing::png_bytes(256, 256, Qt::darkCyan);
    for (int i = 0; i < kEntries; ++i) {
      const std::string n = std::to_string(i);
      if (i % 2 == 0) {
        std::ofstream(theme / "scalable/apps" / ("bench-app-" + n + ".svg"))
            << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"48\" height=\"48\"><circle cx=\"24\" cy=\"24\" r=\"20\" "
               "fill=\"#3070c0\"/></svg>\n";
      } else {
        std::ofstream(theme / "256x256/apps" / ("bench-app-" + n + ".png"), std::ios::binary) << png;
      }
      // A tenth of them in a vendor subfolder, as packages install them.
      std::ofstream(apps / (i % 10 == 0 ? "vendor" : "") / ("org.example.App" + n + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=Application " << n << "\nName[de]=Anwendung " << n
          << "\nComment=Does thing number " << n << "\nExec=bench-app-" << n << " %U\nIcon=bench-app-" << n
          << "\nCategories=Utility;\nKeywords=bench;app;\n";
    }
    ::setenv("XDG_DATA_HOME", (r / "home").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (r / "system").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("tarvell-bench-desktop-" + std::to_string(::getpid())), ec);
    });
    return r;
  }();
  return root;
}

tarvell::indexing::platform::ScannerSettings settings(const fs::path& cache) {
  tarvell::indexing::platform::ScannerSettings s;
  s.roots = tarvell::desktop::application_dirs();
  s.icon_cache = cache;
  return s;
}

void BM_DesktopScanIconsCached(benchmark::State& state) {
  const fs::path cache = tree() / "cache-warm";
  fs::create_directories(cache);
  const auto s = settings(cache);
  (void)tarvell::indexing::platform::scan_applications(s);  // fills the cache
  std::size_t n = 0;
  for (auto _ : state) {
    auto apps = tarvell::indexing::platform::scan_applications(s);
    n = apps.size();
    benchmark::DoNotOptimize(apps);
  }
  state.counters["apps"] = static_cast<double>(n);
}
BENCHMARK(BM_DesktopScanIconsCached)->Unit(benchmark::kMillisecond);

void BM_DesktopScanEmptyIconCache(benchmark::State& state) {
  const fs::path cache = tree() / "cache-cold";
  const auto s = settings(cache);
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(cache);
    fs::create_directories(cache);
    state.ResumeTiming();
    auto apps = tarvell::indexing::platform::scan_applications(s);
    n = apps.size();
    benchmark::DoNotOptimize(apps);
  }
  state.counters["apps"] = static_cast<double>(n);
}
BENCHMARK(BM_DesktopScanEmptyIconCache)->Unit(benchmark::kMillisecond);

}  // namespace

// Icons are drawn only once a QGuiApplication exists, as in the launcher.
TARVELL_QT_BENCHMARK_MAIN()
