/*
 * Exercises start-up and shutdown on two levels: run() is called in-process with a fake UI host,
 * and the built program is spawned as a child with a hand-made environment. The in-process tests
 * point the paths into a temporary tree and learn what run() handed over from a Seen record that
 * the fake host fills in. That host then shuts down the agent host and calls on_quit before it
 * returns, so run() can go on to its own shutdown. The child tests judge exit status, output and
 * files on disk. The bounded wait is also driven directly, with tasks that end, throw or never
 * finish.
 */
#include "src/startup.h"

#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <future>
#include <thread>

#include "agents/testing/fake_tool.h"
#include "async/channel.h"
#include "async/current_runtime.h"
#include "base/process.h"
#include "indexing/testing/env_guard.h"
#include "src/data_dir.h"
#include "src/test_support.h"

namespace tarvell::shell {
namespace {

namespace fs = std::filesystem;
using testing::count;
using testing::eventually;
using testing::field;
using testing::slurp;
using testing::TempTree;

TEST(AutostartFlag, OnlyAnExactArgumentAfterTheProgramNameCounts) {
  struct Row {
    std::vector<std::string> args;
    bool autostart;
  };
  // The rows pin down position and spelling: index 0 is skipped even when it equals the flag, a
  // repeated flag still counts as one, and the empty list must give false without reading a first
  // element.
  const Row rows[] = {
      {{"tarvell"}, false},
      {{"tarvell", "--autostart"}, true},
      {{"tarvell", "-v", "x", "--autostart"}, true},
      {{"tarvell", "--autostart", "--autostart"}, true},
      {{"--autostart"}, false},  // the program name itself
      {{"--autostart", "x"}, false},
      {{"tarvell", "--Autostart"}, false},
      {{"tarvell", "--autostart=1"}, false},
      {{"tarvell", " --autostart"}, false},
      {{"tarvell", "-autostart"}, false},
      {{}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    EXPECT_EQ(has_autostart_flag(row.args), row.autostart);
  }
}

// What the UI host was handed, read inside the fake host.
struct Seen {
  // Stays empty until the fake host runs, so an empty list after run() also proves that the UI was
  // not reached.
  std::vector<std::string> sources;
  bool agent_host = false, update_host = false, on_wake = false, on_quit = false, recompose = false;
  bool save_origin = false, quit_for_update = false, autostart = false, theme = false, runtime_current = false;
  std::string hotkey;
  std::optional<std::pair<double, double>> saved_origin;
  // Starts as a value no test expects from a live run; AnotherInstance here therefore proves that
  // the fake host ran while the lock was held.
  InstanceLock::Outcome lock_from_outside = InstanceLock::Outcome::Unlocked;
};

class StartupTest : public ::testing::Test {
 protected:
  fs::path data() const { return tree_->path("data"); }

  // Builds options whose paths lie in the current tree. The returned callback keeps a reference to
  // `seen`, so that record must outlive run(); `also` is copied in and runs while the instance is
  // still fully up.
  StartOptions options(Seen& seen, std::function<void(ui::AppDeps&)> also = {}) {
    const TempTree& t = *tree_;
    StartOptions o;
    o.args = {"tarvell"};
    o.env = Env{data().string(), std::nullopt, t.dir("home").string(), std::nullopt};
    o.executable = t.path("bin/tarvell");
    // Closes the ways to find an agent tool: the search path names a folder that is not created
    // here, and the home and fixed folders are emptied. A tool installed on the test machine then
    // cannot add an agent host.
    o.agent_search.path = t.path("no-tool").string();
    o.agent_search.home.reset();
    o.agent_search.fixed_dirs = {};
    o.login = login_item::Context{t.path("bin/tarvell"),
                                  Env{std::nullopt, t.path("xdg").string(), std::nullopt, std::nullopt}};
    o.default_app_roots = std::vector<fs::path>{t.dir("Applications")};
    // A test may call this more than once on one tree, and a plain recursive copy fails on files
    // that already exist. XmlApp is copied last, so its presence means both bundles are in place.
    if (!fs::exists(t.path("Applications/XmlApp.app"))) {
      for (const char* app : {"BinApp.app", "XmlApp.app"})
        fs::copy(fs::path(TARVELL_INDEXING_TESTDATA) / "bundles" / app, t.path("Applications") / app,
                 fs::copy_options::recursive);
      // These two files are what the file index finds; together with the two bundles above they
      // give the counts of 2 that the source list test expects.
      t.file("home/Documents/plan.txt", "the plan");
      t.file("home/Desktop/list.md", "- one");
    }
    o.index_wait = std::chrono::seconds(120);  // both tasks end long before; nothing here waits on time
    o.run_ui = [data = data(), &seen, also](ui::AppDeps deps) {
      // The ids are copied into strings because the deps belong to this call and the record is
      // read after it.
      for (const auto& s : deps.orchestrator->sources()) seen.sources.emplace_back(s->id());
      seen.agent_host = deps.agent_host != nullptr;
      seen.update_host = deps.update_host != nullptr;
      seen.on_wake = bool(deps.on_wake);
      seen.on_quit = bool(deps.on_quit);
      seen.recompose = bool(deps.recompose_theme);
      seen.save_origin = bool(deps.save_origin);
      seen.quit_for_update = deps.quit_for_update.has_value();
      seen.autostart = deps.autostart;
      seen.theme = deps.theme != nullptr;
      seen.hotkey = deps.hotkey;
      seen.saved_origin = deps.saved_origin;
      seen.runtime_current = async::current_runtime().has_value();
      // Tries the lock from beside the running instance; the temporary is gone at the end of the
      // statement, and only its outcome is kept.
      seen.lock_from_outside = InstanceLock::take(data).outcome();
      if (also) also(deps);
      // As the UI host does at quit.
      if (deps.agent_host) {
        // Needs a current runtime on this thread whenever there is an agent host, as the optional
        // is dereferenced directly.
        auto ex = *async::current_runtime();
        std::promise<void> done;
        // The completion handler ignores the exception and sets the promise either way, so a
        // failing shutdown still ends the wait. Capturing `done` by reference works because this
        // frame blocks until the handler has set it.
        asio::co_spawn(ex, deps.agent_host->shutdown(), [&](std::exception_ptr) { done.set_value(); });
        done.get_future().wait();
      }
      // Comes after the agent host has finished, the same order for every test that uses this
      // host.
      deps.on_quit();
    };
    return o;
  }

  void write_config(std::string_view text) { tree_->file("data/config.toml", text); }

  // Held by pointer so that a test can swap in a fresh tree between rows. Options made earlier
  // keep paths into the old tree, so options() has to be called again after a swap.
  std::unique_ptr<TempTree> tree_ = std::make_unique<TempTree>();
};

TEST_F(StartupTest, SourceListAndDepsWithAndWithoutUpdateAndAgentHosts) {
  // Order matters here: the ids are compared as a whole vector, and the optional sources follow
  // these seven, "updates" before "agent" when both are present.
  const std::vector<std::string> base = {"apps",     "files",           "plugins", "commands",
                                         "targets",  "plugin-launcher", "recents"};
  struct Row {
    const char* name;
    bool bundle;
    bool tool;
    std::vector<std::string> tail;
  };
  const Row rows[] = {
      {"neither", false, false, {}},
      {"update host", true, false, {"updates"}},
      {"agent host", false, true, {"agent"}},
      {"both", true, true, {"updates", "agent"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tree_ = std::make_unique<TempTree>();  // a fresh data directory per row
    Seen seen;
    auto o = options(seen);
    o.args = {"tarvell", "--autostart"};
    if (row.bundle) {
      // The framework folder and the bundle-shaped executable path are what switch the update host
      // on. No program file is created at that path; its place in the tree is enough.
      tree_->dir("Tarvell.app/Contents/Frameworks/Sparkle.framework");
      o.executable = tree_->path("Tarvell.app/Contents/MacOS/tarvell");
    }
    // Declared outside the branch so that the fake tool lives until run() has returned.
    std::optional<agents::testing::FakeTool> tool;
    if (row.tool) {
      tool.emplace(tree_->path("tool-bin"));
      o.agent_search.path = tool->dir().string();
    }
    log::Capture cap;
    auto result = run(std::move(o));
    // The message is evaluated only when the assertion fails, which matters because error() may
    // not be called on a result that holds a value.
    ASSERT_TRUE(result.has_value()) << result.error();

    auto want = base;
    want.insert(want.end(), row.tail.begin(), row.tail.end());
    EXPECT_EQ(seen.sources, want);
    EXPECT_EQ(seen.update_host, row.bundle);
    EXPECT_EQ(seen.agent_host, row.tool);
    EXPECT_TRUE(seen.on_wake && seen.on_quit && seen.recompose && seen.save_origin && seen.theme);
    // Holds for the rows with an update host as well, so the presence of one does not by itself
    // fill in this callback.
    EXPECT_FALSE(seen.quit_for_update);
    EXPECT_TRUE(seen.autostart);
    EXPECT_TRUE(seen.runtime_current);
    EXPECT_EQ(seen.hotkey, "ctrl+space");  // the default: the template changes nothing
    // Both index tasks ran to their end before shutdown went on.
    auto apps = cap.find("application index: built");
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(field(apps[0], "upserted"), "2");
    auto files = cap.find("file index: built");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(field(files[0], "count"), "2");
    EXPECT_EQ(count(cap, "index task still running at quit; not waiting"), 0u);
  }
}

TEST_F(StartupTest, ABrokenConfigStartsWithTheDefaultsAndOneWarning) {
  // The third header lacks its closing bracket. The valid hotkey line before it must not survive:
  // a half-applied file would give "ctrl+k", while the test expects the default "ctrl+space".
  write_config("[hotkey]\nsummon = \"ctrl+k\"\n[home\ncount = 3\n");
  // Window state is a file of its own, so the saved origin must still arrive although the config
  // is rejected.
  tree_->file("data/window-state.toml", "x = 120.0\ny = 640.5\n");
  Seen seen;
  log::Capture cap;
  auto result = run(options(seen));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(seen.hotkey, "ctrl+space");
  EXPECT_FALSE(seen.autostart);
  EXPECT_EQ(seen.saved_origin, (std::pair<double, double>{120.0, 640.5}));
  std::vector<log::Event> warnings;
  // Picks warnings by level and ending, so other log lines do not disturb the count, while a
  // second fallback warning would.
  for (const auto& e : cap.events())
    if (e.level == log::Level::Warn && e.message.ends_with("; using defaults")) warnings.push_back(e);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.starts_with("config.toml parse failed: ")) << warnings[0].message;
  // The file is the user's and stays as it was.
  EXPECT_EQ(slurp(data() / "config.toml"), "[hotkey]\nsummon = \"ctrl+k\"\n[home\ncount = 3\n");
}

TEST_F(StartupTest, TheLockIsHeldWhileRunningAndReleasedLastSoTheNextStartTakesIt) {
  write_config("[hotkey]\nsummon = \"\"\n");
  // Filled in by the nested start and checked after the outer run() has returned.
  struct Second {
    bool ok = false;
    bool ran_ui = false;
    std::size_t instance_lines = 0;
  } second;
  std::vector<std::pair<fs::path, struct timespec>> before;
  // Keeps the full timespec, because a rewrite within the same second would not show in whole
  // seconds.
  auto mtime = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim;
  };
  Seen seen;
  log::Capture cap;
  // The nested run() happens inside the first one's UI callback, the one stretch in which the
  // first is certain to hold the lock.
  auto first = run(options(seen, [&](ui::AppDeps&) {
    // The built-in files must already be on disk when the UI starts, so their times are taken
    // before the second start can touch them.
    for (const char* f : {"config.toml", "theme.toml", "theme.lua", "keys.toml", "keys-default.toml"})
      before.emplace_back(data() / f, mtime(data() / f));
    for (const auto& e : fs::recursive_directory_iterator(data() / "plugins/bundled"))
      before.emplace_back(e.path(), mtime(e.path()));
    // A second start on the same data directory while this one runs.
    Seen inner;
    auto o = options(inner);
    // Replaces the recording host, so reaching the UI at all shows up in `ran_ui`.
    o.run_ui = [&](ui::AppDeps) { second.ran_ui = true; };
    log::Capture inner_cap;
    // Losing the lock counts as success, so this flag alone says little; the log line and the
    // untouched `ran_ui` tell the two kinds of success apart.
    second.ok = run(std::move(o)).has_value();
    second.instance_lines = count(inner_cap, "another tarvell instance is running for this data dir; exiting");
  }));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(seen.lock_from_outside, InstanceLock::Outcome::AnotherInstance);
  EXPECT_EQ(seen.hotkey, "");
  EXPECT_TRUE(second.ok);
  EXPECT_FALSE(second.ran_ui);
  EXPECT_EQ(second.instance_lines, 1u);
  // The second start rewrote none of the built-in files or templates.
  for (const auto& [path, when] : before) {
    SCOPED_TRACE(path.string());
    const auto now = mtime(path);
    EXPECT_TRUE(now.tv_sec == when.tv_sec && now.tv_nsec == when.tv_nsec);
  }

  // Right after the first has ended, a new start takes the lock.
  Seen again;
  // Success is also what a refused start returns, so the lock outcome recorded by the fake host is
  // what proves that this one got through to the UI.
  auto next = run(options(again));
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(again.lock_from_outside, InstanceLock::Outcome::AnotherInstance);
  // Taken after run() has returned, so Held shows that the second full run let go of the lock too.
  EXPECT_EQ(InstanceLock::take(data()).outcome(), InstanceLock::Outcome::Held);
}

TEST_F(StartupTest, WithoutAHomeDirectoryStartUpFails) {
  Seen seen;
  auto o = options(seen);
  // Drops the data directory and the home directory together, leaving nothing from which a data
  // path could be derived.
  o.env = Env{};
  auto result = run(std::move(o));
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  EXPECT_TRUE(seen.sources.empty());
}

// ---- the bounded wait for the index tasks

asio::awaitable<void> ends() { co_return; }
// The co_return after the throw is never reached but makes this a coroutine. Without it the
// exception would leave the plain call in the test body instead of ending the spawned task.
asio::awaitable<void> fails() {
  throw std::runtime_error("disk gone");
  co_return;
}
// The shared pointer is a by-value parameter, so the suspended coroutine keeps the receiver alive
// on its own.
asio::awaitable<void> stuck(std::shared_ptr<async::Receiver<int>> never) { (void)co_await never->recv(); }

TEST(AwaitIndexTasks, EndedPassesSilentlyFailedIsAnErrorAndEachStuckOneIsNamed) {
  async::Runtime rt(2);
  // `tx` is never used to send but stays in scope, so the channel remains open and recv() has
  // nothing to return.
  auto [tx, rx] = async::unbounded_channel<int>();
  auto never = std::make_shared<async::Receiver<int>>(std::move(rx));
  std::vector<IndexTask> tasks;
  // A stuck task stands first and last. With one shared limit the first would use up the 30 ms;
  // with a limit for each, both get their own wait, about 60 ms in all.
  tasks.push_back({"application index", async::spawn_joinable(rt, stuck(never))});
  tasks.push_back({"done early", async::spawn_joinable(rt, ends())});
  tasks.push_back({"broken", async::spawn_joinable(rt, fails())});
  tasks.push_back({"file index", async::spawn_joinable(rt, stuck(never))});
  log::Capture cap;
  await_index_tasks(rt, std::move(tasks), std::chrono::milliseconds(30));

  auto failed = cap.find("index task failed at shutdown");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  EXPECT_EQ(field(failed[0], "task"), "broken");
  EXPECT_EQ(field(failed[0], "error"), "disk gone");
  auto running = cap.find("index task still running at quit; not waiting");
  ASSERT_EQ(running.size(), 2u);  // the first one's wait did not use up the second's
  EXPECT_EQ(running[0].level, log::Level::Warn);
  // Warnings appear in list order because the tasks are awaited one after another.
  EXPECT_EQ(field(running[0], "task"), "application index");
  EXPECT_EQ(field(running[1], "task"), "file index");
  // One error and two warnings make three, which proves that "done early" logged nothing.
  EXPECT_EQ(cap.events().size(), 3u);
  rt.shutdown();  // the stuck tasks are dropped with the runtime, never cancelled before
}

// ---- the real executable

struct Ran {
  process::ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the built tarvell with exactly `env`; `while_running` may signal it.
Ran run_executable(std::vector<std::string> env, const std::function<void(process::Child&, const std::string&)>& while_running = {}) {
  process::SpawnOptions so;
  so.program = TARVELL_EXECUTABLE;
  // Replaces the environment rather than adding to it, so a display variable of the test machine
  // does not leak into the child.
  so.env = std::move(env);
  so.capture_stdout = true;
  so.capture_stderr = true;
  auto child = process::spawn(so);
  // A non-fatal check followed by an early return, because fatal assertions need a function that
  // returns void.
  EXPECT_TRUE(child.has_value());
  Ran ran;
  if (!child) return ran;
  std::mutex mu;
  // Reads until end of file (0) or an error (negative). The lock is taken after the read, so a
  // blocked read on one pipe does not hold up the other.
  auto drain = [&mu](int fd, std::string* into) {
    char buf[4096];
    for (;;) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard l(mu);
      into->append(buf, static_cast<std::size_t>(n));
    }
  };
  // Both pipes are drained at once; read one after the other, a child that filled the second pipe
  // would block and never exit.
  std::thread out(drain, child->stdout_fd().get(), &ran.out);
  std::thread err(drain, child->stderr_fd().get(), &ran.err);
  // The inner lambda is called on the spot: it copies the output so far under the lock and
  // releases it before `while_running` starts. The callback gets a snapshot that does not grow.
  if (while_running) while_running(*child, [&] {
      std::lock_guard l(mu);
      return ran.out;
    }());
  ran.status = child->wait();
  // The threads write into `ran`, so both must have ended before it is returned.
  out.join();
  err.join();
  return ran;
}

TEST(Executable, WithoutADisplayItPrintsOneLineAndFailsBeforeTouchingTheDataDirectory) {
  TempTree tree;
  auto ran = run_executable({"HOME=" + tree.root().string(), "TARVELL_HOME=" + tree.path("data").string(),
                             "PATH=/usr/bin:/bin"});
  EXPECT_FALSE(ran.status.success());
  EXPECT_TRUE(ran.status.code.has_value());
  ASSERT_TRUE(ran.err.ends_with("\n"));
  // Together with the ending newline above, a count of one means a single complete line.
  EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
  EXPECT_NE(ran.err.find("X display"), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("xvfb-run -a ./scripts/run.sh"), std::string::npos) << ran.err;
  // TARVELL_HOME names this folder, so its absence shows that the display check comes before any
  // data directory work.
  EXPECT_FALSE(fs::exists(tree.path("data")));
}

// Runs the built tarvell on a data directory of its own, without a summon
// hotkey, offscreen, until the data directory is settled, then ends it with
// SIGTERM; `env` comes on top of the fixed variables.
Ran run_settled_then_terminated(TempTree& tree, std::vector<std::string> env) {
  // No file folders and one empty application folder leave the index tasks next to nothing to do,
  // so the child settles quickly and stays off the real home.
  tree.file("data/config.toml", "[hotkey]\nsummon = \"\"\n[index]\npaths = []\napp_paths = [\"" +
                                    tree.dir("Applications").string() + "\"]\n");
  std::vector<std::string> all = {"HOME=" + tree.root().string(), "TARVELL_HOME=" + tree.path("data").string(),
                                  "PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen",
                                  "XDG_CONFIG_HOME=" + tree.path("xdg").string(),
                                  "XDG_RUNTIME_DIR=" + tree.dir("run").string()};
  all.insert(all.end(), env.begin(), env.end());
  return run_executable(std::move(all), [&](process::Child& child, const std::string&) {
    // Up to the UI: the lock is taken, so the data directory is settled.
    ASSERT_TRUE(
        eventually([&] { return fs::exists(tree.path("data/keys-default.toml")); }, std::chrono::seconds(120)));
    child.kill(SIGTERM);
  });
}

TEST(Executable, SigtermEndsItWithSuccessAndFreesTheLockAndABadLogFilterIsSilent) {
  TempTree tree;
  // The filter is malformed on purpose; its odd word is searched for below to show that neither
  // stream mentions it.
  auto ran = run_settled_then_terminated(tree, {"TARVELL_LOG=tarvell=[[nonsense", "NO_COLOR=1"});
  EXPECT_TRUE(ran.status.success()) << ran.out << ran.err;
  EXPECT_EQ(InstanceLock::take(tree.path("data")).outcome(), InstanceLock::Outcome::Held);
  // The default filter: info of our own targets, nothing about the bad filter.
  EXPECT_NE(ran.out.find("tarvell home directory"), std::string::npos) << ran.out;
  // Has to be changed together with the version the program logs.
  EXPECT_NE(ran.out.find("version=0.8.0"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("nonsense"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.err.find("nonsense"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.out.find("DEBUG"), std::string::npos) << ran.out;
}

// A start writes its log beside standard output, in the XDG state folder,
// for the user alone and without colour (nor is a pipe coloured).
TEST(Executable, AStartWritesItsLogFileForTheUserAlone) {
  TempTree tree;
  const fs::path log = tree.path("state/tarvell/tarvell.log");
  auto ran = run_settled_then_terminated(tree, {"XDG_STATE_HOME=" + tree.path("state").string()});
  EXPECT_TRUE(ran.status.success()) << ran.out << ran.err;
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0) << ran.out;
  // The mask strips the file type bits, so a regular file of mode 0100600 compares as 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string written = slurp(log);
  EXPECT_NE(written.find("tarvell starting"), std::string::npos) << written;
  EXPECT_NE(written.find("tarvell home directory"), std::string::npos) << written;
  EXPECT_NE(written.find("quit signal received"), std::string::npos) << written;
  // The escape byte starts terminal colour sequences, so its absence means plain text.
  EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
  EXPECT_EQ(ran.out.find('\x1b'), std::string::npos) << ran.out;
}

// A fresh start on the machine's own application folders (here empty XDG
// ones): nothing it logs names a folder of the other system.
TEST_F(StartupTest, AFreshStartNamesNoFolderThatCannotExistHere) {
  indexing::testing::EnvGuard env;
  // Set before run(), because without explicit roots the scanner falls back to its defaults, which
  // these variables steer to two empty folders.
  env.set("XDG_DATA_HOME", tree_->dir("xdg-data").string());
  env.set("XDG_DATA_DIRS", tree_->dir("xdg-dirs").string());
  Seen seen;
  auto o = options(seen);
  o.default_app_roots.reset();
  log::Capture cap;
  auto result = run(std::move(o));
  ASSERT_TRUE(result.has_value()) << result.error();
  for (const auto& e : cap.events()) {
    // Message and field values are joined into one text, so a path logged as a field is caught
    // like one in the message.
    std::string said = e.message;
    for (const auto& f : e.fields) said += " " + f.value;
    for (std::string_view foreign : {"/Applications", "/System/", "Library/", "macOS", "SMAppService", ".app bundle"})
      EXPECT_EQ(said.find(foreign), std::string::npos) << said;
  }
  // The search is case-sensitive: "/usr/share/applications" in the written template passes,
  // "/Applications" would not.
  EXPECT_EQ(slurp(data() / "config.toml").find("/Applications"), std::string::npos);
}

}  // namespace
}  // namespace tarvell::shell
