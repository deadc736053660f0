/*
 * Drives real plugin workers from outside: the fixture writes a plugin folder, starts a worker
 * over it, posts requests to its mailbox and reads the batches and alerts that come back. A query
 * ends either with a batch or with its reply channel closed and empty, while failures show up as
 * alerts or log lines. A request queued behind another is answered after it, so many tests use a
 * query's answer, not a sleep, as proof that earlier activations or commands have run. Lua plugins
 * report their own state through label text, since the tests cannot look into the machine.
 */
#include "plugins/worker.h"

#include "async/channel.h"
#include "base/log.h"
#include "base/log_limit.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <fstream>
#include <random>
#include <thread>

namespace tarvell::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A ceiling for waits that end as soon as their event arrives, so its size costs time only when
// something fails to happen.
constexpr auto kWait = 30s;  // generous: the machine is shared and tests run under ASan

// Plugin folders in a temporary directory, workers over them, and an alert
// receiver that records everything.
class WorkerTest : public ::testing::Test {
 protected:
  // The random 64-bit suffix keeps test processes that run at the same time out of each other's
  // plugin folders.
  void SetUp() override {
    std::mt19937_64 rng(std::random_device{}());
    root_ = fs::temp_directory_path() / ("tarvell-worker-" + std::to_string(rng()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    // Handles go first, so the threads have been told to stop before their folders disappear. A
    // handle's destructor detaches its thread and does not join it.
    workers_.clear();
    fs::remove_all(root_);
  }

  fs::path plugin(const std::string& name, std::string_view main_lua, std::string_view extra_manifest = "") {
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    // The default trigger is left out as soon as the extra text contains the word "trigger",
    // because TOML does not allow the same key twice in one table.
    std::ofstream(dir / "manifest.toml") << "name = \"" << name << "\"\nversion = \"1\"\n"
                                         << (extra_manifest.find("trigger") == std::string_view::npos
                                                 ? "trigger = { type = \"always\" }\n"
                                                 : "")
                                         << extra_manifest << "\n";
    // Binary mode keeps the bytes as given; one test writes precompiled Lua here, not text.
    std::ofstream(dir / "main.lua", std::ios::binary) << main_lua;
    return dir;
  }

  // Returns once the thread is started, not once main.lua has loaded. A script that fails to load
  // therefore still yields a worker here, and its failure arrives later as an alert.
  PluginWorker& spawn(const std::string& name, std::string_view main_lua, std::string_view extra_manifest = "") {
    auto manifest = PluginManifest::load(plugin(name, main_lua, extra_manifest));
    EXPECT_TRUE(manifest) << manifest.error().message();
    auto w = PluginWorker::spawn(std::move(*manifest), HostEnv{}, alerts_);
    EXPECT_TRUE(w);
    // Each worker sits in its own allocation, so a reference returned earlier stays valid when a
    // later spawn makes the vector grow.
    workers_.push_back(std::make_unique<PluginWorker>(std::move(*w)));
    return *workers_.back();
  }

  // Sends a query and waits for its batch; nothing when the worker sent none.
  std::optional<domain::ResultBatch> ask(PluginWorker& w, std::string text, std::chrono::milliseconds timeout = 2000ms) {
    // The sender is moved into the request, so the channel closes when the worker side lets go of
    // it. An empty result with timed_out false thus means "no batch", and timed_out true means the
    // worker hangs. `timeout` travels inside the query; the test itself waits up to kWait.
    auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(4);
    auto sent = w.mailbox().try_send(
        Request{request::Query{domain::SearchQuery::create(text), timeout, std::move(tx)}}, alerts_);
    EXPECT_TRUE(sent);
    bool timed_out = false;
    auto batch = rx.recv_blocking_for(std::chrono::duration_cast<std::chrono::milliseconds>(kWait), &timed_out);
    EXPECT_FALSE(timed_out) << "no answer and no end from " << w.name();
    return batch;
  }

  // The label text of the first row of a batch.
  static std::string first_label(const domain::ResultBatch& b) {
    // Odd batches give a marker text instead of a crash, so a failed comparison prints what was
    // found.
    if (b.results.empty()) return "<no rows>";
    const auto& row = std::get<domain::PluginRow>(b.results[0].item);
    if (auto* l = std::get_if<domain::widget::Label>(&row.widget.kind)) return l->text;
    return "<not a label>";
  }

  void drain_alerts() {
    // Moves what has arrived so far into seen_ and never blocks; items that are not plugin alerts
    // are skipped.
    while (auto item = alert_rx_.try_recv()) {
      if (auto* a = std::get_if<domain::PluginAlert>(&*item)) seen_.push_back(*a);
    }
  }
  // Waits until an alert of `source` satisfies `pred`.
  bool wait_alert(const std::string& source, const std::function<bool(const domain::AlertKind&)>& pred) {
    auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      drain_alerts();
      // seen_ is kept for the whole test and searched from its start. An alert that came before
      // this call matches at once, so waiting twice for the same text does not prove that it was
      // sent twice.
      for (const auto& a : seen_) {
        if (a.source == source && pred(a.kind)) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool wait_error(const std::string& source, const std::string& needle) {
    return wait_alert(source, [&](const domain::AlertKind& k) {
      auto* e = std::get_if<domain::alert::Error>(&k);
      return e && e->message.find(needle) != std::string::npos;
    });
  }
  // Looks only at what has arrived by now. To show that an error is absent, or was sent just once,
  // first wait for something that follows it, such as a later answer or the worker's exit.
  std::vector<std::string> errors_of(const std::string& source) {
    drain_alerts();
    std::vector<std::string> out;
    for (const auto& a : seen_) {
      if (auto* e = std::get_if<domain::alert::Error>(&a.kind); e && a.source == source) out.push_back(e->message);
    }
    return out;
  }

  fs::path root_;
  domain::AlertSender alerts_{domain::kAlertCapacity * 64};
  // Subscribes through alerts_, so it must stay declared after it. Subscribing before a worker
  // starts means that even an alert sent while main.lua loads is received.
  domain::AlertReceiver alert_rx_ = alerts_.subscribe();
  std::vector<domain::PluginAlert> seen_;
  std::vector<std::unique_ptr<PluginWorker>> workers_;
};

// Echoes the query in its label, so an answer can be matched to its question. The text ends with a
// newline, which lets a test append more Lua to it.
constexpr const char* kGood = R"lua(
tarvell.query = function(text)
  return { { widget = { __kind = "label", text = "good:" .. text }, score = 0.7, id = "g" } }
end
)lua";

// Four rows cover the conversion of loose Lua values. The score "0.7" is read as a number, 3 is
// clamped to 1, -1 to 0, and "x" falls back to 0.5. Default ids count rows from zero, so the
// second row is "#1" and the fourth, whose action list is empty, is "#3". An action without a
// label is called "Action".
TEST_F(WorkerTest, AnswersAQueryWithRowsAndCallbacks) {
  auto& w = spawn("rows", R"lua(
clicked = "none"
tarvell.query = function(text)
  return {
    { widget = { __kind = "label", text = "hello " .. text .. " " .. clicked }, score = "0.7",
      actions = { { label = "Run", invoke = function(arg) clicked = tostring(arg) end }, { query = "more" } } },
    { widget = { __kind = "label", text = "two" }, score = 3, keep_open = 1 },
    { widget = { __kind = "label", text = "three" }, score = -1, icon = "pin" },
    { widget = { __kind = "label", text = "four" }, score = "x", actions = {} , on_activate = function() end },
  }
end
)lua");
  auto batch = ask(w, "world");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->source, "rows");
  ASSERT_EQ(batch->results.size(), 4u);
  EXPECT_EQ(first_label(*batch), "hello world none");
  const auto& r0 = std::get<domain::PluginRow>(batch->results[0].item);
  EXPECT_FLOAT_EQ(batch->results[0].score, 0.7f);
  EXPECT_FALSE(r0.ranked);
  EXPECT_EQ(r0.query, std::nullopt);
  EXPECT_FALSE(r0.id);  // rows with actions get no default id
  ASSERT_EQ(r0.actions.size(), 2u);
  EXPECT_EQ(r0.actions[0].label, "Run");
  EXPECT_EQ(r0.actions[0].plugin, "rows");
  EXPECT_EQ(r0.actions[1].invocation, domain::PluginInvocation(domain::invocation::Complete{"more"}));
  EXPECT_EQ(r0.actions[1].label, "Action");
  const auto& r1 = std::get<domain::PluginRow>(batch->results[1].item);
  EXPECT_FLOAT_EQ(batch->results[1].score, 1.0f);
  EXPECT_TRUE(r1.keep_open);
  EXPECT_EQ(r1.id, "#1");
  EXPECT_FLOAT_EQ(batch->results[2].score, 0.0f);
  EXPECT_EQ(std::get<domain::PluginRow>(batch->results[2].item).icon, domain::Icon::from_name("pin"));
  EXPECT_FLOAT_EQ(batch->results[3].score, 0.5f);
  EXPECT_TRUE(std::get<domain::PluginRow>(batch->results[3].item).actions.empty());  // on_activate ignored
  EXPECT_EQ(std::get<domain::PluginRow>(batch->results[3].item).id, "#3");

  // The callback runs with its argument; it stays registered until the next answer.
  std::string key = std::get<domain::invocation::Callback>(r0.actions[0].invocation.kind).key;
  // Sent twice with one key to show that running a callback does not use it up.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(w.mailbox().try_send(Request{request::Activate{key, domain::activation::Bool{true}}}, alerts_));
  }
  // Queued behind both activations, so its label already shows what they stored: Bool{true}
  // reached Lua as a boolean and tostring made it "true".
  EXPECT_EQ(first_label(*ask(w, "again")), "hello again true");
  // A key of an older answer is dead now: nothing happens, nothing fails.
  ASSERT_TRUE(w.mailbox().try_send(Request{request::Activate{key, domain::activation::Text{"late"}}}, alerts_));
  // Had the old key still worked, `clicked` would now read "late".
  EXPECT_EQ(first_label(*ask(w, "x")), "hello x true");
  EXPECT_TRUE(errors_of("rows").empty());
}

// A bad entry costs only itself, while a bad return value or a raised error costs the whole batch.
// Of the three "mixed" entries, the number 1 and the table without a widget are dropped, and a
// single alert counts both.
TEST_F(WorkerTest, DroppedEntriesAndNonListsAreReported) {
  auto& w = spawn("bad-rows", R"lua(
tarvell.query = function(text)
  if text == "nolist" then return 42 end
  if text == "fail" then error("kaput", 0) end
  if text == "huge" then error("\195\169" .. string.rep("x", 600000), 0) end
  return { 1, { widget = { __kind = "label", text = "ok" } }, { score = 1 } }
end
)lua");
  auto batch = ask(w, "mixed");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->results.size(), 1u);
  EXPECT_TRUE(wait_error("bad-rows", "2 result(s) dropped: "));
  EXPECT_FALSE(ask(w, "nolist"));  // the only call failed: no batch at all
  EXPECT_TRUE(wait_error("bad-rows", "tarvell.query returned something that isn't a list of results"));
  // Opened after the "nolist" query, so the two matches counted further down belong to "fail" and
  // "huge" alone.
  log::Capture capture;
  EXPECT_FALSE(ask(w, "fail"));
  EXPECT_TRUE(wait_error("bad-rows", "kaput"));
  EXPECT_TRUE(capture.contains("query call failed"));

