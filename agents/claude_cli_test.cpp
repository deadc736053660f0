/*
 * Checks the tool search, the message texts and whole turns, the last against a scripted fake tool
 * that runs as a real process. In the Turn fixture, start launches send on a two-thread runtime,
 * while the test thread takes events from a bounded channel with next or rest. The script must be
 * in place before start, and finish confirms that send has returned. Tests that cancel or drop the
 * receiver first wait for an event or a marker file, so that they act at a known point of the
 * turn.
 */
#include "agents/claude_cli.h"

#include "agents/testing/fake_tool.h"
#include "async/channel.h"
#include "async/runtime.h"
#include "base/log.h"

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <string>
#include <vector>

namespace tarvell::agents {
namespace {

using domain::AgentEvent;
using testing::FakeTool;
using testing::TempDir;
namespace ev = domain::agent_event;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Finding the tool

void make_tool(const fs::path& dir, fs::perms perms = fs::perms::owner_all) {
  // The search looks at file type and mode only, so the content does not matter; the tests using
  // this helper never run it.
  testing::write_file(dir / "claude", "#!/bin/sh\n");
  fs::permissions(dir / "claude", perms);
}

TEST(CandidateDirs, PathEntriesThenHomeThenFixedFolders) {
  ToolSearch search;
  // Holds a relative entry, an empty one between two colons and an empty one after the last colon.
  // All four must come out in order, as filtering is left to find_binary.
  search.path = "relative/dir::/usr/bin:";
  search.home = "/home/u";
  EXPECT_EQ(candidate_dirs(search),
            (std::vector<std::string>{"relative/dir", "", "/usr/bin", "", "/home/u/.local/bin",
                                      "/home/u/.claude/local", "/opt/homebrew/bin",
                                      "/usr/local/bin"}));
  // With neither variable set, only the default fixed folders remain.
  ToolSearch bare;
  EXPECT_EQ(candidate_dirs(bare), (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin"}));
}

TEST(FindBinary, PassesOverRelativeAndEmptyEntries) {
  TempDir tmp;
  fs::path usr_bin = tmp.path() / "usr/bin";
  make_tool(usr_bin);
  ToolSearch search;
  // The two unusable entries stand before the good one, so a search that stopped at them would
  // fail here.
  search.path = "relative/dir::" + usr_bin.string();
  // Cleared so that a tool installed on the test machine cannot be found instead.
  search.fixed_dirs = {};
  EXPECT_EQ(find_binary(candidate_dirs(search)), usr_bin / "claude");
}

TEST(FindBinary, HomeFoldersComeBeforeFixedOnes) {
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path homebrew = tmp.path() / "opt/homebrew/bin";
  make_tool(home / ".local/bin");
  make_tool(homebrew);
  ToolSearch search;
  // This folder is never created, so PATH contributes a valid absolute entry without a match.
  search.path = (tmp.path() / "empty").string();
  search.home = home.string();
  search.fixed_dirs = {homebrew.string()};
  EXPECT_EQ(find_binary(candidate_dirs(search)), home / ".local/bin/claude");

  search.home = "relative/home";  // its two folders are passed over
  EXPECT_EQ(find_binary(candidate_dirs(search)), homebrew / "claude");
  // An empty home turns into the relative ".local/bin" and ".claude/local", with the same outcome
  // as above.
  search.home = "";
  EXPECT_EQ(find_binary(candidate_dirs(search)), homebrew / "claude");
}

TEST(FindBinary, OnlyExecutableRegularFilesQualify) {
  TempDir tmp;
  fs::path a = tmp.path() / "a", b = tmp.path() / "b", c = tmp.path() / "c", d = tmp.path() / "d";
  fs::create_directories(a / "claude");                                   // a directory
  make_tool(b, fs::perms::owner_read | fs::perms::owner_write);           // no execute bit
  // Execution is allowed for others only, which shows that any one of the three execute bits is
  // enough.
  make_tool(tmp.path() / "real", fs::perms::owner_read | fs::perms::others_exec);
  fs::create_directories(c);
  fs::create_symlink(tmp.path() / "real/claude", c / "claude");            // link to an executable
  fs::create_directories(d);
  fs::create_symlink(tmp.path() / "missing", d / "claude");                // dangling link
  // The folder that qualifies comes last, so each of the other three has to be rejected on the
  // way. The next check leaves it out and must find nothing.
  EXPECT_EQ(find_binary({a.string(), b.string(), d.string(), c.string()}), c / "claude");
  EXPECT_EQ(find_binary({a.string(), b.string(), d.string()}), std::nullopt);
  EXPECT_EQ(find_binary({}), std::nullopt);
}

TEST(ClaudeCli, CreateLogsWhatItFound) {
  TempDir tmp;
  make_tool(tmp.path() / "bin");
  ToolSearch search;
  search.path = (tmp.path() / "bin").string();
  search.fixed_dirs = {};
  {
    // Each half has a capture of its own, so the message of one cannot satisfy the check of the
    // other.
    log::Capture capture;
    auto cli = ClaudeCli::create(tmp.path() / "agent", search);
    EXPECT_EQ(cli->tool_path(), tmp.path() / "bin/claude");
    auto found = capture.find("resolved claude CLI");
    ASSERT_EQ(found.size(), 1u);
    ASSERT_NE(found[0].field("path"), nullptr);
    EXPECT_EQ(found[0].field("path")->value, (tmp.path() / "bin/claude").string());
    EXPECT_FALSE(fs::exists(tmp.path() / "agent"));  // made before each turn, not here
  }
  {
    log::Capture capture;
    // HOME was never set and the fixed folders are empty, so without PATH there is no candidate at
    // all.
    search.path.reset();
    auto cli = ClaudeCli::create(tmp.path() / "agent", search);
    EXPECT_EQ(cli->tool_path(), std::nullopt);
    EXPECT_TRUE(capture.contains("claude CLI not found on PATH or in known install locations"));
  }
}

TEST(ClaudeCli, ProbeLooksAgainAtTheKeptPath) {
  TempDir tmp;
  make_tool(tmp.path());
  async::Runtime rt(1);
  auto cli = std::make_shared<ClaudeCli>(tmp.path() / "agent", tmp.path() / "claude");
  EXPECT_EQ(cli->provider(), "claude");
  EXPECT_EQ(rt.block_on(cli->probe()), domain::Availability(domain::availability::Ready{}));
  EXPECT_EQ(rt.block_on(ready_providers(cli)), std::vector<std::string>{"claude"});

  // The same object must change its answer, which proves that probe looks at the file again
  // instead of keeping a result from construction.
  fs::remove(tmp.path() / "claude");
  EXPECT_EQ(rt.block_on(cli->probe()), domain::Availability(domain::availability::NotInstalled{}));
  // Started after the successful call above, so just the call that finds no tool is recorded.
  log::Capture capture;
  EXPECT_TRUE(rt.block_on(ready_providers(cli)).empty());
  auto disabled = capture.find("claude CLI not available; agent command disabled");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0].field("other")->value, "NotInstalled");

  auto none = std::make_shared<ClaudeCli>(tmp.path() / "agent", std::nullopt);
  EXPECT_EQ(rt.block_on(none->probe()), domain::Availability(domain::availability::NotInstalled{}));
}

TEST(Texts, StatusAvailabilityAndOsErrors) {
  // Zero is a present value: the test is whether a code exists, not whether it differs from 0.
  EXPECT_EQ(status_text({.code = 0}), "exit status: 0");
  EXPECT_EQ(status_text({.code = 1}), "exit status: 1");
  EXPECT_EQ(status_text({.signal = 9}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(status_text({.signal = 11, .core_dumped = true}), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(debug_text(domain::availability::Ready{}), "Ready");
  // The inner quotes come out escaped, so the quoted message keeps a clear end.
  EXPECT_EQ(debug_text(domain::availability::Error{"say \"hi\""}), "Error(\"say \\\"hi\\\"\")");
}

// ---------------------------------------------------------------------------
// Turns against the fake tool

class Turn : public ::testing::Test {
 protected:
  // The working directory lies two levels down and is not made here, so the first turn also covers
  // the creation of missing parents.
  Turn() : fake_(tmp_.path() / "bin"), work_(tmp_.path() / "data/agent") {
    cli_ = std::make_shared<ClaudeCli>(work_, fake_.tool());
  }

  // Starts one turn; events arrive on receiver_, done_ is ready when send returned.
  void start(std::string prompt, std::optional<std::string> session = std::nullopt,
             std::size_t capacity = 64) {
    // The sender moves into send, so the channel closes when the turn lets go of it. rest relies
    // on this to know that no more events will come.
    auto [tx, rx] = async::bounded_channel<AgentEvent>(capacity);
    receiver_.emplace(std::move(rx));
    // Shared with the completion handler, which runs after start has returned.
    auto finished = std::make_shared<std::promise<void>>();
    done_ = finished->get_future();
    // The token is passed as a copy, yet cancel_.cancel() in a test has to reach the running turn
    // through it.
    asio::co_spawn(rt_.executor(), cli_->send(std::move(prompt), std::move(session), std::move(tx), cancel_),
                   [finished](std::exception_ptr e) {
                     // An exception from send is carried over to the test thread, where finish
                     // rethrows it through get().
                     if (e) finished->set_exception(e); else finished->set_value();
                   });
  }

  std::optional<AgentEvent> next() {
    // A closed channel and a timeout both return nothing; the flag tells them apart, so a hanging
    // turn fails the test instead of passing for a finished one.
    bool timed_out = false;
    auto event = receiver_->recv_blocking_for(std::chrono::seconds(30), &timed_out);
    EXPECT_FALSE(timed_out) << "no event within 30 s";
    return event;
  }

  // Every event until the turn released its sender.
  std::vector<AgentEvent> rest() {
    std::vector<AgentEvent> events;
    while (auto e = next()) events.push_back(std::move(*e));
    // The closed channel shows only that the sender is gone; finish also waits for send to
    // complete.
    finish();
    return events;
  }

  void finish() {
    // get() leaves the future without a state, so finish can be called once for each start, and
    // calling rest already includes it.
    ASSERT_EQ(done_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    done_.get();
  }

  std::vector<AgentEvent> run(std::vector<std::string> script, std::string prompt = "hi",
                              std::optional<std::string> session = std::nullopt) {
    // Written before the start, as the tool may read its script as soon as it runs.
    fake_.script(script);
    start(std::move(prompt), std::move(session));
    return rest();
  }

  // The order of the members matters. tmp_ comes first because fake_ and work_ take their paths
  // from it, and it is destroyed last, after the runtime that runs the turns has gone.
  TempDir tmp_;
  FakeTool fake_;
  fs::path work_;
  async::Runtime rt_{2};
  std::shared_ptr<ClaudeCli> cli_;
  async::CancellationToken cancel_;
  std::optional<async::Receiver<AgentEvent>> receiver_;
  std::future<void> done_;
};

// This line is expected to become a Session event with the id "sess-1", and kResult a Done event.
constexpr const char* kInit = R"(out {"type":"system","subtype":"init","session_id":"sess-1"})";
constexpr const char* kResult = R"(out {"type":"result","subtype":"success","is_error":false})";
std::string text_line(const std::string& text) {
  // The text is pasted into the JSON as it is, so it must not contain quotes or other characters
  // that need escaping.
  return R"(out {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
         text + R"("}}})";
}

std::vector<std::string> fixed_args() {
  // Spelled out here instead of calling turn_arguments, so that a change to the command line makes
  // the tests fail.
  return {"-p", "--output-format", "stream-json", "--include-partial-messages", "--verbose"};
}

TEST_F(Turn, CommandLineWorkingDirectoryAndDescriptors) {
  EXPECT_EQ(run({kResult}, "fix the build"), std::vector<AgentEvent>{ev::Done{}});
  auto first = fake_.record();
  auto expected = fixed_args();
  expected.insert(expected.end(), {"--", "fix the build"});
  EXPECT_EQ(first["args"].get<std::vector<std::string>>(), expected);
  // The tool sees the resolved path, whereas the temporary folder may be reached through a
  // symbolic link; hence canonical on the expected side.
  EXPECT_EQ(fs::path(first["cwd"].get<std::string>()), fs::canonical(work_));
  EXPECT_EQ(first["pgid"], first["pid"]);  // leads a process group of its own
  EXPECT_TRUE(first["stdin_is_null"].get<bool>());
  // No descriptor beyond the standard three may reach the tool.
  EXPECT_EQ(first["extra_fds"], nlohmann::json::array());

  // A resumed turn; the working directory already exists now.
  EXPECT_EQ(run({kResult}, "-x 'a b' \"c\"", "sess-1"), std::vector<AgentEvent>{ev::Done{}});
  expected = fixed_args();
  // The prompt begins with a dash and holds spaces and quotes, yet arrives as one unchanged
  // argument: no shell is involved, and "--" comes before it.
  expected.insert(expected.end(), {"--resume", "sess-1", "--", "-x 'a b' \"c\""});
  EXPECT_EQ(fake_.record()["args"].get<std::vector<std::string>>(), expected);

  // An empty session id is still passed.
  run({kResult}, "--help", "");
  expected = fixed_args();
  expected.insert(expected.end(), {"--resume", "", "--", "--help"});
  EXPECT_EQ(fake_.record()["args"].get<std::vector<std::string>>(), expected);
}

TEST_F(Turn, FailuresBeforeTheProcessRuns) {
  struct Case {
    const char* name;
    std::string prompt;
    std::optional<std::string> session;
    std::string message;
  };
  // The explicit lengths keep the NUL bytes, at which a plain literal would be cut. The
  // 200000-byte prompt is over Linux's limit for a single argument (131072 bytes with 4096-byte
  // pages), so exec fails with error 7.
  const Case cases[] = {
      {"nul in prompt", std::string("a\0b", 3), std::nullopt, "spawn: nul byte found in provided data"},
      {"nul in session", "hi", std::string("s\0", 2), "spawn: nul byte found in provided data"},
      {"argument too long", std::string(200000, 'p'), std::nullopt,
       "spawn: Argument list too long (os error 7)"},
  };
  for (const Case& c : cases) {
    fake_.script({kResult});
    start(c.prompt, c.session);
    EXPECT_EQ(rest(), std::vector<AgentEvent>{ev::Error{c.message}}) << c.name;
    // A script is ready in each case, so this shows that the tool was not started at all, and not
    // merely that it produced nothing.
    EXPECT_FALSE(fake_.ran()) << c.name;
  }

  // The object still holds the path, so this failure comes from the spawn and not from the check
  // for a missing path.
  fs::remove(fake_.tool());
  start("hi");
  EXPECT_EQ(rest(), std::vector<AgentEvent>{ev::Error{"spawn: No such file or directory (os error 2)"}});

  cli_ = std::make_shared<ClaudeCli>(work_, std::nullopt);
  start("hi");
  EXPECT_EQ(rest(), std::vector<AgentEvent>{ev::Error{"claude CLI not found"}});
}

TEST_F(Turn, UnusableWorkingDirectory) {
  // mkdir reports that the name exists, and stat then finds no directory. That error is returned
  // as it is, without trying the parents.
  testing::write_file(work_, "a file, not a folder");
  fake_.script({kResult});
  start("hi");
  EXPECT_EQ(rest(), std::vector<AgentEvent>{ev::Error{"cannot create agent working directory " +
                                                      work_.string() + ": File exists (os error 17)"}});
  EXPECT_FALSE(fake_.ran());
}

TEST_F(Turn, StreamsEventsInOrderAndReadsOnAfterTheResult) {
  // The line that is not JSON gives no event. "late" comes after the result and must still arrive,
  // and exit status 3 adds no error because the Done event has settled the turn.
  auto events = run({kInit, text_line("Hel"), "out not json", text_line("lo"),
                     R"(out {"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"tool_use","name":"Bash"}}})",
                     kResult, text_line("late"), "exit 3"});
  EXPECT_EQ(events, (std::vector<AgentEvent>{ev::Session{"sess-1"}, ev::TextDelta{"Hel"},
                                             ev::TextDelta{"lo"}, ev::ToolUse{"Bash"}, ev::Done{},
                                             ev::TextDelta{"late"}}));
}

