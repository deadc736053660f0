/*
 * Runs the real launcher view, search orchestrator and frecency service against sources and hosts
 * the test controls. A test scripts batches for a query text, calls open() to wire and show the
 * view, then drives it with events or direct updates and waits on the view's pump before checking
 * rows. Cancellation tokens serve as gates that decide when a batch goes out. The fixture and the
 * view's dependencies share the fakes through shared pointers, so scripts, answers and records
 * stay reachable while the view runs.
 */
#pragma once
// The launcher view in a real Qt window for the tests: rows to merge, scripted
// sources, recording icon and plugin hosts, and the window fixture that plays
// the UI host (it fills AppDeps, opens the offscreen window and makes the view
// its root).
#include "ui/views/launcher.h"

#include "async/current_runtime.h"
#include "async/runtime.h"
#include "async/test_support.h"
#include "gui/test_support.h"
#include "persistence/pool.h"
#include "persistence/sqlite_frecency.h"
#include "search/app_source.h"
#include "search/test_fakes.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

namespace tarvell::ui::views::testing_support {

using namespace std::chrono_literals;
using domain::RankedResult;

// --- Rows

inline RankedResult app_row(const std::string& name, float score) {
  // The path is built from the name, Foo giving /Applications/Foo.app, so rows with equal names
  // also share a path.
  auto a = search::testing::app("/Applications/" + name + ".app", name);
  return {a, score};
}
inline RankedResult file_row(const std::string& path, float score) { return {domain::IndexedFile::create(path), score}; }
// An empty id leaves the row's id unset rather than set to an empty string, and name_of then falls
// back to the plugin name.
inline RankedResult plugin_row(const std::string& plugin, std::string id, float score, bool ranked = true) {
  domain::PluginRow p;
  p.plugin = plugin;
  if (!id.empty()) p.id = std::move(id);
  p.ranked = ranked;
  p.widget = domain::widget::Label{.text = plugin};
  return {p, score};
}
inline RankedResult plugin_action_row(const std::string& plugin, const std::string& callback) {
  domain::PluginRow p;
  p.plugin = plugin;
  p.ranked = true;
  p.actions.push_back(domain::NamedAction{plugin, {domain::invocation::Callback{callback}}, "Run"});
  return {p, 0.5f};
}

// A plugin row is the last case tried, so std::get throws if the item holds some further
// alternative.
inline std::string name_of(const RankedResult& r) {
  if (const auto* a = std::get_if<domain::Application>(&r.item)) return a->display_name;
  if (const auto* f = std::get_if<domain::IndexedFile>(&r.item)) return f->path.string();
  const auto& p = std::get<domain::PluginRow>(r.item);
  return p.id.value_or(p.plugin);
}

// --- The view in a real window

inline async::Runtime& runtime() { return async::testing_support::program_runtime(); }

// Sends the batches scripted for a query text, each once its gate opens.
// It ignores its token on purpose, so a late batch can reach the pump.
class ScriptedSource final : public domain::ResultSource {
 public:
  struct Step {
    // Cancelling this token opens the gate; nothing is being aborted.
    async::CancellationToken gate;
    domain::ResultBatch batch;
  };
  explicit ScriptedSource(std::string id) : id_(std::move(id)) {}
  std::string_view id() const override { return id_; }
  // Scripting a text again replaces its steps, but the old gates stay in gates_, so open_all still
  // releases a query waiting on them. The gates are copied out before the steps are moved away.
  void script(const std::string& text, std::vector<Step> steps) {
    std::lock_guard l(mu_);
    for (const auto& s : steps) gates_.push_back(s.gate);
    scripts_[text] = std::move(steps);
  }
  int queries() const {
    std::lock_guard l(mu_);
    return queries_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard l(mu_);
    return texts_;
  }
  void open_all() {
    std::lock_guard l(mu_);
    for (auto& g : gates_) g.cancel();
  }
  asio::awaitable<void> query(domain::SearchQuery q, async::CancellationToken, domain::BatchSender tx) override {
    // A local copy keeps the mutex from being held across a co_await, and leaves the stored script
    // whole when the same text is queried again.
    std::vector<Step> steps;
    {
      std::lock_guard l(mu_);
      ++queries_;
      texts_.push_back(q.text);
      // A text without a script leaves steps empty, so the query ends at once and sends nothing.
      if (auto it = scripts_.find(q.text); it != scripts_.end()) steps = it->second;
    }
    // Steps run strictly in order: if the first gate is closed and the second open, neither batch
    // goes out until the first opens.
    for (auto& s : steps) {
      co_await s.gate.cancelled();
      co_await tx.send(std::move(s.batch));
    }
  }

