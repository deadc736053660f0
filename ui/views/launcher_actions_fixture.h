#pragma once
// The launcher view in a real offscreen window for the tests of its keys,
// activation, action menu and agent mode: real plugins in a temporary folder
// behind a real registry, the real launcher with its open program set to a
// recording script, the real frecency service over an in-memory usage store,
// the real alert broadcast, and a fixed source for application and file rows.
#include "async/current_runtime.h"
#include "async/runtime.h"
#include "async/test_support.h"
#include "gui/test_support.h"
#include "launcher/platform/macos.h"
#include "persistence/pool.h"
#include "persistence/sqlite_frecency.h"
#include "plugins/host_test_support.h"
#include "plugins/result_source.h"
#include "ui/views/launcher.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace tarvell::ui::views::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline async::Runtime& actions_runtime() { return async::testing_support::program_runtime(); }

// The same rows for every query.
class FixedSource final : public domain::ResultSource {
 public:
  explicit FixedSource(std::string id = "fixed") : id_(std::move(id)) {}
  std::string_view id() const override { return id_; }
  void set(std::vector<domain::RankedResult> rows) {
    std::lock_guard l(mu_);
    rows_ = std::move(rows);
  }
  asio::awaitable<void> query(domain::SearchQuery, async::CancellationToken, domain::BatchSender tx) override {
    std::vector<domain::RankedResult> rows;
    {
      std::lock_guard l(mu_);
      rows = rows_;
    }
    // Named first: g++ 12 destroys an aggregate temporary inside a co_await twice.
    domain::ResultBatch batch{id_, std::move(rows)};
    co_await tx.send(std::move(batch));
  }

 private:
  std::string id_;
  std::mutex mu_;
  std::vector<domain::RankedResult> rows_;
};

// A previewer that is always there (Linux has none).
class FakePreview final : public gui::FilePreview {
 public:
  bool available() const override { return true; }
  void preview(const std::filesystem::path&, std::vector<gui::Keystroke>) override {}
  bool exists() const override { return false; }
  bool is_key() const override { return false; }
  void close() override {}
};

inline domain::RankedResult file_row(const fs::path& p, float score = 0.5f) {
  return {domain::IndexedFile::create(p), score};
}
inline domain::RankedResult app_row(const fs::path& p, const std::string& name, float score = 0.5f) {
  return {domain::Application::create(p, name, std::nullopt, std::nullopt, std::nullopt), score};
}

class ActionsTest : public plugins::testing::HostFixture {
 protected:
  ActionsTest() : scope(actions_runtime().executor()) {
    auto db = persistence::Db::open_in_memory();
    EXPECT_TRUE(db.has_value());
    frecency = std::make_shared<frecency::FrecencyService>(
        std::make_shared<persistence::SqliteFrecencyStore>(std::move(*db), actions_runtime().blocking_pool()));
  }

  void SetUp() override {
    HostFixture::SetUp();
    fs::create_directories(base_ / "calls");
    open_program = base_ / "fake-open";
    // Each call appends its arguments, one line, to calls.log.
    std::ofstream(open_program) << "#!/bin/sh\nprintf '%s ' \"$@\" >> '" << (base_ / "calls.log").string()
                                << "'\nprintf '\\n' >> '" << (base_ / "calls.log").string() << "'\n";
    ::chmod(open_program.c_str(), 0755);
  }

  void TearDown() override {
    if (view) settle();
    window.reset();
    view = {};
    HostFixture::TearDown();
  }

  // Loads the plugins written so far and opens the launcher, active.
  void open(bool resident = true, std::optional<Keymap> keys = std::nullopt) {
    load();
    plugins::PluginRegistry::attach_history(registry_, history, actions_runtime().executor());
    std::vector<std::shared_ptr<domain::ResultSource>> sources{
        std::make_shared<plugins::PluginResultSource>(registry_), fixed};
    for (auto& s : extra_sources) sources.push_back(s);
    AppDeps deps;
    deps.orchestrator = std::make_shared<search::SearchOrchestrator>(std::move(sources), actions_runtime().executor());
    deps.launcher = std::make_shared<tarvell::launcher::platform::MacOsLauncher>(open_program);
    deps.frecency = frecency;
    deps.plugin_host = registry_;
    deps.agent_host = agent_host;
    deps.update_host = update_host;
    deps.theme = std::make_shared<const Theme>(theme);
    deps.keymap = keys ? *keys : Keymap::default_keymap();
    deps.alerts = alerts_;
    gui::Window::Options o;
    o.size = {theme.window_width, theme.window_height};
    window = gui::open_qt_window(h.app, o);
    if (preview) window->set_file_preview(preview);
    view = LauncherView::create(std::move(deps), resident, *window, h.app);
    window->set_root(view);
    window->show();
    frame();
    activate(true);
    settle();
  }