TEST_F(Turn, ErrorResultIsForwardedWithoutAnEarlyExitError) {
  // The stderr text and the status 1 would make an early-exit message, but the error from the
  // stream comes first and must remain the only event.
  auto events = run({R"(out {"type":"result","is_error":true,"subtype":"error_during_execution"})",
                     "err oops\\n", "exit 1"});
  EXPECT_EQ(events, std::vector<AgentEvent>{ev::Error{"error_during_execution"}});
}

TEST_F(Turn, EarlyExitsReportStatusAndErrorTail) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::string message;
  };
  // The tool writes 5002 + 4995 + 3 = 10000 bytes. The last 4096 are 4093 times "b" and "c" with
  // two spaces, and trimming removes the spaces.
  std::string long_tail = "claude exited early: exit status: 2: " + std::string(4093, 'b') + "c";
  // Even status 0 counts as an early exit when no result line came. In the last case the byte ff
  // is replaced by U+FFFD, which is ef bf bd in UTF-8.
  const Case cases[] = {
      {"status 0, no stderr", {text_line("partial")}, "claude exited early: exit status: 0"},
      {"status 1 with tail", {"err   boom\\n", "exit 1"}, "claude exited early: exit status: 1: boom"},
      {"long stderr keeps the last 4096 bytes",
       {"errrep 5002 a", "errrep 4995 b", "err c  ", "exit 2"}, long_tail},
      {"signal", {"err dying", "signal 15"}, "claude exited early: signal: 15 (SIGTERM): dying"},
      {"invalid utf-8 in tail", {"err bad \\xff", "exit 4"},
       "claude exited early: exit status: 4: bad \xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    auto events = run(c.script);
    ASSERT_FALSE(events.empty()) << c.name;
    // Only the last event is compared, since the first case also delivers its partial text before
    // the error.
    EXPECT_EQ(events.back(), AgentEvent(ev::Error{c.message})) << c.name;
  }
}

