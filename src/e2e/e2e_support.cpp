/*
 * Gives the end-to-end tests their waiting, environment, file and pixel helpers, and a main that
 * starts a private X server before any test runs. main stores the server in g_x, which run_env
 * reads for DISPLAY, so run_env works only after that.
 */
#include "src/e2e/e2e_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

namespace tarvell::e2e {

gui::testing::Xvfb* g_x = nullptr;

bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // The predicate runs before the clock is checked, so even a zero limit tries it once.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::string> run_env(const std::filesystem::path& root, const std::filesystem::path& data) {
  return {"HOME=" + (root / "home").string(),
          "TARVELL_HOME=" + data.string(),
          "XDG_CONFIG_HOME=" + (root / "xdg/config").string(),
          "XDG_DATA_HOME=" + (root / "xdg/data").string(),
          "XDG_DATA_DIRS=" + (root / "xdg/dirs").string(),
          "XDG_RUNTIME_DIR=" + (root / "run").string(),
          "PATH=/usr/bin:/bin",
          "DISPLAY=" + g_x->display(),
          "QT_QPA_PLATFORM=xcb",
          "NO_COLOR=1",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tarvell-e2e-bus",
          "ASAN_OPTIONS=detect_leaks=0"};
}

void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // return.
  std::ofstream(p, std::ios::binary) << text;
}

int count_colour(const QImage& img, QColor want) {
  int n = 0;
  for (int y = 64; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      // The three channel differences are summed: 8 + 8 + 7 = 23 counts, 8 + 8 + 8 = 24 does not.
      if (std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) + std::abs(c.blue() - want.blue()) < 24)
        ++n;
    }
  return n;
}

}  // namespace tarvell::e2e

int main(int argc, char** argv) {
  using namespace tarvell;
  // Declared outside the try so that the server outlives the tests.
  std::optional<gui::testing::Xvfb> x;
  try {
    x.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  e2e::g_x = &*x;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
