// The UI host and its pumps on a real launcher view in a real offscreen Qt
// window, with the real orchestrator and frecency on the real runtime. The
// hotkey registrar, the tray and the updater are the system's edges: the
// rig hands the host a summon queue and a menu queue of its own and records
// what reaches the plugin host, the update host and the agent host.
#include "ui/host.h"

#include "async/cancellation.h"
#include "async/current_runtime.h"
#include "async/runtime.h"
#include "async/test_support.h"
#include "base/log.h"
#include "gui/test_support.h"
#include "persistence/pool.h"
#include "persistence/sqlite_frecency.h"
#include "search/app_source.h"
#include "search/test_fakes.h"

#include <QCoreApplication>
#include <QEvent>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace tarvell::ui {
namespace {

using namespace std::chrono_literals;
using views::LauncherView;

// One runtime serves the whole test program. The rigs borrow its executor and blocking pool and
// never stop it.
async::Runtime& runtime() { return async::testing_support::program_runtime(); }

// Everything the host's neighbours were asked, in order.
struct Journal {
  // Needed because the hotkey registrar writes from the thread start_host launches for it, while
  // the tests read on the UI thread.
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  // Returns a copy, so a test can walk the entries after the lock is released.
  std::vector<std::string> all() {
    std::lock_guard l(mu);
    return calls;
  }
};

// Records only activations and commands, the two calls the pumps are expected to make. The other
// members give inert answers.
class JournalPlugins final : public domain::PluginHost {
 public:
  explicit JournalPlugins(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  void activate(std::string_view plugin, std::string_view callback, domain::ActivationArg arg) override {
    // get_if gives null for another kind of argument, so a wrong one shows up as a readable
    // mismatch in the journal instead of an exception.
    const auto* text = std::get_if<domain::activation::Text>(&arg);
    j_->add(fmt::format("activate {} {} {}", plugin, callback, text ? text->text : "<not text>"));
  }
  void run_command(std::string_view plugin, std::string_view command) override {
    j_->add(fmt::format("command {} {}", plugin, command));
  }
  void open_target(std::string_view, std::string_view) override {}
  std::optional<std::uint64_t> refresh_ms(std::string_view) override { return std::nullopt; }
  // This single command is the "1 commands" that the menu entry in the journal reports.
  std::vector<domain::MenuCommand> menu_commands() override { return {{"clock", "sync", "Sync clock"}}; }
  bool is_pinned(std::string_view, std::string_view) override { return false; }
  void toggle_pin(std::string_view, std::string_view) override {}
  void record_call(std::string_view, std::string_view) override {}

 private:
  std::shared_ptr<Journal> j_;
};

// Stays idle at all times; only the choice passed to choose leaves a trace, for instance "choose
// check".
class JournalUpdates final : public domain::UpdateHost {
 public:
  explicit JournalUpdates(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  domain::UpdateState state() override { return domain::update_state::Idle{}; }
  std::string current_version() override { return "0.8.0"; }
  void choose(domain::UpdateChoice c) override { j_->add(fmt::format("choose {}", domain::to_key(c))); }

 private:
  std::shared_ptr<Journal> j_;
};

// A turn that ends when its gate opens (or at once when it is open).
class GatedAgent final : public domain::AgentHost {
 public:
  explicit GatedAgent(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  std::vector<std::string> providers() override { return {"claude"}; }
  void start_turn(std::string, std::string) override {}
  void cancel_turn() override {}
  void new_conversation() override {}
  domain::ConversationSnapshot snapshot() override { return {}; }
  domain::AgentPhase phase() override { return {}; }
  // The sender is a temporary that is gone once this returns, so no change is ever published to
  // the receiver.
  async::WatchReceiver<std::uint64_t> subscribe() override { return async::WatchSender<std::uint64_t>(0).subscribe(); }
  // A plain function that returns a coroutine, not a coroutine itself. The journal entry is
  // therefore made as soon as the quit hook calls it, ahead of the on_quit hook's entry, whenever
  // the runtime gets round to the waiting part.
  asio::awaitable<void> shutdown() override {
    j_->add("agent shutdown");
    return wait(gate);
  }
  // Cancelling this token opens the gate. Until then a shutdown stays pending.
  async::CancellationToken gate;

 private:
  // Static, with the token passed by value: the coroutine frame holds its own token and does not
  // reach back into the agent.
  static asio::awaitable<void> wait(async::CancellationToken g) { co_await g.cancelled(); }
  std::shared_ptr<Journal> j_;
};

// One host on its own app (manual clock, fake text), its window offscreen.
struct Rig {
  struct Setup {
    bool resident = true;
    bool autostart = false;
    bool agent = false;
    bool updates = true;
    bool menu = true;
    bool quit_for_update = false;
    // The grab takes this long (a slow X server): the view still waits for its answer.
    std::chrono::milliseconds hotkey_takes{0};
  };

