/*
 * Runs the launch calls against small shell scripts in place of the open program, so the tests
 * decide what it records, prints and returns. A launch comes back before its script has ended; the
 * script's effects are therefore waited for by polling a file, the captured log lines or the
 * thread names, with a deadline of 30 seconds. Refused calls and failed starts are settled when
 * the call returns and are checked at once. A machine gets its program path from env(), so
 * `program` has to be set before the machine is built.
 */
#include "plugins/launch_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "plugins/api_test_support.h"

namespace tarvell::plugins {
namespace {

using testing::ApiMachine;
using testing::manifest;

// A recording fake of the open program: each run appends its arguments, one
// per line in brackets, then "END".
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override { fake(0); }
  void fake(int status) {
    program = dir.path() / "open";
    // The brackets show where an argument starts and ends: an empty one is recorded as [] and one
    // with a space stays on one line. The temporary stream closes at the end of this statement,
    // which matters because Linux does not execute a file that is still open for writing.
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> '" << log_path().string()
                           << "'\necho END >> '" << log_path().string() << "'\nexit " << status << "\n";
    ::chmod(program.c_str(), 0755);
  }
  std::filesystem::path log_path() const { return dir.path() / "calls.log"; }
  // Gives "" while no run has created the file yet.
  std::string log() const {
    std::ifstream in(log_path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The log once `runs` runs have finished writing (generous deadline).
  std::string log_after(std::size_t runs) const {
    // END is the last thing a run writes, so counting the marks counts finished runs, and no
    // half-written record is compared. After the deadline the text is returned as it is, so the
    // caller's comparison fails and shows what was there.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::string text = log();
      std::size_t ends = 0;
      for (std::size_t at = 0; (at = text.find("END\n", at)) != std::string::npos; at += 4) ++ends;
      if (ends >= runs || std::chrono::steady_clock::now() > deadline) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Copies the path as it is now. Tests that need another script write it to the same path.
  HostEnv env() const {
    HostEnv e;
    e.open_program = program;
    return e;
  }
  // Tries `pred` at once and then about every 2 ms; false means that 30 seconds passed without
  // success.
  template <class Pred>
  static bool eventually(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  testing::TempDir dir;
  std::filesystem::path program;
};

TEST_F(LaunchTest, ArgumentListsReachTheOpenProgram) {
  ApiMachine m(manifest("\"launch\""), env());
  struct Case {
    std::string call;
    std::string args;  // what the fake recorded
  };
  // No table, an empty one and nil all give the short -a form. One entry is enough to switch to
  // -na with --args, and the list ends at the first nil, so 'third' is not passed on.
  const std::vector<Case> cases = {
      {"tarvell.launch.app('Safari')", "[-a]\n[Safari]\n"},
      {"tarvell.launch.app('Safari', {})", "[-a]\n[Safari]\n"},
      {"tarvell.launch.app('Safari', nil)", "[-a]\n[Safari]\n"},
      {"tarvell.launch.app('Google Chrome', {'--new-window'})", "[-na]\n[Google Chrome]\n[--args]\n[--new-window]\n"},
      {"tarvell.launch.app('App', {'-x', 'two words', [[it's \"quoted\"]], ''})",
       "[-na]\n[App]\n[--args]\n[-x]\n[two words]\n[it's \"quoted\"]\n[]\n"},
      {"tarvell.launch.app('App', {'first', nil, 'third'})", "[-na]\n[App]\n[--args]\n[first]\n"},
      {"tarvell.launch.app('App', {42, 1.5})", "[-na]\n[App]\n[--args]\n[42]\n[1.5]\n"},
      {"tarvell.launch.app('')", "[-a]\n[]\n"},
      {"tarvell.launch.app(7)", "[-a]\n[7]\n"},
      {"tarvell.launch.open('Preview', '/tmp/a file.pdf')", "[-a]\n[Preview]\n[/tmp/a file.pdf]\n"},
      {"tarvell.launch.open('Safari', 'https://example.com/?q=-x')", "[-a]\n[Safari]\n[https://example.com/?q=-x]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // Each case starts with no log, so one END is its own. The case before has already been waited
    // for and cannot write late.
    std::filesystem::remove(log_path());
    EXPECT_EQ(m.eval("return " + c.call), "true");
    EXPECT_EQ(log_after(1), c.args + "END\n");
  }
}

TEST_F(LaunchTest, RefusalsStartNothing) {
  ApiMachine m(manifest("\"launch\""), env());
  struct Case {
    std::string call;
    std::string message;  // the warning; empty: a raised error instead
    std::string app;
    // The default lets the refused cases leave this out.
    std::string raised = {};
  };
  const std::string tail = " starts with '-' and would be read as an option of open";
  // open('-a', '-t') has two values that start with a hyphen; the app name is checked first, so it
  // is the one reported.
  const std::vector<Case> cases = {
      {"tarvell.launch.app('-x')", "tarvell.launch.app refused: app name \"-x\"" + tail, "-x"},
      {"tarvell.launch.app('--help', {'a'})", "tarvell.launch.app refused: app name \"--help\"" + tail, "--help"},
      {"tarvell.launch.open('-a', '-t')", "tarvell.launch.open refused: app name \"-a\"" + tail, "-a"},
      {"tarvell.launch.open('Preview', '-t')", "tarvell.launch.open refused: target \"-t\"" + tail, "Preview"},
      {"tarvell.launch.app('App', {'ok', true})", "", "",
       "bad argument #2: error converting Lua boolean to string (expected string or number)"},
      {"tarvell.launch.app('App', 'x')", "", "", "bad argument #2: error converting Lua string to table"},
      {"tarvell.launch.open('App')", "", "", "bad argument #2: error converting Lua nil to string (expected string or number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // A new capture for each case keeps earlier warnings out of the count below.
    log::Capture capture;
    if (c.message.empty()) {
      EXPECT_EQ(m.error_of("return " + c.call), c.raised);
      continue;
    }
    EXPECT_EQ(m.eval("return " + c.call), "false");
    auto warnings = capture.find(c.message);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("app")->value, c.app);
  }
  // One launch after all of them: only its run was ever recorded.
  EXPECT_EQ(m.eval("return tarvell.launch.app('Last')"), "true");
  // The comparison is exact, so lines recorded by one of the refused calls would make it fail.
  EXPECT_EQ(log_after(1), "[-a]\n[Last]\nEND\n");
}

// Linux lists a process's threads under /proc/self/task, with the name of each in `comm`. The
// kernel keeps at most 15 characters of a name; "open-reaper" has 11 and is found whole.
int open_reapers() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "open-reaper") ++n;
  }
  return n;
}

TEST_F(LaunchTest, EachRunIsWaitedForByAnOpenReaper) {
  const auto release = dir.path() / "release";
  program = dir.path() / "open";
  // The script runs until the release file exists. One that ended at once could take its reaper
  // with it before the threads are counted.
  std::ofstream(program) << "#!/bin/sh\nwhile [ ! -e '" << release.string() << "' ]; do sleep 0.05; done\n";
  ::chmod(program.c_str(), 0755);
  ApiMachine m(manifest("\"launch\""), env());
  EXPECT_EQ(m.eval("return tarvell.launch.app('A')"), "true");
  EXPECT_EQ(m.eval("return tarvell.launch.open('B', '/x')"), "true");
  // Two at the same time show that the launches do not share one waiting thread.
  EXPECT_TRUE(eventually([] { return open_reapers() == 2; }));
  // Creating the file lets both scripts end, and their reapers must then go away as well.
  std::ofstream(release) << "";
  EXPECT_TRUE(eventually([] { return open_reapers() == 0; }));
}

// What the open program says when it fails reaches the user as the plugin's
// error toast: its last line, once; a failure without a word only the log.
TEST_F(LaunchTest, TheOpenProgramsReasonBecomesTheToast) {
  struct Case {
    const char* name;
    std::string script;  // after the shebang
    bool fails;
    std::vector<std::string> toasts;
  };
  const std::vector<Case> cases = {
      {"one line", "echo 'no settings application found' >&2\nexit 1\n", true, {"no settings application found"}},
      {"the last of several", "echo 'first' >&2\necho 'Unable to find application named x' >&2\nexit 1\n", true,
       {"Unable to find application named x"}},
      {"silent", "exit 3\n", true, {}},
      {"a success that talks", "echo 'chatter' >&2\ntouch '" + (dir.path() / "ran").string() + "'\nexit 0\n", false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    program = dir.path() / "open";
    const auto ran = dir.path() / "ran";
    // A marker left by an earlier case would end the wait for this one too soon.
    std::filesystem::remove(ran);
    std::ofstream(program) << "#!/bin/sh\n" << c.script;
    ::chmod(program.c_str(), 0755);
    // A new machine for each case starts without alerts, so the toasts below come from this run.
    ApiMachine m(manifest("\"launch\""), env());
    log::Capture capture;
    EXPECT_EQ(m.eval("return tarvell.launch.open('System Settings', 'x-apple.systempreferences:x')"), "true");
    // A failure's toast goes out before its log line; a success says nothing.
    if (c.fails) {
      ASSERT_TRUE(eventually([&] { return capture.contains("tarvell-open exited non-zero"); }));
    } else {
      // A success writes no log line to wait for, so the script itself leaves the marker.
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ran); }));
    }
    std::vector<std::string> toasts;
    for (const auto& a : m.alerts())
      if (const auto* e = std::get_if<domain::alert::Error>(&a.kind)) toasts.push_back(e->message);
    EXPECT_EQ(toasts, c.toasts);
  }
}

