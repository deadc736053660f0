// Hostile plugins against the host's limits, through real workers: what a
// plugin can make the host log, resolve, hold or start.
#include "base/log_limit.h"
#include "plugins/deadline.h"
#include "plugins/host_test_support.h"
#include "plugins/http_api.h"
#include "plugins/result_source.h"
#include "base/testing/http_server.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace tarvell::plugins {
namespace {

using namespace testing;

class LimitsTest : public SourceFixture {
 protected:
  std::vector<domain::ResultBatch> query(const std::string& text) { return run_source(runtime_, source(), text); }

  // The lines the log writes on standard output while `fn` runs.
  static std::vector<std::string> written_lines(const std::function<void()>& fn) {
    ::testing::internal::CaptureStdout();
    fn();
    std::istringstream out(::testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
  }
  // Lines holding `needle` and naming `plugin` (the limiter is the
  // process's: counts left out by earlier tests may come out here too).
  static std::size_t count_containing(const std::vector<std::string>& lines, std::string_view needle,
                                      std::string_view plugin = {}) {
    const std::string named = "plugin=" + std::string(plugin) + " ";
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(needle) != l.npos && (plugin.empty() || (l + " ").find(named) != l.npos);
    }));
  }

};

std::size_t event_size(const log::Event& e) {
  std::size_t n = e.target.size() + e.message.size();
  for (const auto& f : e.fields) n += f.name.size() + f.value.size();
  return n;
}

// Each row is a plugin that hands one 4 MB text to one path that logs it
// (and, for the lookup, alerts with it).
TEST_F(LimitsTest, FourMegabyteTextsMakeSmallLogEventsAndAlerts) {
  struct Row {
    std::string plugin;
    std::string call;     // Lua, with `big` the 4 MB text
    std::string message;  // the event that carries it
  };
  const std::vector<Row> rows = {
      {"scheme", "tarvell.http.get('ftp://files.example/' .. big)", "tarvell.http.get failed"},
      {"lookup", "tarvell.http.get('http://' .. big .. '.example/')", "tarvell.http.get failed"},
      {"app", "tarvell.launch.app('-' .. big, { 'x' })", "tarvell.launch.app refused"},
      {"open-app", "tarvell.launch.open('-' .. big, 'notes.txt')", "tarvell.launch.open refused"},
      {"target", "tarvell.launch.open('Viewer', '-' .. big)", "tarvell.launch.open refused"},
  };
  for (const Row& r : rows) {
    write_plugin(r.plugin,
                 "local big = string.rep('x', 4000000)\n"
                 "tarvell.query = function(text)\n"
                 "  if text == '" + r.plugin + "' then " + r.call + " end\n"
                 "  return {}\n"
                 "end\n",
                 "permissions = [\"network\", \"launch\"]\ntimeout_ms = 5000\n");
  }
  std::vector<std::string> asked;
  std::mutex asked_lock;
  http::ScopedTestResolver resolver([&](const std::string& host) -> std::expected<std::vector<http::IpAddr>, std::string> {
    std::lock_guard guard(asked_lock);
    asked.push_back(host);
    return std::unexpected("could not resolve host " + host + ": Name or service not known");
  });
  load();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.plugin);
    log::Capture capture;
    std::vector<std::string> lines = written_lines([&] { query(r.plugin); });
    std::vector<log::Event> carrying;
    for (const auto& e : capture.events()) {
      EXPECT_LT(event_size(e), 16u * 1024) << e.message.substr(0, 80);
      if (e.message.starts_with(r.message)) carrying.push_back(e);
    }
    ASSERT_EQ(carrying.size(), 1u);
    EXPECT_EQ(carrying[0].field("plugin")->value, r.plugin);
    bool cut = carrying[0].message.ends_with(" bytes)");
    for (const auto& f : carrying[0].fields) cut = cut || f.value.ends_with(" bytes)");
    EXPECT_TRUE(cut) << "the 4 MB text never reached the event";
    EXPECT_EQ(count_containing(lines, r.message, r.plugin), 1u);
    for (const auto& line : lines) EXPECT_LT(line.size(), 16u * 1024) << line.substr(0, 80);
  }
  {
    std::lock_guard guard(asked_lock);
    ASSERT_EQ(asked.size(), 1u);  // the lookup row reached the resolver with the whole name
    EXPECT_EQ(asked[0].size(), 4000000u + std::string(".example").size());
  }
  drain();
  std::size_t http_alerts = 0;
  for (const auto& a : seen_) {
    if (const auto* h = std::get_if<domain::alert::Http>(&a.kind)) {
      ++http_alerts;
      EXPECT_LE(h->host.size(), worker::kMaxAlertText) << a.source;
    }
  }
  EXPECT_EQ(http_alerts, 2u);
}

