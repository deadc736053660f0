// The launcher window's frame: (a) a batch of 12 rows (applications, files,
// plugin rows with widgets) delivered, merged, rendered, laid out and painted
// every frame, goal under 2 ms on one core; (b) the same frame without a
// change; (c) a real key event in the field up to the first painted row, the
// apps source over 2,000 applications with the real frecency blend, goal well
// under 8 ms. With --pool1 Qt's global thread pool (which takes large fills
// and image conversions) is limited to one thread.
#include "bench/qt_bench_main.h"

#include "async/current_runtime.h"
#include "async/runtime.h"
#include "persistence/pool.h"
#include "persistence/sqlite_frecency.h"
#include "search/app_source.h"
#include "search/test_fakes.h"
#include "ui/icons.h"
#include "ui/views/launcher.h"

#include <QPainter>
#include <QThreadPool>

#include <cstring>

namespace {

using namespace tarvell;
using namespace tarvell::ui;
using namespace tarvell::ui::views;

// Answers no icon for every path, so the frames contain no work for fetching file icons.
class NoIcons final : public domain::IconProvider {
 public:
  std::optional<std::filesystem::path> icon_for_path(const std::filesystem::path&) override { return std::nullopt; }
};

// Never deleted, so it outlives every Launcher and the scope inside it, and nothing is torn down
// during static destruction.
async::Runtime& runtime() {
  static auto* rt = new async::Runtime(1);
  return *rt;
}

// Four rounds of application, file and plugin row. Scores fall by 0.05 a round and the three
// ranges interleave: the last application has 0.75, the first plugin row 0.70, the first file
// 0.60. The list is therefore not in score order and merging has sorting to do.
std::vector<domain::RankedResult> twelve_rows(int frame) {
  namespace w = domain::widget;
  std::vector<domain::RankedResult> out;
  // The same amount is added to all twelve scores, so values change from frame to frame while the
  // order stays. It repeats after seven frames: frame 8 adds 0.01, as frame 1 does.
  const float jitter = static_cast<float>(frame % 7) * 0.01f;
  for (int i = 0; i < 4; ++i) {
    out.push_back({search::testing::app("/Applications/App " + std::to_string(i) + ".app",
                                        "Application number " + std::to_string(i)),
                   0.9f - 0.05f * i + jitter});
    out.push_back({domain::IndexedFile::create("/home/ada/Documents/report-" + std::to_string(i) + ".pdf"),
                   0.6f - 0.05f * i + jitter});
    domain::PluginRow p;
    p.plugin = "timer";
    p.id = "t" + std::to_string(i);
    // Only the first plugin row is unranked, so both kinds occur in one batch.
    p.ranked = i > 0;
    p.widget = w::Row{{w::Label{.text = "Timer 04:5" + std::to_string(i), .bold = true}, w::Button{"Start", "start"},
                       w::Toggle{"Sound", "sound", i % 2 == 0}}};
    out.push_back({p, 0.7f - 0.05f * i + jitter});
  }
  return out;
}

// Member order matters. The scope is set up before the constructor body creates the view, and
// destruction runs backwards: scope first, then view and window, and the app last.
struct Launcher {
  gui::App app;
  std::unique_ptr<gui::Window> window;
  gui::Entity<LauncherView> view;
  QImage img{720, 440, QImage::Format_ARGB32_Premultiplied};
  async::RuntimeScope scope{runtime().executor()};