TEST_F(Turn, LineEndsAndInvalidUtf8) {
  // Of the two CRs after the result only one is removed; the other is white space to JSON, so the
  // line still parses. The last line has no LF and is delivered when the output ends.
  auto events = run({
      R"(raw {"type":"system","subtype":"init","session_id":"a"}\r\n)",
      "raw \\n",  // a bare LF is an empty line
      R"(raw {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x\xffy"}}}\n)",
      R"(raw {"type":"result"}\r\r\n)",
      R"(raw {"type":"system","subtype":"init","session_id":"last"})",  // no LF at the end
  });
  EXPECT_EQ(events, (std::vector<AgentEvent>{ev::Session{"a"}, ev::TextDelta{"x\xef\xbf\xbdy"},
                                             ev::Done{}, ev::Session{"last"}}));
}

TEST_F(Turn, LineLengthLimit) {
  const std::string prefix =
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")";
  const std::string suffix = R"("}}})";
  // Makes prefix, fill and suffix together exactly kLineLimit bytes, so adding one "x" is enough
  // to go over.
  const std::size_t fill = kLineLimit - prefix.size() - suffix.size();
  log::Capture capture;
  auto events = run({
      "raw " + prefix, "rep " + std::to_string(fill) + " x", "out " + suffix,       // exactly the limit
      "raw " + prefix, "rep " + std::to_string(fill + 1) + " x", "out " + suffix,   // one byte more
      "raw " + prefix, "rep " + std::to_string(fill) + " x", "raw " + suffix, "raw \\r\\n",  // CR counts
      kResult,
  });
  // Of the three long lines only the first gets through. The third has a fitting text, but its CR
  // brings it to 8388609 bytes. The Done event shows that reading recovers after skipped lines.
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<ev::TextDelta>(events[0]));
  // The line spans at least 1024 reads of 8192 bytes, so comparing the whole text also checks that
  // the pieces are joined without loss.
  EXPECT_EQ(std::get<ev::TextDelta>(events[0]).text, std::string(fill, 'x'));
  EXPECT_EQ(events[1], AgentEvent(ev::Done{}));
  auto warnings = capture.find("skipped an over-long claude stream line");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].field("limit")->value, "8388608");
}