  // Prepares the app, the deps and the edges but starts nothing, so a test can still replace an
  // edge before start(). The callbacks capture this, so the rig must stay where it was built.
  explicit Rig(Setup s) : setup(s), scope(runtime().executor()) {
    // The quit callback sets ended when the app has finished quitting. That is later than
    // quitting(), which is already true while quit hooks are still awaited.
    app = std::make_shared<gui::App>(gui::App::Options{.clock = clock,
                                                       .clipboard = std::make_shared<gui::MemoryClipboard>(),
                                                       .open_url = [](const std::string&) {},
                                                       .quit = [this] { ended = true; },
                                                       .image_limits = {}});
    app->set_text_system(std::make_unique<gui::FakeTextSystem>());
    auto db = persistence::Db::open_in_memory();
    EXPECT_TRUE(db.has_value());
    auto frecency = std::make_shared<frecency::FrecencyService>(
        std::make_shared<persistence::SqliteFrecencyStore>(std::move(*db), runtime().blocking_pool()));
    auto cache = std::make_shared<search::AppCache>(std::make_shared<search::testing::FakeRepository>());
    std::vector<std::shared_ptr<domain::ResultSource>> sources{std::make_shared<search::ApplicationResultSource>(cache)};

    deps.orchestrator = std::make_shared<search::SearchOrchestrator>(std::move(sources), runtime().executor());
    deps.frecency = frecency;
    deps.plugin_host = std::make_shared<JournalPlugins>(journal);
    if (s.updates) deps.update_host = std::make_shared<JournalUpdates>(journal);
    // The rig keeps its own hold on the agent, since deps is moved away in start() and the gate
    // must remain within reach.
    if (s.agent) deps.agent_host = agent = std::make_shared<GatedAgent>(journal);
    deps.theme = std::make_shared<const Theme>(Theme::dark());
    deps.keymap = Keymap::default_keymap();
    deps.hotkey = "cmd+space";
    deps.on_quit = [j = journal] { j->add("on_quit"); };
    deps.on_wake = [j = journal] { j->add("on_wake"); };
    deps.recompose_theme = [j = journal] { j->add("recompose"); };
    deps.save_origin = [](double, double) {};
    // On the offscreen screen, so a placement is seen in the view's origin.
    deps.saved_origin = views::Origin{100, 100};
    deps.autostart = s.autostart;
    if (s.quit_for_update) deps.quit_for_update.emplace(1);
    // Copied before start() moves deps away; this is how a test sends reloads to the host's own
    // pump.
    reload = deps.reload;

    // Runs on the thread start_host launches, and so does the write to summon. start_host takes
    // the result from the future before it returns, which orders that write before any use of
    // summon by a test.
    edges.register_hotkey = [this](std::string_view text) -> std::optional<async::Receiver<SummonRequest>> {
      std::this_thread::sleep_for(setup.hotkey_takes);
      journal->add(fmt::format("hotkey {}", text));
      // An empty result means the grab was refused: start_host then leaves resident false and the
      // start-up task ends after the reload pump.
      if (!setup.resident) return std::nullopt;
      auto [tx, rx] = async::unbounded_channel<SummonRequest>();
      summon = std::move(tx);
      // A structured binding is not moved implicitly on return, so without the move this would ask
      // for a copy of the receiver.
      return std::move(rx);
    };
    edges.install_menu = [this](const std::vector<domain::MenuCommand>& commands,
                                bool updates) -> std::optional<menubar::MenuBar> {
      journal->add(fmt::format("menu {} commands, updates {}", commands.size(), updates));
      if (!setup.menu) return std::nullopt;
      auto [tx, rx] = async::unbounded_channel<menubar::MenuAction>();
      menu = std::move(tx);
      // There is no tray item behind this menu bar; its queue is the only part in use.
      return menubar::MenuBar{nullptr, std::move(rx)};
    };
    edges.start_updater = [this](gui::App&) { journal->add("updater"); };
    // No system bus here; the observer is the gui layer's to test.
    edges.wake_bus = "unix:path=/nonexistent/tarvell-test-bus";
  }