TEST_F(LaunchTest, FailuresOfTheOpenProgramReachTheLog) {
  fake(3);
  ApiMachine m(manifest("\"launch\""), env());
  log::Capture capture;
  // true only says that the program was started; its exit status of 3 is known later and reaches
  // the log alone.
  EXPECT_EQ(m.eval("return tarvell.launch.app('No Such App')"), "true");
  ASSERT_TRUE(eventually([&] { return capture.contains("tarvell-open exited non-zero"); }));
  auto warnings = capture.find("tarvell-open exited non-zero");
  EXPECT_EQ(warnings[0].field("app")->value, "No Such App");
  EXPECT_EQ(warnings[0].field("status")->value, "exit status: 3");

  HostEnv missing;
  // With no such file the start itself fails, so the call gives false and the warning is there
  // without polling.
  missing.open_program = dir.path() / "no-such-open";
  ApiMachine broken(manifest("\"launch\""), missing);
  EXPECT_EQ(broken.eval("return tarvell.launch.app('Safari')"), "false");
  auto failed = capture.find("tarvell.launch.app failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("app")->value, "Safari");
  EXPECT_EQ(failed[0].field("error")->value, "No such file or directory");
  EXPECT_EQ(broken.eval("return tarvell.launch.open('Preview', '/x')"), "false");
  // The message carries the name of the call that failed, so open's failure is counted apart from
  // app's.
  EXPECT_EQ(capture.find("tarvell.launch.open failed").size(), 1u);
}

}  // namespace
}  // namespace tarvell::plugins
