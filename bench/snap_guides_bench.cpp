// One step of a window drag: the snap guides move to new positions and
// colours on the one overlay, which is built once and reused; the step
// includes painting the overlay's picture. Offscreen platform.
#include "gui/app.h"
#include "ui/snap_macos.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using namespace tarvell;

void BM_ShowGuidesPerDragStep(benchmark::State& state) {
  gui::App app;
  ui::snap_macos::GuideRequest req;
  req.screen = {0, 0, 1728, 1117};
  req.red = 0.35;
  req.green = 0.55;
  req.blue = 1.0;
  int step = 0;
  for (auto _ : state) {
    // The pointer moves by one point; every fifth step a snap engages.
    req.vertical1 = 864 + (step % 200);
    req.vertical2 = 300 + (step % 200);
    req.horizontal1 = 900 - (step % 200);
    req.horizontal2 = 600 - (step % 200);
    req.vertical_active = step % 5 == 0;
    req.horizontal_active = static_cast<ui::snap_macos::ActiveHorizontal>(step % 3);
    ui::snap_macos::show_guides(app, req);
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(ui::snap_macos::overlay_window());
    ++step;
  }
  ui::snap_macos::hide_guides();
}
BENCHMARK(BM_ShowGuidesPerDragStep)->Unit(benchmark::kMicrosecond);

// The overlay's picture alone, as its paint draws it.
void BM_OverlayPaint(benchmark::State& state) {
  gui::App app;
  ui::snap_macos::GuideRequest req;
  req.screen = {0, 0, 1728, 1117};
  req.vertical1 = 864;
  req.vertical2 = 300;
  req.horizontal1 = 900;
  req.horizontal2 = 600;
  ui::snap_macos::show_guides(app, req);
  for (auto _ : state) benchmark::DoNotOptimize(ui::snap_macos::overlay_image());
  ui::snap_macos::hide_guides();
}
BENCHMARK(BM_OverlayPaint)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication qapp(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