  // A huge error text is cut in the log, naming its full length.
  EXPECT_FALSE(ask(w, "huge"));
  ASSERT_TRUE(wait_error("bad-rows", "\u00e9xxx"));
  auto logged = capture.find("query call failed");
  ASSERT_EQ(logged.size(), 2u);
  const std::string& text = logged[1].field("error")->value;
  EXPECT_LE(text.size(), log::kMaxValueBytes);
  EXPECT_TRUE(text.starts_with("\u00e9xxx")) << text.substr(0, 20);
  // The count is that of the full text: two bytes for the accented letter plus 600000 for the x's
  // make 600002.
  EXPECT_TRUE(text.ends_with("xx\u2026 (600002 bytes)")) << text.substr(text.size() - 40);
}

// The evaluate hook decides whether the query hook runs and with what text. "cal 1+1" loses its
// prefix and counts as explicit, so the hook returns true and the query hook sees "1+1". A
// returned string replaces the text, as "swap" shows, and false gives a batch without rows. That
// differs from a failed query, which sends no batch at all.
TEST_F(WorkerTest, EvaluateGateAndHomeQueries) {
  auto& w = spawn("calc", R"lua(
tarvell.evaluate = function(text, explicit)
  if text == "no" then return false end
  if text == "swap" then return "swapped" end
  if text == "loop" then while true do end end
  return explicit
end
tarvell.query = function(text)
  return { { widget = { __kind = "label", text = "q=" .. text } } }
end
)lua",
                  "trigger = { type = \"evaluator\", prefix = \"cal \" }\nevaluator_timeout_ms = 20");
  EXPECT_EQ(first_label(*ask(w, "cal 1+1")), "q=1+1");
  EXPECT_EQ(ask(w, "1+1")->results.size(), 0u);  // not explicit: the hook says false
  EXPECT_EQ(first_label(*ask(w, "cal swap")), "q=swapped");
  EXPECT_EQ(ask(w, "cal no")->results.size(), 0u);
  EXPECT_EQ(ask(w, "cal loop")->results.size(), 0u);  // the evaluator's own deadline; silently
  EXPECT_TRUE(errors_of("calc").empty());

  // An empty query asks for the home rows. Each of the three stored queries passes the hook by
  // itself: "" and "2*3" are accepted and "no" is turned down, which leaves two rows, each
  // carrying the query it came from.
  w.home_queries()->replace({"", "2*3", "no"});
  auto home = ask(w, "");
  ASSERT_TRUE(home);
  ASSERT_EQ(home->results.size(), 2u);
  EXPECT_EQ(first_label(*home), "q=");
  EXPECT_EQ(std::get<domain::PluginRow>(home->results[0].item).query, "");
  EXPECT_EQ(std::get<domain::PluginRow>(home->results[1].item).query, "2*3");  // explicit for home queries
}