// A plugin that fails on purpose, over and over, writes a handful of lines:
// one per kind and window, and one count of those left out.
TEST_F(LimitsTest, RepeatedFailuresOfAPluginWriteAHandfulOfLines) {
  write_plugin("parser",
               "tarvell.query = function(text)\n"
               "  for i = 1, 10000 do tarvell.json.parse('{not json') end\n"
               "  return {}\n"
               "end\n",
               "timeout_ms = 5000\n");
  write_plugin("bad-rows",
               "tarvell.query = function(text)\n"
               "  return { { id = 'r', widget = { __kind = 'label', text = 'bad \\255 text' } } }\n"
               "end\n");
  write_plugin("quiet", "tarvell.query = function(text) return { { widget = { __kind = 'label', text = 'ok ' .. text } } } end\n");
  load();
  std::vector<domain::ResultBatch> last;
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::string> lines = written_lines([&] {
    for (int i = 1; i <= 10; ++i) last = query(std::string(static_cast<std::size_t>(i), 'a'));  // 100,000 parses
  });
  // The lines a limited kind may write: one per window begun, and one count
  // per window ended.
  const auto windows = static_cast<std::size_t>((std::chrono::steady_clock::now() - began) / log::kPluginLineWindow) + 1;
  for (const auto& [plugin, kind] : {std::pair{"parser", "tarvell.json.parse failed"},
                                     std::pair{"bad-rows", "results dropped during conversion"}}) {
    SCOPED_TRACE(kind);
    EXPECT_GE(count_containing(lines, kind, plugin), 1u);
    EXPECT_LE(count_containing(lines, kind, plugin), 2 * windows);
    EXPECT_LE(count_containing(lines, "", plugin), 2 * windows) << "other lines of " << plugin;
  }
  // The other plugins answer as ever.
  const domain::ResultBatch* quiet = nullptr;
  for (const auto& b : last) {
    if (b.source == "quiet") quiet = &b;
  }
  ASSERT_NE(quiet, nullptr);
  ASSERT_EQ(quiet->results.size(), 1u);
  EXPECT_EQ(labels_of(quiet->results[0]), (std::vector<std::string>{"ok aaaaaaaaaa"}));
}

std::size_t peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss);
}

// A table of many references to one large string costs the plugin little;
// it must cost the host no more: the bounds are checked before any copy.
TEST_F(LimitsTest, LaunchArgumentsAreBoundedBeforeAnyCopy) {
  const fs::path calls = base_ / "open.log";
  env_.open_program = base_ / "open";
  std::ofstream(env_.open_program) << "#!/bin/sh\nprintf '%s\\n' \"$#\" >> '" << calls.string() << "'\n";
  fs::permissions(env_.open_program, fs::perms::owner_all);
  write_plugin("launcher", R"lua(
local big = string.rep("a", 1024 * 1024)
local sizes = { big = { 600, big }, many = { 1025, "x" }, most = { 1024, "x" },
                edge = { 256, string.rep("e", 1024) }, over = { 1, string.rep("o", 256 * 1024 + 1) },
                spread = { 257, string.rep("s", 1024) } }
tarvell.query = function(text)
  local size = sizes[text]
  if not size then return {} end
  local args = {}
  for i = 1, size[1] do args[i] = size[2] end
  local ok, result = pcall(tarvell.launch.app, "Viewer", args)
  return { { widget = { __kind = "label", text = tostring(ok) .. " " .. tostring(result) } } }
end
)lua",
               "permissions = [\"launch\"]\ntimeout_ms = 5000\n");
  load();
  struct Row {
    std::string text;
    std::string answer;
    std::size_t args;  // given to the open program; 0: not started
  };
  const std::vector<Row> rows = {
      {"big", "false tarvell.launch.app: the arguments exceed 262144 bytes", 0},
      {"many", "false tarvell.launch.app: more than 1024 arguments", 0},
      {"spread", "false tarvell.launch.app: the arguments exceed 262144 bytes", 0},
      {"over", "false tarvell.launch.app: the arguments exceed 262144 bytes", 0},
      {"most", "true true", 3 + 1024},
      {"edge", "true true", 3 + 256},
  };
  std::size_t started = 0;
  std::string expected_calls;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const std::size_t before = peak_rss_kib();
    auto batches = query(r.text);
    const std::size_t grown = peak_rss_kib() - before;
    EXPECT_LT(grown, 20u * 1024) << grown << " KiB";
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].results.size(), 1u);
    EXPECT_EQ(labels_of(batches[0].results[0]), (std::vector<std::string>{r.answer}));
    if (r.args > 0) {
      ++started;
      expected_calls += std::to_string(r.args) + "\n";
    }
  }
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(calls);
    std::stringstream all;
    all << in.rdbuf();
    return all.str() == expected_calls;
  })) << "the open program ran other than " << started << " times as expected";
}