 private:
  std::string id_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Step>> scripts_;
  std::vector<async::CancellationToken> gates_;
  std::vector<std::string> texts_;
  int queries_ = 0;
};

// The system edge: scripted icon answers, every request recorded.
class RecordingIcons final : public domain::IconProvider {
 public:
  std::optional<std::filesystem::path> icon_for_path(const std::filesystem::path& p) override {
    std::lock_guard l(mu_);
    // Recorded before the lookup, so paths without an answer show up in requests() too.
    asked.push_back(p);
    if (auto it = answers.find(p.string()); it != answers.end()) return it->second;
    return std::nullopt;
  }
  std::vector<std::filesystem::path> requests() {
    std::lock_guard l(mu_);
    return asked;
  }
  // Keyed by the exact path string. Lookups read it under mu_, so changing it while they may be
  // running needs that lock.
  std::map<std::string, std::filesystem::path> answers;
  std::vector<std::filesystem::path> asked;
  std::mutex mu_;
};

// Only refresh_ms keeps a record, and is_pinned answers from the set the test fills; toggle_pin
// does not alter that set. There is no lock here, so calls and the test's own access must not
// overlap on different threads.
class RecordingPlugins final : public domain::PluginHost {
 public:
  void activate(std::string_view, std::string_view, domain::ActivationArg) override {}
  void run_command(std::string_view, std::string_view) override {}
  void open_target(std::string_view, std::string_view) override {}
  std::optional<std::uint64_t> refresh_ms(std::string_view plugin) override {
    refresh_asked.emplace_back(plugin);
    if (auto it = refresh.find(std::string(plugin)); it != refresh.end()) return it->second;
    return std::nullopt;
  }
  std::vector<domain::MenuCommand> menu_commands() override { return {}; }
  bool is_pinned(std::string_view plugin, std::string_view query) override {
    return pinned.contains({std::string(plugin), std::string(query)});
  }
  void toggle_pin(std::string_view, std::string_view) override {}
  void record_call(std::string_view, std::string_view) override {}
  std::map<std::string, std::uint64_t> refresh;
  std::vector<std::string> refresh_asked;
  std::set<std::pair<std::string, std::string>> pinned;
};

class LauncherWindowTest : public ::testing::Test {
 protected:
  // With `fake_text` off the window shapes with the real fonts.
  explicit LauncherWindowTest(bool fake_text = true) : scope(runtime().executor()), h(fake_text) {
    auto db = persistence::Db::open_in_memory();
    EXPECT_TRUE(db.has_value());
    // Built before open(), so a test can seed frecency before the view exists.
    frecency = std::make_shared<frecency::FrecencyService>(
        std::make_shared<persistence::SqliteFrecencyStore>(std::move(*db), runtime().blocking_pool()));
  }

  // `before_start` runs after construction, before the view's tasks first run.
  void open(bool resident = true, std::vector<domain::Application> apps = {},
            std::function<void()> before_start = {}) {
    auto repo = std::make_shared<search::testing::FakeRepository>(std::move(apps));
    auto cache = std::make_shared<search::AppCache>(repo);
    std::vector<std::shared_ptr<domain::ResultSource>> sources{
        std::make_shared<search::ApplicationResultSource>(cache), scripted, other};
    AppDeps deps;
    deps.orchestrator = std::make_shared<search::SearchOrchestrator>(std::move(sources), runtime().executor());
    deps.frecency = frecency;
    deps.plugin_host = plugins;
    deps.icon_provider = icon_provider;
    // The theme is copied here, so later changes to the fixture's theme do not reach the view.
    deps.theme = std::make_shared<const Theme>(theme);
    deps.keymap = Keymap::default_keymap();
    deps.alerts = alerts;
    deps.save_origin = [this](double x, double y) { saved.emplace_back(x, y); };
    gui::Window::Options o;
    o.size = {theme.window_width, theme.window_height};
    window = gui::open_qt_window(h.app, o);
    if (preview) window->set_file_preview(preview);
    view = LauncherView::create(std::move(deps), resident, *window, h.app);
    if (before_start) before_start();
    window->set_root(view);
    window->show();
    frame();
  }
  // The first run lets pending work change the view before it is drawn, the second handles what
  // drawing set off. The returned image does not show changes from that second run.
  QImage frame() {
    h.app.run_until_idle();
    QImage img = window->draw_image();
    h.app.run_until_idle();
    return img;
  }