// The four scripts fail at different points: one never finishes, one removes the global, one
// leaves a non-function as its query hook and one does not compile. "syntax:1:" is Lua's usual
// chunk name and line, the chunk being named after the plugin.
TEST_F(WorkerTest, LoadFailuresEndTheWorkerWithOneReport) {
  struct Case {
    const char* name;
    const char* main;
    const char* error;
  };
  log::Capture capture;
  for (const Case& c : {Case{"loops", "while true do end", "plugin timed out"},
                        Case{"no-global", "tarvell = nil", "plugin did not install `tarvell` global"},
                        Case{"no-query", "tarvell.query = 1", "plugin missing tarvell.query function"},
                        Case{"syntax", "tarvell.query = function(", "syntax:1:"}}) {
    auto& w = spawn(c.name, c.main);
    EXPECT_TRUE(wait_error(c.name, c.error)) << c.name;
    // The alert can arrive while the thread is still winding down, so the mailbox is tried and the
    // errors are counted only after the exit.
    ASSERT_TRUE(w.exit_signal()->wait_for(kWait));
    // The next send finds the mailbox disconnected: the registry's cue to respawn.
    auto refused = w.mailbox().try_send(Request{request::Command{"x"}}, alerts_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, MailboxRefusal::Kind::Disconnected);
    EXPECT_EQ(errors_of(c.name).size(), 1u) << c.name;
  }
  // One log line for each of the four cases.
  EXPECT_EQ(capture.find("plugin worker exited").size(), 4u);
}