// A plugin stuck inside one long C call (a sort of millions of numbers runs
// no hook) holds no query past its own deadline and grace; the other plugins
// answer as usual, and the user is told once.
TEST_F(LimitsTest, APluginStuckInACallHoldsNoQueryPastItsDeadline) {
  write_plugin("sorter", R"lua(
local numbers = {}
for i = 1, 5000000 do numbers[i] = (i * 7919) % 1000003 end
local sorted = false
tarvell.query = function(text)
  if text == "sort" and not sorted then
    sorted = true
    table.sort(numbers)
  end
  return { { widget = { __kind = "label", text = "sorter " .. text } } }
end
)lua",
               "timeout_ms = 100\nmemory_limit_mb = 512\n");
  write_plugin("quick", "tarvell.query = function(text) return { { widget = { __kind = 'label', text = 'quick ' .. text } } } end\n");
  load();
  auto rows_of = [](const std::vector<domain::ResultBatch>& batches, const std::string& source) {
    std::vector<std::string> out;
    bool seen = false;
    for (const auto& b : batches) {
      if (b.source != source) continue;
      seen = true;
      for (const auto& r : b.results) {
        for (auto& l : labels_of(r)) out.push_back(l);
      }
    }
    if (!seen) out.push_back("<no batch>");
    return out;
  };
  // Both loaded and answering.
  ASSERT_TRUE(eventually([&] { return rows_of(query("warm"), "sorter") == std::vector<std::string>{"sorter warm"}; }));
  drain();
  seen_.clear();

  log::Capture capture;
  auto still_stuck = [&] {
    auto view = registry_->plugins();
    const auto& watch = view.find("sorter")->worker.mailbox().watch();
    return watch->stuck_for(std::chrono::steady_clock::now(), PluginResultSource::kDeliveryGrace).has_value();
  };
  for (const char* text : {"sort", "s", "so"}) {
    SCOPED_TRACE(text);
    const auto sent = std::chrono::steady_clock::now();
    auto batches = query(text);
    const auto took = std::chrono::steady_clock::now() - sent;
    // Its own deadline and grace are 350 ms; the queue allowance alone
    // would be 2 s more.
    EXPECT_LT(took, PluginResultSource::kQueueAllowance);
    EXPECT_EQ(rows_of(batches, "quick"), (std::vector<std::string>{std::string("quick ") + text}));
    EXPECT_EQ(rows_of(batches, "sorter"), (std::vector<std::string>{}));  // the empty batch standing in
  }
  ASSERT_TRUE(still_stuck()) << "the sort ended before the queries did: this machine sorts too fast for the test";
  auto told = errors_of("sorter");
  EXPECT_EQ(std::count(told.begin(), told.end(), "plugin is not responding; restart tarvell to stop it"), 1);
  auto stuck = capture.find("worker not responding: busy past its deadline");
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(stuck[0].field("plugin")->value, "sorter");
  EXPECT_GT(std::stoll(stuck[0].field("busy_ms")->value), 0);

  // Once the sort returns, the plugin answers again.
  ASSERT_TRUE(eventually([&] { return rows_of(query("after"), "sorter") == std::vector<std::string>{"sorter after"}; }));
  EXPECT_EQ(capture.find("worker not responding: busy past its deadline").size(), 1u);
  auto errors = errors_of("sorter");
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "plugin is not responding; restart tarvell to stop it"), 1);
}

// "localhost", the names under it and their trailing-dot forms never reach
// a resolver: refused like 127.0.0.1 without "network:local", loopback with it.
TEST_F(LimitsTest, LoopbackNamesAreAnsweredByTheGate) {
  tarvell::testing::HttpServer server;
  server.route("/hi", tarvell::testing::HttpResponse::text("hi"));
  const std::string port = std::to_string(server.port());
  const std::string script = "tarvell.query = function(text)\n"
                             "  local ok, body = pcall(tarvell.http.get, 'http://' .. text .. ':" + port + "/hi')\n"
                             "  return { { widget = { __kind = 'label', text = tostring(ok) .. ' ' .. tostring(body) } } }\n"
                             "end\n";
  write_plugin("plain", script, "permissions = [\"network\"]\ntimeout_ms = 5000\n");
  write_plugin("local", script, "permissions = [\"network\", \"network:local\"]\ntimeout_ms = 5000\n");
  std::vector<std::string> asked;
  std::mutex asked_lock;
  http::ScopedTestResolver resolver([&](const std::string& host) -> std::expected<std::vector<http::IpAddr>, std::string> {
    std::lock_guard guard(asked_lock);
    asked.push_back(host);
    return std::unexpected("asked: " + host);
  });
  load();
  for (const char* name : {"localhost", "localhost.", "foo.localhost", "foo.localhost."}) {
    SCOPED_TRACE(name);
    auto batches = query(name);
    std::map<std::string, std::vector<std::string>> answers;
    for (const auto& b : batches) {
      for (const auto& r : b.results) answers[b.source] = labels_of(r);
    }
    EXPECT_EQ(answers["plain"],
              (std::vector<std::string>{"false tarvell.http.get denied: host \"" + std::string(name) +
                                        "\" resolves to the local/private address 127.0.0.1; add `permissions = "
                                        "[\"network:local\"]` to manifest.toml if this plugin is meant to reach local "
                                        "services"}));
    EXPECT_EQ(answers["local"], (std::vector<std::string>{"true hi"}));
  }
  std::lock_guard guard(asked_lock);
  EXPECT_TRUE(asked.empty()) << asked.front();
}

}  // namespace
}  // namespace tarvell::plugins