TEST_F(Turn, OverLongFinalLineWithoutLfIsDroppedQuietly) {
  log::Capture capture;
  // The output ends while the line is still being skipped. The reader then reports a plain end,
  // and the turn sees an exit without a result.
  auto events = run({"rep " + std::to_string(kLineLimit + 1) + " x"});
  EXPECT_EQ(events, std::vector<AgentEvent>{ev::Error{"claude exited early: exit status: 0"}});
  EXPECT_FALSE(capture.contains("skipped an over-long claude stream line"));
}

TEST_F(Turn, CancellationKillsTheWholeProcessGroup) {
  fake_.script({"grandchild", kInit, "hang"});
  start("hi");
  // The script starts the grandchild before it prints this line, so once the event is here both
  // processes exist and their ids can be read.
  EXPECT_EQ(next(), std::optional<AgentEvent>(ev::Session{"sess-1"}));
  pid_t tool = static_cast<pid_t>(fake_.record()["pid"].get<long>());
  pid_t grandchild = fake_.grandchild();
  EXPECT_FALSE(testing::process_ended(grandchild));
  cancel_.cancel();
  EXPECT_EQ(rest(), std::vector<AgentEvent>{});  // no event after cancellation
  EXPECT_TRUE(testing::process_ended(tool));     // reaped before send returned
  // The grandchild is not a child of this process, so send cannot reap it, and its end may show a
  // little later; hence the waiting.
  EXPECT_TRUE(testing::wait_until([&] { return testing::process_ended(grandchild); }))
      << "the grandchild in the tool's group survived";
}