// Builds the bytecode in a separate machine with the full libraries, since plugins are not given
// string.dump.
TEST_F(WorkerTest, PrecompiledMainIsRefused) {
  lua_State* raw = luaL_newstate();
  luaL_openlibs(raw);
  ASSERT_EQ(luaL_dostring(raw, "return string.dump(function() tarvell.query = function() return {} end end)"), 0);
  std::size_t len = 0;
  const char* bc = lua_tolstring(raw, -1, &len);
  // Copied by length, because bytecode may contain zero bytes, and before lua_close, which frees
  // the string that bc points into.
  std::string bytecode(bc, len);
  lua_close(raw);
  auto& w = spawn("compiled", bytecode);
  ASSERT_TRUE(w.exit_signal()->wait_for(kWait));
  auto errors = errors_of("compiled");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("mode"), std::string::npos) << errors[0];  // refused like a syntax error
}

// Each hostile query is followed by one to the good plugin, which must still get its answer: a
// runaway script may cost its own batch but not another worker's.
TEST_F(WorkerTest, HostilePluginsAreContainedWhileAGoodOneAnswers) {
  auto& good = spawn("good", kGood);
  struct Case {
    const char* name;
    const char* body;
    const char* manifest;
    const char* error;
  };
  // The cases differ in where the time or memory goes. "nested" and "coro" catch the error raised
  // inside them and then return a valid empty list, yet they are still expected to fail: once the
  // deadline has passed, a pcall or a coroutine must not turn the timeout into an answer. "hog" is
  // the one meant to hit its memory limit instead of the clock.
  const Case cases[] = {
      {"spin", "while true do end", "timeout_ms = 100", "plugin timed out"},
      {"count", "local x = 0 for i = 1, math.huge do x = x + i end", "timeout_ms = 100", "plugin timed out"},
      {"nested", "pcall(function() pcall(function() while true do end end) end) return {}", "timeout_ms = 100",
       "plugin timed out"},
      {"coro", "local co = coroutine.create(function() while true do end end) coroutine.resume(co) return {}",
       "timeout_ms = 100", "plugin timed out"},
      {"hog", "local t = {} while true do t[#t + 1] = string.rep('x', 1000) .. #t end", "memory_limit_mb = 4",
       "not enough memory"},
      // Backtracking patterns over a long text: C code the count hook never reaches.
      {"find", "return { string.find(string.rep('a', 200000), '.-.-.-b') }", "timeout_ms = 100", "plugin timed out"},
      {"match", "return { string.rep('a', 200000):match('(.-)(.-)(.-)b') }", "timeout_ms = 100", "plugin timed out"},
      {"gmatch", "for w in string.rep('a', 200000):gmatch('.-.-.-b') do end return {}", "timeout_ms = 100",
       "plugin timed out"},
      {"gsub", "return { (string.gsub(string.rep('a', 200000), '%a-%a-%a-b', '')) }", "timeout_ms = 100",
       "plugin timed out"},
      // The deadline passes while the host reads the entries.
      {"index", "return { setmetatable({}, { __index = function() while true do end end }) }", "timeout_ms = 100",
       "plugin timed out"},
  };
  std::vector<PluginWorker*> hostile;
  for (const Case& c : cases) {
    // The body is wrapped in the query hook, so the script loads normally and misbehaves only when
    // it is asked.
    hostile.push_back(&spawn(c.name, std::string("tarvell.query = function(text) ") + c.body + " end", c.manifest));
  }
  // The second round shows that a worker still takes requests after its first failure and did not
  // end with it.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < hostile.size(); ++i) {
      EXPECT_FALSE(ask(*hostile[i], "x", 100ms)) << cases[i].name;
      EXPECT_TRUE(wait_error(cases[i].name, cases[i].error)) << cases[i].name;
      EXPECT_EQ(first_label(*ask(good, "still")), "good:still");
    }
  }
  EXPECT_TRUE(errors_of("good").empty());
}