  void TearDown() override {
    // The gates open before settling, since a source still held at one would keep the pump
    // unfinished until the wait times out. A test that never called open() has no view to settle.
    scripted->open_all();
    other->open_all();
    if (view) settle();
  }

  // The cast holds because open() gets its window from open_qt_window; there is no window before
  // that.
  QWindow* qw() { return static_cast<gui::QtWindowHost*>(window->host())->qwindow(); }
  void send(QEvent& e) { QCoreApplication::sendEvent(qw(), &e); }
  // Delivers the event straight to the window without asking the window system, so Qt's own focus
  // window is not changed by it.
  void activate(bool on) {
    QEvent e(on ? QEvent::WindowActivate : QEvent::WindowDeactivate);
    send(e);
    h.app.run_until_idle();
  }
  void type(char c) {
    frame();  // the field registers for text input when it paints
    // Works for lowercase letters only, as the key is an offset from 'a': 'c' gives Key_A + 2,
    // which is Key_C.
    QKeyEvent e(QEvent::KeyPress, Qt::Key_A + (c - 'a'), {}, QString(QChar(c)));
    send(e);
    h.app.run_until_idle();
  }
  const LauncherView& v() { return view.read(); }
  template <class F>
  void with_view(F f) {
    view.update(h.app, [&](LauncherView& lv, gui::Cx<LauncherView>& cx) { f(lv, cx); });
  }
  // Until the pump has delivered the end of the current query's stream.
  bool wait(const std::function<bool()>& pred) {
    // The result is taken before the final run, so work done there can still change what the
    // predicate looked at.
    bool ok = h.app.executor().run_until(pred, 20s);
    h.app.run_until_idle();
    return ok;
  }
  // Like wait, with Qt's own events delivered (the window system's activation).
  bool qt_wait(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The predicate is tested before the deadline, so a condition that already holds succeeds
    // without processing events. Qt's events go first in each round because their handlers may
    // post work to the executor.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents();
      h.app.run_until_idle();
    }
    return true;
  }
  // Every source finished and the pump drained.
  void settle() {
    // A view without a pump counts as settled. A gate the test still holds closed makes this last
    // the full 20 seconds.
    wait([&] { return !v().pump || v().pump->finished(); });
  }
  // Until the scripted source has been asked `n` queries.
  void queried(int n) { EXPECT_TRUE(wait([&] { return scripted->queries() >= n; })) << n; }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& r : v().rows) out.push_back(name_of(*r));
    return out;
  }
  static ScriptedSource::Step step(const std::string& source, std::vector<RankedResult> rows,
                                   std::optional<async::CancellationToken> gate = {}) {
    // Without a gate, a fresh token is cancelled at once and the batch goes out as soon as its
    // turn comes. With one, the caller keeps a copy and cancels it to release the batch.
    async::CancellationToken g = gate.value_or(async::CancellationToken{});
    if (!gate) g.cancel();
    return {g, domain::ResultBatch{source, std::move(rows)}};
  }

  // Members are destroyed in reverse order, so the view and window go before the harness, the
  // runtime scope and the saved list that the save_origin callback writes through this. Keep view
  // and window last.
  async::RuntimeScope scope;
  gui::testing::Harness h;
  Theme theme = Theme::dark();
  std::shared_ptr<ScriptedSource> scripted = std::make_shared<ScriptedSource>("scripted");
  std::shared_ptr<ScriptedSource> other = std::make_shared<ScriptedSource>("other");
  std::shared_ptr<RecordingIcons> icon_provider = std::make_shared<RecordingIcons>();
  std::shared_ptr<RecordingPlugins> plugins = std::make_shared<RecordingPlugins>();
  std::shared_ptr<frecency::FrecencyService> frecency;
  domain::AlertSender alerts{domain::kAlertCapacity};
  std::vector<Origin> saved;
  std::shared_ptr<gui::FilePreview> preview;  // set before open()
  std::unique_ptr<gui::Window> window;
  gui::Entity<LauncherView> view;
};

}  // namespace tarvell::ui::views::testing_support