  explicit Launcher(AppDeps deps) {
    app.set_assets(std::make_shared<icons::Assets>());
    gui::Window::Options o;
    o.size = {720, 440};
    window = std::make_unique<gui::Window>(app, nullptr, o);
    view = LauncherView::create(std::move(deps), true, *window, app);
    window->set_root(view);
  }
  void draw() {
    img.fill(Qt::transparent);
    QPainter p(&img);
    window->draw(p);
  }
  // Leaves orchestrator and frecency unset. The two frame benchmarks deliver their rows by hand;
  // the key benchmark fills in both fields itself.
  static AppDeps base_deps() {
    AppDeps deps;
    deps.theme = std::make_shared<const Theme>(Theme::dark());
    deps.keymap = Keymap::default_keymap();
    deps.icon_provider = std::make_shared<NoIcons>();
    return deps;
  }
};

void BM_FrameWithABatchEveryFrame(benchmark::State& state) {
  Launcher l(Launcher::base_deps());
  // The first frame is drawn before timing starts, so one-time set-up is not counted.
  l.draw();
  int frame = 0;
  for (auto _ : state) {
    l.view.update(l.app, [&](LauncherView& v, gui::Cx<LauncherView>& cx) {
      // The view's current generation is passed along so that the rows count as belonging to the
      // query now in force.
      v.store_delivery(v.generation, {domain::ResultBatch{"mixed", twelve_rows(frame++)}}, cx);
    });
    l.draw();
    benchmark::DoNotOptimize(l.img.constBits());
  }
  // Runs whatever the updates have queued while the launcher still exists, outside the timed loop.
  l.app.run_until_idle();
}
BENCHMARK(BM_FrameWithABatchEveryFrame)->Unit(benchmark::kMicrosecond);

void BM_FrameWithoutAChange(benchmark::State& state) {
  Launcher l(Launcher::base_deps());
  l.view.update(l.app, [&](LauncherView& v, gui::Cx<LauncherView>& cx) {
    v.store_delivery(v.generation, {domain::ResultBatch{"mixed", twelve_rows(0)}}, cx);
  });
  // Takes in the delivered rows before the loop, so the timed frames start from a view that has
  // already shown them.
  l.draw();
  for (auto _ : state) {
    l.window->request_frame();
    l.draw();
    benchmark::DoNotOptimize(l.img.constBits());
  }
  l.app.run_until_idle();
}
BENCHMARK(BM_FrameWithoutAChange)->Unit(benchmark::kMicrosecond);

void BM_KeyToFirstPaintedRow(benchmark::State& state) {
  std::vector<domain::Application> apps;
  for (int i = 0; i < 2000; ++i) {
    // Every name begins with M, so the key "m" used below has all 2,000 applications as
    // candidates: numbers divisible by 3 are "Music box", the others "Mail tool".
    apps.push_back(search::testing::app("/Applications/Program " + std::to_string(i) + ".app",
                                        (i % 3 ? "Mail tool " : "Music box ") + std::to_string(i)));
  }
  auto cache = std::make_shared<search::AppCache>(std::make_shared<search::testing::FakeRepository>(apps));
  auto db = persistence::Db::open_in_memory();
  auto frecency = std::make_shared<frecency::FrecencyService>(
      std::make_shared<persistence::SqliteFrecencyStore>(std::move(*db), runtime().blocking_pool()));
  (void)runtime().block_on(frecency->record(domain::UsageKind::App, std::to_string(apps[7].id.value)));
  AppDeps deps = Launcher::base_deps();
  deps.orchestrator = std::make_shared<search::SearchOrchestrator>(
      std::vector<std::shared_ptr<domain::ResultSource>>{std::make_shared<search::ApplicationResultSource>(cache)},
      runtime().executor());
  deps.frecency = frecency;
  Launcher l(std::move(deps));
  l.window->set_active(true);
  l.app.run_until_idle();
  l.draw();
  // True when no pump exists or the last one has finished, which is how the benchmark knows that a
  // query has ended. It reads the view anew on each call, because a new query may bring a new
  // pump.
  auto idle = [&] { return !l.view.read().pump || l.view.read().pump->finished(); };
  // Lets the opening query end and paints its result before timing; the ten seconds only bound the
  // wait.
  l.app.executor().run_until(idle, std::chrono::seconds(10));
  l.draw();

  gui::KeyDownEvent key{gui::Keystroke{{}, "m", std::string("m")}, false};
  // The rows of the query now running have arrived.
  auto answered = [&] {
    // The generation check matters because batches of an earlier query can still be in the map:
    // with the view at generation 5, rows tagged 4 do not count. Empty batches do not count
    // either, as they give no row to paint.
    const LauncherView& v = l.view.read();
    return std::ranges::any_of(v.batches, [&](const auto& kv) {
      return kv.second.generation == v.generation && !kv.second.rows.empty();
    });
  };
  for (auto _ : state) {
    l.window->dispatch_key_down(key);
    // Waits for the first rows only, not for the end of the query, since the goal concerns the
    // first painted row.
    l.app.executor().run_until(answered, std::chrono::seconds(10));
    l.draw();
    benchmark::DoNotOptimize(l.img.constBits());

    // Back to the home view, untimed.
    state.PauseTiming();
    // The query for "m" may still be running after its first rows, so it is allowed to finish
    // before the field is reset.
    l.app.executor().run_until(idle, std::chrono::seconds(10));
    l.view.update(l.app, [&](LauncherView& v, gui::Cx<LauncherView>& cx) {
      // Without clearing the field the next key would make the text "mm", and each iteration would
      // search for something longer. The text is cleared before kickoff, so the query started
      // there is the one for the empty field.
      v.input.update(l.app, [](QueryInput& q, gui::Cx<QueryInput>& c) { q.set_text_silent("", c); });
      v.kickoff(cx);
    });
    // The home query ends and is painted untimed, so each key press starts from the same settled
    // state.
    l.app.executor().run_until(idle, std::chrono::seconds(10));
    l.draw();
    state.ResumeTiming();
  }
  l.app.run_until_idle();
}
BENCHMARK(BM_KeyToFirstPaintedRow)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Must come before the QGuiApplication, which chooses its platform plugin on construction. The
  // offscreen plugin needs no display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication qapp(argc, argv);
  for (int i = 1; i < argc; ++i) {
    // The flag stays in argv. Initialize removes only the flags it knows, and unrecognised
    // arguments are not reported here, so it does no harm.
    if (std::strcmp(argv[i], "--pool1") == 0) QThreadPool::globalInstance()->setMaxThreadCount(1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