TEST_F(Turn, ClosedStdoutWhileTheToolKeepsRunning) {
  // Two marker files keep the sides in step: the tool creates one after closing stdout and goes on
  // only when the test creates the other.
  fs::path closed = tmp_.path() / "closed", go = tmp_.path() / "go";
  fake_.script({kInit, "close_stdout", "touch " + closed.string(), "wait_file " + go.string(),
                "err finally", "exit 3"});
  start("hi");
  EXPECT_EQ(next(), std::optional<AgentEvent>(ev::Session{"sess-1"}));
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(closed); }));
  // The turn waits for the exit, so what the tool writes to stderr afterwards still counts.
  testing::write_file(go, "");
  EXPECT_EQ(rest(), std::vector<AgentEvent>{ev::Error{"claude exited early: exit status: 3: finally"}});
}

TEST_F(Turn, CancelWhileWaitingForTheExit) {
  fs::path closed = tmp_.path() / "closed";
  fake_.script({"close_stdout", "touch " + closed.string(), "hang"});
  start("hi");
  // With stdout closed the turn has no more lines to read, so the cancellation has to be noticed
  // by the wait for the exit.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(closed); }));
  pid_t tool = static_cast<pid_t>(fake_.record()["pid"].get<long>());
  cancel_.cancel();
  EXPECT_EQ(rest(), std::vector<AgentEvent>{});
  EXPECT_TRUE(testing::process_ended(tool));
}