  // The gate opens first, so that an agent shutdown still pending can end. The host goes next,
  // which cancels its tasks and closes the window while the app is alive, and the last run lets
  // the executor finish what that left behind.
  ~Rig() {
    if (agent) agent->gate.cancel();
    host.reset();
    app->run_until_idle();
  }

  // The set-up, then the start-up task and what it started, until idle.
  void start() {
    // Both arguments are moved from, so start() works once per rig, and changes to deps or edges
    // must come before it.
    host = start_host(app, std::move(deps), std::move(edges));
    app->run_until_idle();
  }
  // Work posted from the runtime's threads may arrive after the executor has gone idle, so this
  // keeps running until the predicate holds or 20 seconds pass. The result is taken before the
  // final idle run: a timeout remains a failure even if that run makes the predicate true.
  bool wait(const std::function<bool()>& pred) {
    bool ok = app->executor().run_until(pred, 20s);
    app->run_until_idle();
    return ok;
  }
  // Waits for at least n entries. A test that needs an exact count checks it afterwards.
  bool wait_log(std::string_view message, std::size_t n = 1) {
    return wait([&] { return log.find(message).size() >= n; });
  }
  // Needs a live host window with a LauncherView as its root, so tests that drop the window must
  // not call it afterwards.
  const LauncherView& view() {
    return std::dynamic_pointer_cast<gui::EntityCell<LauncherView>>(host->window->root)->value.value();
  }
  gui::Window& window() { return *host->window->window; }
  // Hands Qt's activation event straight to the window, as sendEvent delivers before it returns,
  // and then lets the view react. The window's visibility is left to the caller.
  void set_active(bool on) {
    QEvent e(on ? QEvent::WindowActivate : QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(static_cast<gui::QtWindowHost*>(window().host())->qwindow(), &e);
    app->run_until_idle();
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return. If the update fails,
  // only this helper ends and the test goes on.
  template <class F>
  void with_view(F f) {
    ASSERT_TRUE(host->handle().update([&](LauncherView& v, gui::Window& w, gui::Cx<LauncherView>& cx) { f(v, w, cx); }));
  }
  std::vector<std::string> calls() { return journal->all(); }
  bool called(const std::string& c) {
    auto all = calls();
    return std::ranges::find(all, c) != all.end();
  }

  Setup setup;
  log::Capture log;
  // start_host asks for the current runtime; without one the start-up task stops before it starts
  // any pump.
  async::RuntimeScope scope;
  std::shared_ptr<gui::ManualClock> clock = std::make_shared<gui::ManualClock>();
  bool ended = false;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<GatedAgent> agent;
  std::shared_ptr<gui::App> app;
  AppDeps deps;
  HostEdges edges;
  std::optional<ReloadSender> reload;
  // Stays empty in a rig that is not resident, so only resident tests may send through it.
  std::optional<async::Sender<SummonRequest>> summon;
  std::optional<async::Sender<menubar::MenuAction>> menu;
  std::unique_ptr<Host> host;
};

// --- Modes

TEST(UiHost, ResidentAndOrdinaryModes) {
  // Hidden at start needs both flags, resident and autostart. The slow rows hold back the
  // registrar by 200 ms and must end like their quick twins, because start_host waits for its
  // answer before it creates the view and decides whether to show the window.
  struct Case {
    const char* what;
    bool resident, autostart;
    bool shown, placed;
    std::chrono::milliseconds hotkey_takes{0};
  };
  const std::vector<Case> cases = {
      {"resident: shown, placed, accessory, updater and menu", true, false, true, true},
      {"resident at login: hidden and not placed", true, true, false, false},
      {"ordinary: shown and placed, nothing resident", false, false, true, true},
      {"ordinary with --autostart: the flag only counts when resident", false, true, true, true},
      {"resident, the grab slower than the window", true, false, true, true, 200ms},
      {"resident at login, the grab slower than the window", true, true, false, false, 200ms},
      {"ordinary, the refusal slower than the window", false, false, true, true, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig({.resident = c.resident, .autostart = c.autostart, .hotkey_takes = c.hotkey_takes});
    rig.start();
    EXPECT_EQ(rig.host->resident, c.resident);
    EXPECT_EQ(rig.view().resident, c.resident) << "the view decides what dismissing means";
    EXPECT_EQ(rig.window().visible(), c.shown);
    EXPECT_EQ(rig.view().origin.has_value(), c.placed);
    EXPECT_EQ(rig.app->activation_policy(),
              c.resident ? gui::ActivationPolicy::Accessory : gui::ActivationPolicy::Regular);
    EXPECT_EQ(rig.app->windows().size(), 1u);
    // The grab is entered first in every mode, since start_host has its answer before the start-up
    // task runs. The updater and then the menu follow in the order of that task.
    std::vector<std::string> want{"hotkey cmd+space"};
    if (c.resident) want.insert(want.end(), {"updater", "menu 1 commands, updates true"});
    EXPECT_EQ(rig.calls(), want);
    // Every pump the mode has, and nothing more.
    EXPECT_EQ(rig.host->pumps.size(), c.resident ? 3u : 1u);
  }
}

TEST(UiHost, MenuWithoutUpdateHostOrTray) {
  {
    // The inner block tears this rig down before the next one sets up its own log capture and
    // runtime scope.
    Rig rig({.updates = false});
    rig.start();
    EXPECT_TRUE(rig.called("menu 1 commands, updates false"));
  }
  Rig rig({.menu = false});
  rig.start();
  EXPECT_TRUE(rig.log.contains("menu-bar item unavailable; continuing without it"));
  EXPECT_EQ(rig.host->pumps.size(), 2u) << "reload and summon pumps still run";
}

TEST(UiHost, AWindowThatCannotOpenQuits) {
  Rig rig({});
  // A null window makes start_host throw and catch its own error and keep the text. The start-up
  // task then logs that text and quits before it reaches the pumps.
  rig.edges.open_window = [](gui::App&, gui::Window::Options) -> std::unique_ptr<gui::Window> { return nullptr; };
  rig.start();
  auto errors = rig.log.find("failed to open window");
  // Asserted, because the next line reads the first entry.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].field("error"), nullptr);
  EXPECT_TRUE(rig.ended);
  EXPECT_TRUE(rig.host->pumps.empty());
}

// --- Quit

TEST(UiHost, QuitRunsTheAgentShutdownThenOnQuitAndWaitsAtMost200ms) {
  {
    SCOPED_TRACE("no agent host: only on_quit");
    Rig rig({.agent = false});
    rig.start();
    rig.app->quit();
    // The on_quit hook returns a completion that is already done, so the quit ends without the
    // clock moving.
    rig.app->run_until_idle();
    EXPECT_EQ(rig.calls(), (std::vector<std::string>{"hotkey cmd+space", "updater", "menu 1 commands, updates true",
                                                     "on_quit"}));
    EXPECT_TRUE(rig.ended);
  }
  {
    SCOPED_TRACE("a turn that ends: quit ends with it, before the bound");
    Rig rig({.agent = true});
    // Opened before the quit, so the shutdown has nothing to wait for.
    rig.agent->gate.cancel();
    rig.start();
    rig.app->quit();
    // The shutdown still completes on the runtime, so an idle run of the UI executor might return
    // too early.
    EXPECT_TRUE(rig.wait([&] { return rig.ended; }));
    auto all = rig.calls();
    ASSERT_GE(all.size(), 2u);
    // Only the tail is compared: the hooks run in the order start_host registered them, the
    // agent's before on_quit.
    EXPECT_EQ((std::vector<std::string>(all.end() - 2, all.end())),
              (std::vector<std::string>{"agent shutdown", "on_quit"}));
  }
  {
    SCOPED_TRACE("a turn that never ends: quit ends at 200 ms");
    Rig rig({.agent = true});
    rig.start();
    rig.app->quit();
    rig.app->run_until_idle();
    EXPECT_TRUE(rig.called("agent shutdown"));
    // on_quit has run although the agent's shutdown is still pending: the hooks are all called
    // first and their completions awaited together.
    EXPECT_TRUE(rig.called("on_quit"));
    // The manual clock makes the bound exact without real waiting: nothing at 199 ms, the end at
    // 199 + 1 = 200 ms.
    rig.clock->advance(199ms);
    rig.app->run_until_idle();
    EXPECT_FALSE(rig.ended);
    rig.clock->advance(1ms);
    rig.app->run_until_idle();
    EXPECT_TRUE(rig.ended);
  }
}

// --- Window updates

TEST(UiHost, AWindowUpdateThatCannotRunRunsNothing) {
  struct Case {
    const char* what;
    std::function<LauncherHandle(Rig&)> prepare;
    UpdateFailure want;
  };
  // Holds the foreign window for the whole case. The handle has only weak holds, so a window local
  // to the lambda would be reported as gone instead of as not the launcher.
  std::shared_ptr<HostWindow> other;
  const std::vector<Case> cases = {
      {"the app was released",
       [](Rig& r) { return LauncherHandle(std::weak_ptr<gui::App>(), r.host->window); }, UpdateFailure::AppReleased},
      {"the app is quitting",
       [](Rig& r) {
         // No idle run follows, so the handle meets an app that has been asked to quit.
         r.app->quit();
         return r.host->handle();
       },
       UpdateFailure::AppQuitting},
      {"the window is gone",
       [](Rig& r) {
         // Taken while the window still exists, as a pump's handle is; the reset then drops the
         // host's hold.
         auto h = r.host->handle();
         r.host->window.reset();
         return h;
       },
       UpdateFailure::WindowGone},
      {"the root view is another view",
       [&](Rig& r) {
         other = std::make_shared<HostWindow>();
         other->window = std::make_unique<gui::Window>(*r.app, nullptr);
         auto fn = r.app->new_entity<gui::testing::FnView>(
             [](gui::Cx<gui::testing::FnView>&) { return gui::testing::FnView{[](gui::Window&) { return gui::div(); }}; });
         other->window->set_root(fn);
         other->root = fn.cell();
         return LauncherHandle(r.app, other);
       },
       UpdateFailure::NotLauncher},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig({});
    rig.start();
    auto handle = c.prepare(rig);
    bool ran = false;
    auto r = handle.update([&](LauncherView&, gui::Window&, gui::Cx<LauncherView>&) { ran = true; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_FALSE(ran);
    // The foreign window was built on this rig's app, so it goes before the rig does.
    other.reset();
  }
  {
    SCOPED_TRACE("an update already in progress");
    Rig rig({});
    rig.start();
    bool ran = false;
    // The outer optional tells an inner update that was refused from one that was never tried.
    std::optional<std::expected<void, UpdateFailure>> inner;
    rig.with_view([&](LauncherView&, gui::Window&, gui::Cx<LauncherView>&) {
      // The view is already lent out to the enclosing update, so a second one is refused instead
      // of being run inside it.
      inner = rig.host->handle().update([&](LauncherView&, gui::Window&, gui::Cx<LauncherView>&) { ran = true; });
    });
    ASSERT_TRUE(inner);
    ASSERT_FALSE(inner->has_value());
    EXPECT_EQ(inner->error(), UpdateFailure::Borrowed);
    EXPECT_FALSE(ran);
  }
}

// --- Reload pump

TEST(UiHost, ReloadPumpAppliesTheNewestEightAfterALag) {
  Rig rig({});
  rig.start();
  // A broadcast of the test's own, so the pump the host started sees none of these reloads.
  ReloadSender sender(kReloadCapacity);
  // Subscribed before the sends but first read when the pump is spawned after them. That lets all
  // ten pile up on a receiver that can hold eight.
  auto rx = sender.subscribe();
  std::vector<std::shared_ptr<const Theme>> themes;
  for (int i = 0; i < 10; ++i) {
    Theme t = Theme::dark();
    // Widths run from 500 to 509. The first two themes are dropped, so 502 to 509 are applied.
    t.window_width = 500.0f + static_cast<float>(i);
    themes.push_back(std::make_shared<const Theme>(t));
    sender.send(HotReload{HotReload::Theme{themes.back()}});
  }
  auto pump = gui::spawn_task(rig.app->executor(), reload_pump(std::move(rx), rig.host->handle(), runtime().executor()));
  ASSERT_TRUE(rig.wait_log("reload applied", 8));
  auto lags = rig.log.find("reload pump lagged; reloads skipped");
  ASSERT_EQ(lags.size(), 1u);
  EXPECT_EQ(lags[0].field("dropped")->value, "2");
  // The wait above would also accept more than eight, so the exact count is checked here.
  EXPECT_EQ(rig.log.find("reload applied").size(), 8u);
  EXPECT_EQ(rig.view().theme, themes.back()) << "the newest is applied last";

  { auto gone = std::move(sender); }
  EXPECT_TRUE(rig.wait([&] { return pump.finished(); })) << "a closed broadcast ends the pump";
}

TEST(UiHost, TheHostsReloadPumpSeesReloadsSentAfterStartUp) {
  Rig rig({.resident = false});
  rig.start();
  auto next = std::make_shared<Theme>(Theme::dark());
  next->window_width = 640;
  std::shared_ptr<const Theme> sent = next;
  // Sent through the rig's copy of the deps' sender, which reaches the subscription made by the
  // start-up task.
  rig.reload->send(HotReload{HotReload::Theme{sent}});
  // Compares the pointers: the view must hold the very theme that was sent, not an equal one.
  ASSERT_TRUE(rig.wait([&] { return rig.view().theme == sent; }));
}

// --- Summon pump

TEST(UiHost, SummonPump) {
  struct Case {
    const char* what;
    bool active;
    bool watching;  // the file preview took the focus
    bool capture;
    bool shown_after;
    std::vector<std::string> calls;
    bool capture_after;
  };
  // A pending capture matters only when the launcher counts as shown. The press then hands the
  // hotkey text to plugin "keys", callback "record", and the window stays; a hidden launcher is
  // summoned and the capture remains pending.
  const std::vector<Case> cases = {
      {"not active: placed, recomposed once, shown and activated", false, false, false, true, {"recompose"}, false},
      {"not active with a capture pending: summoned, the capture waits", false, false, true, true, {"recompose"},
       true},
      {"active: dismissed", true, false, false, false, {}, false},
      {"the preview has the focus: counts as shown, dismissed", false, true, false, false, {}, false},
      {"active with a capture: the hotkey text goes to the plugin, the view re-queries and stays", true, false, true,
       true, {"activate keys record cmd+space"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting hidden also means not yet placed, so a visible window and an origin seen later come
    // from the press or from the steps below.
    Rig rig({.autostart = true});
    rig.start();
    ASSERT_FALSE(rig.window().visible());
    if (c.active) {
      rig.window().show();
      rig.set_active(true);
    }
    rig.with_view([&](LauncherView& v, gui::Window&, gui::Cx<LauncherView>&) {
      if (c.watching) v.preview_state = views::PreviewState::Watching;
      if (c.capture) v.pending_capture = std::pair<std::string, std::string>{"keys", "record"};
    });
    // Shown without an activation event, since in this case the preview holds the focus. The
    // launcher's own window is visible but not active.
    if (c.watching) rig.window().show();
    // Start-up has already written to the journal; only entries after this point belong to the
    // press.
    auto before = rig.calls().size();
    auto generation = rig.view().generation;

    rig.summon->try_send(SummonRequest{});
    ASSERT_TRUE(rig.wait_log("summon hotkey fired"));
    auto fired = rig.log.find("summon hotkey fired");
    // The logged value covers both ways of counting as shown, the launcher being active or its
    // preview having the focus.
    EXPECT_EQ(fired[0].field("active")->value, c.active || c.watching ? "true" : "false");
    auto all = rig.calls();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.calls);
    EXPECT_EQ(rig.window().visible(), c.shown_after);
    EXPECT_EQ(rig.view().pending_capture.has_value(), c.capture_after);
    if (!c.active && !c.watching) EXPECT_TRUE(rig.view().origin.has_value()) << "placed";
    if (c.active && c.capture) EXPECT_GT(rig.view().generation, generation) << "re-queried";
  }
}

// On X11 the toolkit reports the focus leaving an unmapped window only a
// while later. A press in between waits for that report, so the late
// deactivation cannot land on (and dismiss) the window the press brings back;
// a toolkit that never reports is given up on after two seconds. Either way the
// window comes back and the view hears that it is active again.
TEST(UiHost, ASummonSoonAfterADismissBringsTheWindowBackActive) {
  struct Case {
    const char* what;
    bool deactivation_arrives;
  };
  const Case cases[] = {
      {"the late deactivation arrives while the press waits", true},
      {"it never arrives: the press goes on after the bound", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig({.autostart = true});
    rig.start();
    rig.window().show();
    rig.set_active(true);
    rig.summon->try_send(SummonRequest{});
    ASSERT_TRUE(rig.wait([&] { return !rig.window().visible(); }));
    // Recreates the gap between hiding and the focus report: the toolkit calls the window active
    // while the view already knows it is not. The two checks below make sure the case really
    // starts in that state.
    rig.set_active(true);  // the deactivation has not arrived yet
    ASSERT_TRUE(rig.window().is_active());
    ASSERT_FALSE(rig.view().window_active);

    rig.summon->try_send(SummonRequest{});
    ASSERT_TRUE(rig.wait_log("summon waits for the toolkit to hear the focus go"));
    EXPECT_FALSE(rig.window().visible()) << "nothing is shown while the toolkit may still deactivate";
    if (c.deactivation_arrives) {
      rig.set_active(false);
      EXPECT_FALSE(rig.window().visible()) << "the deactivation of a hidden window dismisses nothing";
    }
    // The toolkit's clock moves on until the press has been acted on.
    ASSERT_TRUE(rig.wait([&] {
      // Each poll moves the manual clock on by 500 ms, so the two-second bound is passed after
      // four polls without real waiting.
      rig.clock->advance(std::chrono::milliseconds(500));
      // The dismissing press has already logged one entry; the second belongs to the press under
      // test.
      return rig.log.find("summon hotkey fired").size() >= 2;
    }));
    EXPECT_EQ(rig.log.find("summon hotkey fired")[1].field("active")->value, "false");
    EXPECT_TRUE(rig.window().visible());
    // Without a deactivation the toolkit still thinks the window active and has no change to
    // report. That row sends no event, and the view must learn of its return all the same.
    if (c.deactivation_arrives) rig.set_active(true);  // the server's focus-in, now heard
    EXPECT_TRUE(rig.wait([&] { return rig.view().window_active && rig.view().active; })) << "the view knows it is up";

    // Now a real focus loss dismisses it, as any shown launcher.
    rig.set_active(false);
    EXPECT_TRUE(rig.wait([&] { return !rig.window().visible(); }));
  }
}

TEST(UiHost, SummonWithTheWindowGoneWarnsAndGoesOn) {
  Rig rig({});
  rig.start();
  // Drops the only lasting hold on the window. The summon pump has a weak one and keeps running.
  rig.host->window.reset();
  rig.summon->try_send(SummonRequest{});
  // The second press shows that the pump reads on after a failed update.
  rig.summon->try_send(SummonRequest{});
  ASSERT_TRUE(rig.wait_log("summon window update failed", 2));
  auto w = rig.log.find("summon window update failed");
  EXPECT_EQ(w[0].field("error")->value, "the window no longer exists");
}

// --- Menu pump

TEST(UiHost, MenuPump) {
  using Kind = menubar::MenuAction::Kind;
  struct Case {
    const char* what;
    bool updates;
    bool window_gone;
    menubar::MenuAction action;
    std::vector<std::string> calls;
    bool shown, placed, quit;
  };
  const std::vector<Case> cases = {
      {"settings: placed, shown, the settings query", true, false, {Kind::Settings}, {}, true, true, false},
      {"updates with an update host: placed, then a check", true, false, {Kind::Updates}, {"choose check"}, false,
       true, false},
      {"updates without an update host: placed only", false, false, {Kind::Updates}, {}, false, true, false},
      {"quit", true, false, {Kind::Quit}, {"on_quit"}, false, false, true},
      {"quit with the window gone: nothing", true, true, {Kind::Quit}, {}, false, false, false},
      {"a plugin command: run, nothing shown, no query", true, false, {Kind::Command, "clock", "sync"},
       {"command clock sync"}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Hidden and unplaced at the start, so shown and placed in each row are the effect of the menu
    // action.
    Rig rig({.autostart = true, .updates = c.updates});
    rig.start();
    if (c.window_gone) rig.host->window.reset();
    // The view cannot be read once the window is gone; the 0 is not used in that case.
    auto generation = c.window_gone ? 0 : rig.view().generation;
    auto before = rig.calls().size();
    // Sent through the queue that the rig's install_menu edge gave to the host, so it passes
    // through the pump the host started.
    rig.menu->try_send(c.action);
    // The last menu action's effect, or a follow-up summon as a marker that
    // the menu pump went on past it (both queues are read on the UI thread).
    ASSERT_TRUE(rig.wait([&] {
      auto all = rig.calls();
      return all.size() >= before + c.calls.size() &&
             (c.calls.empty() || all.back() == c.calls.back());
    }));
    // A row without journal calls has nothing to wait for. The marker is queued behind the action
    // in the same queue, so once it has run the action has been dealt with. A plugin command needs
    // no window, so this works with the window gone as well.
    if (c.calls.empty()) {
      rig.menu->try_send(menubar::MenuAction{Kind::Command, "marker", "done"});
      ASSERT_TRUE(rig.wait([&] { return rig.called("command marker done"); }));
    }
    auto all = rig.calls();
    std::vector<std::string> got(all.begin() + static_cast<long>(before), all.end());
    // Takes the marker's own entry off again.
    if (c.calls.empty()) got.pop_back();
    EXPECT_EQ(got, c.calls);
    EXPECT_EQ(rig.ended, c.quit);
    EXPECT_EQ(rig.app->quitting(), c.quit);
    // The remaining checks read the window and the view.
    if (c.window_gone) continue;
    EXPECT_EQ(rig.window().visible(), c.shown);
    EXPECT_EQ(rig.view().origin.has_value(), c.placed);
    if (c.action.kind == Kind::Settings) {
      // The query ends in a space.
      EXPECT_EQ(rig.view().input.read().text(), "settings ");
      EXPECT_GT(rig.view().generation, generation);
    }
    if (c.action.kind == Kind::Command) EXPECT_EQ(rig.view().generation, generation) << "no re-query";
  }
}

// --- Quit-for-update pump

TEST(UiHost, QuitForUpdatePump) {
  struct Case {
    const char* what;
    int sends;  // into a broadcast of capacity 1
    bool close;
    bool quit;
  };
  const std::vector<Case> cases = {
      {"a message quits", 1, false, true},
      {"closed without a message: ends, the app runs on", 0, true, false},
      {"lagged: ends, the app runs on", 3, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig({});
    rig.start();
    // Capacity 1 makes a lag easy to cause: of three unread sends only the last is kept, and the
    // receiver finds that it missed two.
    std::optional<async::BroadcastSender<QuitForUpdate>> tx(std::in_place, 1);
    auto rx = tx->subscribe();
    for (int i = 0; i < c.sends; ++i) tx->send(QuitForUpdate{});
    // Dropping the only sender closes the broadcast, which the pump must not take for a message.
    if (c.close) tx.reset();
    auto pump = gui::spawn_task(rig.app->executor(),
                                quit_for_update_pump(std::move(rx), rig.host->handle(), runtime().executor()));
    // The pump ends in every row; the rows differ only in whether the app quits.
    ASSERT_TRUE(rig.wait([&] { return pump.finished(); }));
    EXPECT_EQ(rig.ended, c.quit);
    EXPECT_EQ(rig.log.contains("quitting so the updater can install"), c.quit);
  }
  {
    SCOPED_TRACE("started by the host when the deps carry the broadcast");
    Rig rig({.quit_for_update = true});
    rig.start();
    // The three resident pumps and the one for the quit broadcast.
    ASSERT_EQ(rig.host->pumps.size(), 4u);
    // The view holds its own copy of the deps' sender.
    rig.with_view([](LauncherView& v, gui::Window&, gui::Cx<LauncherView>&) { v.deps.quit_for_update->send({}); });
    EXPECT_TRUE(rig.wait([&] { return rig.ended; }));
  }
}

}  // namespace
}  // namespace tarvell::ui
