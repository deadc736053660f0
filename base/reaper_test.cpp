/*
 * Starts real shell children, hands them to the reaper and checks the callback's result, thread
 * name and captured text. The callbacks run on the reaper's thread and fill an Ended on the test's
 * stack, which the test waits on before it looks at anything.
 */
#include "base/reaper.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace tarvell::process {
namespace {

// Collects what the reaper thread reports, with the name it ran under.
struct Ended {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<WaitResult> result;
  std::string thread_name;

  void set(const WaitResult& r) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Held through the notify: the waiting test cannot return, and so destroy this object, while
    // the condition variable is still in use.
    std::lock_guard lock(mu);
    result = r;
    thread_name = name;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu);
    // The predicate covers a child that ended before the test began to wait; the timeout turns a
    // lost callback into a failure rather than a hang.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return result.has_value(); });
  }
};

TEST(Reaper, ReportsEachEndOnANamedThread) {
  struct Case {
    std::string script;
    std::string described;
  };
  const std::vector<Case> cases = {
      {"exit 0", "exit status: 0"},
      {"exit 3", "exit status: 3"},
      {"kill -KILL $$", "signal: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    SpawnOptions opts;
    opts.program = "/bin/sh";
    opts.args = {"-c", c.script};
    auto child = spawn(opts);
    ASSERT_TRUE(child) << child.error();
    Ended ended;
    ASSERT_TRUE(reap_in_background(std::move(*child), "a-very-long-reaper-name",
                                   [&](const WaitResult& r) { ended.set(r); }));
    ASSERT_TRUE(ended.wait());
    ASSERT_TRUE(*ended.result);
    EXPECT_EQ(describe(**ended.result), c.described);
    EXPECT_EQ(ended.thread_name, "a-very-long-rea");  // cut to what Linux keeps
  }
}

TEST(Reaper, AChildReapedElsewhereIsAFailedWait) {
  SpawnOptions opts;
  opts.program = "/bin/true";
  auto child = spawn(opts);
  ASSERT_TRUE(child);
  int st = 0;
  // Taking the status here leaves nothing for the reaper's own wait, which must come back as an
  // error and not as an exit.
  ASSERT_EQ(::waitpid(child->pid(), &st, 0), child->pid());
  Ended ended;
  ASSERT_TRUE(reap_in_background(std::move(*child), "reaper", [&](const WaitResult& r) { ended.set(r); }));
  ASSERT_TRUE(ended.wait());
  EXPECT_FALSE(*ended.result);
}

// A child that writes far more than a pipe holds still ends and is reaped;
// the end of what it wrote comes with its status.
TEST(Reaper, HandsOverTheEndOfWhatTheChildSaid) {
  struct Case {
    std::string script;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"echo 'no such thing' >&2; exit 3", "no such thing\n"},
      {"head -c 300000 /dev/zero | tr '\\0' x >&2; echo last >&2; exit 3", "xxxxxxlast\n"},
      {"exit 3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    SpawnOptions opts;
    opts.program = "/bin/sh";
    opts.args = {"-c", c.script};
    opts.capture_stderr = true;
    auto child = spawn(opts);
    ASSERT_TRUE(child) << child.error();
    Ended ended;
    std::string said;
    ASSERT_TRUE(reap_in_background(std::move(*child), "reaper", 11, [&](const WaitResult& r, std::string_view err) {
      // Stored before set(), whose mutex makes it visible to the test thread once wait() returns.
      said = std::string(err);
      ended.set(r);
    }));
    ASSERT_TRUE(ended.wait());
    ASSERT_TRUE(*ended.result);
    EXPECT_EQ(describe(**ended.result), "exit status: 3");
    // With 11 bytes kept, the 14 bytes of "no such thing\n" arrive as "such thing\n"; the long
    // output's tail is exactly 11 bytes and the silent child gives an empty text.
    EXPECT_EQ(said, c.tail.size() > 11 ? c.tail.substr(c.tail.size() - 11) : c.tail);
  }
}

}  // namespace
}  // namespace tarvell::process