TEST_F(Turn, AlreadyCancelledTokenStillStartsAndKills) {
  fake_.script({"hang"});
  // send does not look at the token before spawning; its first wait for output notices it and
  // kills the tool. As the script hangs, the turn could not end otherwise.
  cancel_.cancel();
  start("hi");
  EXPECT_EQ(rest(), std::vector<AgentEvent>{});
}

TEST_F(Turn, ReceiverGoneKillsTheTool) {
  fs::path go = tmp_.path() / "go";
  fake_.script({kInit, "wait_file " + go.string(), text_line("more"), "hang"});
  start("hi");
  EXPECT_EQ(next(), std::optional<AgentEvent>(ev::Session{"sess-1"}));
  pid_t tool = static_cast<pid_t>(fake_.record()["pid"].get<long>());
  // Dropped while the tool is held back by the marker file, so the next line is certain to find no
  // receiver. The script then hangs, which leaves killing as the only way for finish to succeed.
  receiver_.reset();
  testing::write_file(go, "");
  finish();
  EXPECT_TRUE(testing::process_ended(tool));
}

TEST(ErrorTail, KeepsTheLastBytes) {
  ErrorTail tail;
  // The spaces are stored as they are; only text() trims them.
  tail.append("  head ", 7);
  EXPECT_EQ(tail.text(), "head");
  std::string big(5000, 'z');
  // A single append larger than the limit: of 7 + 5000 bytes the first 911 go, among them all of
  // "head".
  tail.append(big.data(), big.size());
  EXPECT_EQ(tail.bytes(), std::string(4096, 'z'));
}

}  // namespace
}  // namespace tarvell::agents