// A global that is nil leaves no entry in the `probes` table, so pairs visits only names the
// plugin can reach, and "[]" means none. The extra probe expects `load` to raise an error when
// given a reader function; had it returned normally, "load-reader" would be listed.
TEST_F(WorkerTest, SandboxLeavesNoWayOut) {
  auto& w = spawn("escape", R"lua(
local probes = {
  io = io, os = os, require = require, package = package, debug = debug, jit = jit, ffi = ffi,
  newproxy = newproxy, getfenv = getfenv, setfenv = setfenv, dump = string.dump, loadstring = loadstring,
  loadfile = loadfile, dofile = dofile,
}
local found = {}
for name, value in pairs(probes) do found[#found + 1] = name end
local ok = pcall(load, function() return nil end)
found[#found + 1] = ok and "load-reader" or nil
tarvell.query = function()
  table.sort(found)
  return { { widget = { __kind = "label", text = "[" .. table.concat(found, ",") .. "]" } } }
end
)lua");
  EXPECT_EQ(first_label(*ask(w, "")), "[]");
}

TEST_F(WorkerTest, CallbackMapDoesNotGrowWithQueries) {
  auto& w = spawn("many", R"lua(
tarvell.query = function(text)
  if text == "mem" then
    collectgarbage() collectgarbage()
    return { { widget = { __kind = "label", text = tostring(math.floor(collectgarbage("count"))) } } }
  end
  local rows = {}
  for i = 1, 50 do
    local payload = string.rep("p", 200) .. i
    rows[i] = { widget = { __kind = "label", text = "r" }, actions = { { label = "go", invoke = function() return payload end } } }
  end
  return rows
end
)lua",
                  "memory_limit_mb = 8");
  // Lets the machine's memory settle before the first measurement. "mem" runs two full collections
  // and then reports the KiB in use, so garbage that merely awaits collection is not counted.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ask(w, "warm"));
  long before = std::stol(first_label(*ask(w, "mem")));
  // 400 answers of 50 rows make 20000 closures. The 256 KiB allowed below comes to about 13 bytes
  // for each, less than a closure takes, so ordinary variation passes while kept callbacks do not.
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(ask(w, "q" + std::to_string(i)));
  long after = std::stol(first_label(*ask(w, "mem")));
  // 400 answers of 50 retained closures would be megabytes.
  EXPECT_LT(after, before + 256) << "KiB before " << before << ", after " << after;
  EXPECT_TRUE(errors_of("many").empty());
}

// Sends "q1" with its batch queue already full, so the worker blocks sending
// its answer, and waits until it does; its receiver lets the worker go on.
async::Receiver<domain::ResultBatch> hold_in_first_answer(PluginWorker& w, const domain::AlertSender& alerts) {
  // Opened before the query is sent, so the log line waited for below cannot be missed.
  log::Capture capture;
  auto [tx1, rx1] = async::bounded_channel<domain::ResultBatch>(1);
  // Takes the channel's only slot, so the worker's answer to q1 finds no room until the test
  // reads.
  EXPECT_TRUE(tx1.try_send(domain::ResultBatch{"filler", {}}));
  EXPECT_TRUE(w.mailbox().try_send(Request{request::Query{domain::SearchQuery::create("q1"), 2000ms, tx1}}, alerts));
  auto until = std::chrono::steady_clock::now() + kWait;
  // The log line is the sign that the worker has q1 in hand; whatever is sent from now on queues
  // up behind it.
  while (!capture.contains("plugin.query") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(capture.contains("plugin.query"));
  // The caller has to read twice: the filler comes out first and makes room, then q1's answer
  // follows.
  return std::move(rx1);
}

// Nine queries pile up while the worker is held. Those given up must have their reply channels
// closed, or the reads at the end would wait without limit.
TEST_F(WorkerTest, QueuedQueriesAreCoalesced) {
  auto& w = spawn("slow", R"lua(
tarvell.query = function(text)
  return { { widget = { __kind = "label", text = text } } }
end
)lua");
  auto rx1 = hold_in_first_answer(w, alerts_);
  std::vector<async::Receiver<domain::ResultBatch>> replies;
  for (int i = 2; i <= 10; ++i) {
    auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(1);
    ASSERT_TRUE(w.mailbox().try_send(
        Request{request::Query{domain::SearchQuery::create("q" + std::to_string(i)), 2000ms, std::move(tx)}},
        alerts_));
    replies.push_back(std::move(rx));
  }
  // Unblock the worker.
  ASSERT_TRUE(rx1.recv_blocking());
  auto first = rx1.recv_blocking();
  ASSERT_TRUE(first);
  EXPECT_EQ(first_label(*first), "q1");
  for (int i = 2; i <= 10; ++i) {
    // q2's reply is stored at index 0 and q10's at index 8, hence i - 2.
    auto batch = replies[i - 2].recv_blocking();
    // q9 and q10 both get their own answers; q2 to q8 end without one.
    if (i == 9 || i == 10) {
      ASSERT_TRUE(batch) << i;
      EXPECT_EQ(first_label(*batch), "q" + std::to_string(i));
    } else {
      EXPECT_FALSE(batch) << "query " << i << " should have been coalesced away";
    }
  }
}

// Being the newest in the queue must not be enough to win: if the cancelled query counted, it
// would displace the live one queued before it. The plugin's label lists each text its hook has
// run with, so the answer also tells what ran before it.
TEST_F(WorkerTest, ACancelledQueryQueuedAfterTheLiveOneLeavesItItsAnswer) {
  auto& w = spawn("order", R"lua(
local seen = {}
tarvell.query = function(text)
  seen[#seen + 1] = text
  return { { widget = { __kind = "label", text = table.concat(seen, ",") } } }
end
)lua");
  // Held in q1's answer, as above, while the next two queue up.
  auto rx1 = hold_in_first_answer(w, alerts_);
  // The live search's query, then one from a search already typed over that
  // got there later: its token is cancelled, its reply still open.
  auto [live_tx, live_rx] = async::bounded_channel<domain::ResultBatch>(1);
  // Must be sent before the stale query; the order of the two is what the test is about.
  ASSERT_TRUE(w.mailbox().try_send(
      Request{request::Query{domain::SearchQuery::create("live"), 2000ms, std::move(live_tx)}}, alerts_));
  async::CancellationToken typed_over;
  typed_over.cancel();
  auto [stale_tx, stale_rx] = async::bounded_channel<domain::ResultBatch>(1);
  ASSERT_TRUE(w.mailbox().try_send(
      Request{request::Query{domain::SearchQuery::create("stale"), 2000ms, std::move(stale_tx), nullptr, typed_over}},
      alerts_));

  ASSERT_TRUE(rx1.recv_blocking());  // the filler
  ASSERT_TRUE(rx1.recv_blocking());  // q1's own answer
  auto live = live_rx.recv_blocking();
  ASSERT_TRUE(live) << "the live query was coalesced away";
  // Had the stale query run first, the label would read "q1,stale,live".
  EXPECT_EQ(first_label(*live), "q1,live");
  EXPECT_FALSE(stale_rx.recv_blocking());
}

TEST_F(WorkerTest, CancelledQueriesRunNoLua) {
  auto& w = spawn("counter", R"lua(
local calls = 0
tarvell.query = function(text)
  calls = calls + 1
  return { { widget = { __kind = "label", text = tostring(calls) } } }
end
)lua");
  {
    auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(1);
    auto gone = std::move(rx);
  }
  // Each receiver is moved into an inner block and destroyed there before the query is sent, so
  // the request arrives with a reply channel nobody reads.
  for (int i = 0; i < 3; ++i) {
    auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(1);
    { auto cancelled = std::move(rx); }
    ASSERT_TRUE(w.mailbox().try_send(Request{request::Query{domain::SearchQuery::create("x"), 2000ms, tx}}, alerts_));
  }
  // The plugin counts its own calls, so "1" means that this query was the first to reach the hook
  // and the three before it were skipped.
  EXPECT_EQ(first_label(*ask(w, "now")), "1");
}

TEST_F(WorkerTest, DroppingAStuckWorkerStopsItWithoutToasts) {
  auto& w = spawn("stuck", "tarvell.query = function() while true do end end", "timeout_ms = 5000");
  // Fetched while the handle still exists; the shared signal outlives it and is the only way left
  // to see the thread end.
  auto exit = w.exit_signal();
  log::Capture capture;
  std::vector<async::Receiver<domain::ResultBatch>> replies;
  for (int i = 0; i < 3; ++i) {  // six requests: room in the queue whatever the worker took
    auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(1);
    ASSERT_TRUE(w.mailbox().try_send(
        Request{request::Query{domain::SearchQuery::create("q"), 5000ms, std::move(tx)}}, alerts_));
    ASSERT_TRUE(w.mailbox().try_send(Request{request::Command{"c"}}, alerts_));
    replies.push_back(std::move(rx));
  }
  {
    auto until = std::chrono::steady_clock::now() + kWait;
    // Waits until a query is being served, so the handle is dropped during work and not before any
    // request was taken.
    while (!capture.contains("plugin.query") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
  }
  // Destroys the handle: its destructor sets the stop flag, which has to break the endless loop,
  // and returns without waiting for the thread.
  workers_.clear();  // drop the handle while the plugin spins
  ASSERT_TRUE(exit->wait_for(kWait));
  // The running query and those still queued must all end with a closed channel and no batch.
  for (auto& rx : replies) EXPECT_FALSE(rx.recv_blocking());
  // Once the stop flag is set, Context::alert_error returns without sending, so neither the
  // interrupted query nor the undefined command "c" may raise an alert.
  EXPECT_TRUE(errors_of("stuck").empty());
}

// The "paths" callback stores what it received in the global `last`, and the second row of the
// next answer shows it.
TEST_F(WorkerTest, CallbacksRunUnderTheirDeadline) {
  auto& w = spawn("clicks", R"lua(
tarvell.query = function()
  return { { widget = { __kind = "label", text = "x" },
             actions = { { label = "spin", invoke = function() while true do end end },
                         { label = "paths", invoke = function(p) last = #p .. ":" .. p[1] .. "," .. p[2] end } } },
           { widget = { __kind = "label", text = tostring(last) } } }
end
)lua",
                  "timeout_ms = 100");
  auto batch = ask(w, "a");
  ASSERT_TRUE(batch);
  const auto& row = std::get<domain::PluginRow>(batch->results[0].item);
  // Both keys belong to the first answer and die with the next one, so both activations have to be
  // sent before the second query.
  auto key = [&](int i) { return std::get<domain::invocation::Callback>(row.actions[i].invocation.kind).key; };
  log::Capture capture;
  ASSERT_TRUE(w.mailbox().try_send(Request{request::Activate{key(0), domain::activation::None{}}}, alerts_));
  EXPECT_TRUE(wait_error("clicks", "plugin timed out"));
  // Runs in the same machine after the timeout, which shows that an interrupted callback leaves
  // the others usable.
  ASSERT_TRUE(w.mailbox().try_send(
      Request{request::Activate{key(1), domain::activation::Paths{{"/a", "/b"}}}}, alerts_));
  auto after = ask(w, "b");
  ASSERT_TRUE(after);
  const auto& second = std::get<domain::PluginRow>(after->results[1].item);
  // The paths arrive as a Lua list, so #p is 2 and the entries start at index 1.
  EXPECT_EQ(std::get<domain::widget::Label>(second.widget.kind).text, "2:/a,/b");
  EXPECT_TRUE(capture.contains("callback failed"));
}

// Entry 2 has an empty id and entry 3 a title of 1025 bytes, so both are left out. The other 298
// are cut to 256, and since left-out entries do not count towards the cap, the list holds ids 1
// and 4 to 258. Numeric ids become strings, and titles and keywords also get lower-case copies.
TEST_F(WorkerTest, TargetsAndCommands) {
  auto& w = spawn("targets", R"lua(
tarvell.targets = {
  entries = function()
    local list = {}
    for i = 1, 300 do list[i] = { id = i, title = "Title " .. i, keywords = "KW", icon = "pin" } end
    list[2] = { id = "", title = "empty id" }
    list[3] = { id = "x", title = string.rep("t", 1025) }
    return list
  end,
  open = function(id) opened = id end,
}
tarvell.commands = { hello = function() said = "hi" end, broken = function() error("bad", 0) end }
tarvell.query = function()
  return { { widget = { __kind = "label", text = tostring(opened) .. "/" .. tostring(said) } } }
end
)lua",
                  "targets = true");
  log::Capture capture;
  EXPECT_EQ(first_label(*ask(w, "")), "nil/nil");  // harvest ran before the first request
  auto list = w.targets()->snapshot();
  ASSERT_EQ(list.size(), 256u);
  EXPECT_EQ(list[0].id, "1");
  EXPECT_EQ(list[0].title_lower, "title 1");
  EXPECT_EQ(list[0].keywords_lower, "kw");
  EXPECT_EQ(list[0].icon, domain::Icon::from_name("pin"));
  EXPECT_EQ(list[1].id, "4");

  ASSERT_TRUE(w.mailbox().try_send(Request{request::OpenTarget{"42"}}, alerts_));
  ASSERT_TRUE(w.mailbox().try_send(Request{request::Command{"hello"}}, alerts_));
  // Queued after the open and the command, so the label shows the effect of both.
  EXPECT_EQ(first_label(*ask(w, "")), "42/hi");
  ASSERT_TRUE(w.mailbox().try_send(Request{request::Command{"nope"}}, alerts_));
  EXPECT_TRUE(wait_error("targets", "no such command \"nope\" (check tarvell.commands)"));
  ASSERT_TRUE(w.mailbox().try_send(Request{request::Command{"broken"}}, alerts_));
  EXPECT_TRUE(wait_error("targets", "bad"));

  // The manifest promises targets that the script does not define. That is reported, but the
  // worker lives on and answers queries; only opening a target fails.
  auto& bare = spawn("no-targets", kGood, "targets = true");
  EXPECT_TRUE(ask(bare, "x"));
  EXPECT_TRUE(wait_error("no-targets", "targets = true needs tarvell.targets.entries and .open"));
  ASSERT_TRUE(bare.mailbox().try_send(Request{request::OpenTarget{"1"}}, alerts_));
  EXPECT_TRUE(wait_error("no-targets", "no tarvell.targets.open (targets not defined?)"));

  // Both functions exist here, so the check for them passes and the failure comes from the nil
  // that `entries` returns.
  auto& nil_list = spawn("nil-targets",
                         std::string(kGood) + "tarvell.targets = { entries = function() return nil end, open = print }",
                         "targets = true");
  EXPECT_TRUE(ask(nil_list, "x"));
  EXPECT_TRUE(wait_error("nil-targets", "error converting Lua nil to table"));
  // Only the first plugin offered more entries than the cap allows.
  EXPECT_EQ(capture.find("targets truncated at the per-plugin cap").size(), 1u);
}

// Two answers bring four unknown icons, and only the first, "nope-a", is reported. The rows are
// still delivered, as both queries get their batch.
TEST_F(WorkerTest, UnknownIconIsReportedOnceInTheWorkersLife) {
  auto& w = spawn("icons", R"lua(
tarvell.query = function(text)
  return { { widget = { __kind = "label", text = text }, icon = "nope-" .. text }, { widget = { __kind = "label", text = "b" }, icon = "zzz" } }
end
)lua");
  ASSERT_TRUE(ask(w, "a"));
  ASSERT_TRUE(ask(w, "b"));
  auto errors = errors_of("icons");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "unknown icon \"nope-a\" (tarvell.icons() lists the set)");
}

// "once" starts a task and leaves it open, so the guard reports its end. "twice" starts two and
// ends them with a single done of its own. That makes 1 + 2 starts and 1 + 1 ends.
TEST_F(WorkerTest, AnnouncedTaskIsReportedDoneOnce) {
  auto& w = spawn("tasks", R"lua(
tarvell.query = function(text)
  tarvell.task.start("Fetching")
  if text == "twice" then tarvell.task.start() tarvell.task.done() end
  return {}
end
)lua");
  ASSERT_TRUE(ask(w, "once"));
  ASSERT_TRUE(ask(w, "twice"));
  // The first request is over by now, its guard included, because the second one was served after
  // it.
  drain_alerts();
  int started = 0, done = 0;
  for (const auto& a : seen_) {
    if (a.source != "tasks") continue;
    // Adds the bool as 0 or 1.
    started += std::holds_alternative<domain::alert::TaskStarted>(a.kind);
    done += std::holds_alternative<domain::alert::TaskDone>(a.kind);
  }
  EXPECT_EQ(started, 3);
  EXPECT_EQ(done, 2);  // the second request's done came from the plugin, the guard sent none
}

TEST_F(WorkerTest, ARefusedThreadLeavesNoWorker) {
  auto manifest = PluginManifest::load(plugin("nothread", kGood));
  ASSERT_TRUE(manifest);
  // The starter throws what std::thread itself throws when the system has no thread to give; spawn
  // must turn that into its error value and not let the exception through.
  auto w = PluginWorker::spawn(std::move(*manifest), HostEnv{}, alerts_, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), std::make_error_code(std::errc::resource_unavailable_try_again));
}

// "tp-" takes three of the fifteen bytes and leaves twelve for the name. "a-very-long-" is exactly
// twelve, and of seven two-byte letters, fourteen bytes in all, six fit.
TEST(WorkerNames, OsThreadNameFitsFifteenBytes) {
  EXPECT_EQ(worker::os_thread_name("calc"), "tp-calc");
  EXPECT_EQ(worker::os_thread_name("a-very-long-plugin-name"), "tp-a-very-long-");
  EXPECT_EQ(worker::os_thread_name("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), "tp-\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
}

}  // namespace
}  // namespace tarvell::plugins