  QImage frame() {
    h.app.run_until_idle();
    QImage img = window->draw_image();
    h.app.run_until_idle();
    return img;
  }
  QWindow* qw() { return static_cast<gui::QtWindowHost*>(window->host())->qwindow(); }
  void activate(bool on) {
    QEvent e(on ? QEvent::WindowActivate : QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(qw(), &e);
    h.app.run_until_idle();
  }
  // A real key press (and its release) on the window.
  void press(int key, Qt::KeyboardModifiers mods = {}, const QString& text = {}) {
    frame();  // the field registers for text input when it paints
    QKeyEvent down(QEvent::KeyPress, key, mods, text);
    QCoreApplication::sendEvent(qw(), &down);
    QKeyEvent up(QEvent::KeyRelease, key, mods, text);
    QCoreApplication::sendEvent(qw(), &up);
    h.app.run_until_idle();
  }
  // A left click at the centre of the element at `path` in the last frame.
  bool click(std::initializer_list<gui::ElementId> path) {
    frame();
    auto b = window->bounds_of(path);
    if (!b) return false;
    QPointF p(b->x + b->w / 2, b->y + b->h / 2);
    h.clock->advance(2s);  // a new gesture
    for (auto t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      Qt::MouseButtons held = t == QEvent::MouseButtonPress ? Qt::MouseButtons(Qt::LeftButton) : Qt::NoButton;
      QMouseEvent e(t, p, qw()->mapToGlobal(p), Qt::LeftButton, held, {});
      QCoreApplication::sendEvent(qw(), &e);
    }
    h.app.run_until_idle();
    return true;
  }
  void type(char c) {
    if (c >= 'a' && c <= 'z') {
      press(Qt::Key_A + (c - 'a'), {}, QString(QChar(c)));
    } else {
      press(Qt::Key_0 + (c - '0'), {}, QString(QChar(c)));
    }
  }
  void hold(Qt::KeyboardModifiers mods) {
    window->dispatch_modifiers_changed(gui::Modifiers{.control = (mods & Qt::ControlModifier) != 0,
                                                      .alt = (mods & Qt::AltModifier) != 0,
                                                      .shift = (mods & Qt::ShiftModifier) != 0,
                                                      .platform = (mods & Qt::MetaModifier) != 0});
    h.app.run_until_idle();
  }

  const LauncherView& v() { return view.read(); }
  template <class F>
  void with_view(F f) {
    view.update(h.app, [&](LauncherView& lv, gui::Cx<LauncherView>& cx) { f(lv, cx); });
  }
  bool wait(const std::function<bool()>& pred) {
    bool ok = h.app.executor().run_until(pred, 30s);
    h.app.run_until_idle();
    return ok;
  }
  void settle() {
    wait([&] { return !v().pump || v().pump->finished(); });
  }
  // Sets the field's text (no key events) and runs its query to the end.
  void query(const std::string& text) {
    with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
      lv.input.update(cx.app(), [&](QueryInput& q, gui::Cx<QueryInput>& qcx) { q.set_text_silent(text, qcx); });
      lv.kickoff(cx);
    });
    settle();
  }
  std::string text() { return v().input.read().text(); }
  // The rows of one plugin, in list order.
  std::vector<const domain::PluginRow*> rows_of(const std::string& plugin) {
    std::vector<const domain::PluginRow*> out;
    for (const auto& r : v().rows) {
      const auto* p = std::get_if<domain::PluginRow>(&r->item);
      if (p && p->plugin == plugin) out.push_back(p);
    }
    return out;
  }
  void select(std::size_t i) {
    with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) { lv.move_selection(i, cx); });
  }
  // The index of the first plugin row of that id, or of that plugin.
  std::size_t index_of_id(const std::string& id) { return index_where(&domain::PluginRow::id, id); }
  std::size_t index_of_plugin(const std::string& plugin) { return index_where(&domain::PluginRow::plugin, plugin); }
  template <class Field>
  std::size_t index_where(Field field, const std::string& want) {
    for (std::size_t i = 0; i < v().rows.size(); ++i) {
      const auto* p = std::get_if<domain::PluginRow>(&v().rows[i]->item);
      if (p && (*p).*field == want) return i;
    }
    ADD_FAILURE() << "no plugin row " << want;
    return 0;
  }
  float boost(domain::UsageKind kind, const std::string& key) {
    auto b = actions_runtime().block_on(frecency->boost(kind, key));
    return b ? *b : -1.0f;
  }
  // The lines the open program was called with, so far.
  std::vector<std::string> open_calls() {
    std::ifstream in(base_ / "calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The plugin's store value `key` (the fixture plugins record calls there).
  std::string store(const std::string& plugin, const std::string& key) {
    auto got = env_.state->get(plugin, key);
    return got && *got ? **got : std::string();
  }

  async::RuntimeScope scope;
  gui::testing::Harness h;
  Theme theme = Theme::dark();
  fs::path open_program;
  std::shared_ptr<FixedSource> fixed = std::make_shared<FixedSource>();
  std::vector<std::shared_ptr<domain::ResultSource>> extra_sources;
  std::shared_ptr<domain::AgentHost> agent_host;
  std::shared_ptr<domain::UpdateHost> update_host;
  std::shared_ptr<gui::FilePreview> preview;
  std::shared_ptr<frecency::FrecencyService> frecency;
  std::shared_ptr<plugins::testing::MemoryCallHistory> history = std::make_shared<plugins::testing::MemoryCallHistory>();
  std::unique_ptr<gui::Window> window;
  gui::Entity<LauncherView> view;
};

}  // namespace tarvell::ui::views::testing
