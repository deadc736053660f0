#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace tarvell::process {
namespace {

SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    auto out = run(sh(c.script));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status.code, c.code) << c.script;
    EXPECT_EQ(out->status.signal, c.signal) << c.script;
    EXPECT_EQ(out->status.success(), c.code == 0) << c.script;
  }
}

TEST(Process, CapturesBothOutputsAndCutsAtMaxBytes) {
  SpawnOptions echo;
  echo.program = "/bin/echo";
  echo.args = {"hello", "two words", "$HOME"};  // never through a shell
  auto out = run(echo);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "hello two words $HOME\n");
  EXPECT_EQ(out->err, "");

  auto both = run(sh("echo out; echo err >&2"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->out, "out\n");
  EXPECT_EQ(both->err, "err\n");

  // The rest is drained, so the writer finishes normally instead of dying on a full pipe.
  auto big = run(sh("head -c 300000 /dev/zero; echo done >&2"), 1000);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 1000u);
  EXPECT_EQ(big->err, "done\n");
  EXPECT_TRUE(big->status.success());
}

TEST(Process, TimeoutKillsTheChild) {
  auto start = std::chrono::steady_clock::now();
  auto opts = sh("echo started; sleep 30 & sleep 30");  // the background sleep holds the pipes too
  opts.new_process_group = true;
  auto out = run(opts, 1 << 20, std::chrono::milliseconds(100));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.signal, SIGKILL);
  EXPECT_FALSE(out->status.code);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(Process, WorkingDirectoryAndEnvironment) {
  auto dir = std::filesystem::temp_directory_path() / ("tarvell-process-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  SpawnOptions pwd;
  pwd.program = "/bin/pwd";
  pwd.args = {"-P"};
  pwd.cwd = dir;
  auto out = run(pwd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, std::filesystem::canonical(dir).string() + "\n");
  std::filesystem::remove_all(dir);

  SpawnOptions env;
  env.program = "/usr/bin/env";
  env.env = std::vector<std::string>{"FOO=bar", "EMPTY="};
  auto e = run(env);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->out, "FOO=bar\nEMPTY=\n");  // nothing of ours leaks in

  ::setenv("TARVELL_PROCESS_TEST", "inherited", 1);
  auto inherit = run(sh("echo $TARVELL_PROCESS_TEST"));
  ASSERT_TRUE(inherit);
  EXPECT_EQ(inherit->out, "inherited\n");
  ::unsetenv("TARVELL_PROCESS_TEST");
}

TEST(Process, GroupAndSessionLeaders) {
  // Fields 5 and 6 of /proc/<pid>/stat are the process group and the session.
  const char* script = "set -- $(cat /proc/$$/stat); echo $$ $5 $6";
  struct Row {
    const char* name;
    bool group, session;
    bool leads_group, leads_session;
  };
  const Row rows[] = {
      {"plain", false, false, false, false},
      {"new group", true, false, true, false},
      {"new session", false, true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SpawnOptions opts = sh(script);
    opts.new_process_group = row.group;
    opts.new_session = row.session;
    auto out = run(opts);
    ASSERT_TRUE(out);
    long pid = 0, group = 0, session = 0;
    ASSERT_EQ(std::sscanf(out->out.c_str(), "%ld %ld %ld", &pid, &group, &session), 3) << out->out;
    EXPECT_EQ(group == pid, row.leads_group);
    EXPECT_EQ(session == pid, row.leads_session);
  }
}

TEST(Process, OnlyTheStandardDescriptorsReachTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  auto out = run(sh("ls /proc/self/fd; readlink /proc/self/fd/0"));
  ::close(leaky);
  ASSERT_TRUE(out) << out.error();
  // ls itself holds one descriptor for the listing (3); nothing else is open.
  EXPECT_EQ(out->out, "0\n1\n2\n3\n/dev/null\n") << out->out;
}

TEST(Process, SearchPathAndSpawnErrors) {
  SpawnOptions bare;
  bare.program = "echo";
  bare.args = {"found"};
  auto missing = spawn(bare);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  bare.search_path = true;
  auto found = run(bare);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->out, "found\n");

  SpawnOptions bad_dir;
  bad_dir.program = "/bin/true";
  bad_dir.cwd = "/nonexistent/tarvell";
  auto r = spawn(bad_dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(Process, WaitReapAndKill) {
  SpawnOptions sleeper = sh("sleep 30");
  sleeper.new_process_group = true;
  auto child = spawn(sleeper);
  ASSERT_TRUE(child);
  if (long probe = ::syscall(SYS_pidfd_open, ::getpid(), 0); probe >= 0) {
    ::close(static_cast<int>(probe));
    EXPECT_GE(child->pidfd(), 0);
  }
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_FALSE(child->try_wait());
  EXPECT_FALSE(child->reaped());
  EXPECT_TRUE(child->kill(SIGTERM, true));
  auto status = child->wait();
  EXPECT_EQ(status.signal, SIGTERM);
  EXPECT_TRUE(child->reaped());
  EXPECT_EQ(child->wait().signal, SIGTERM);  // the same status again
  EXPECT_FALSE(child->kill(SIGTERM));        // reaped: the pid may belong to someone else now
  EXPECT_FALSE(child->kill(SIGTERM, true));

  SpawnOptions quick;
  quick.program = "/bin/true";
  auto done = spawn(quick);
  ASSERT_TRUE(done);
  Child moved = std::move(*done);
  std::optional<ExitStatus> st;
  for (int i = 0; i < 20000 && !st; ++i) {
    st = moved.try_wait();
    if (!st) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_FALSE(moved.kill(SIGKILL));
}

TEST(Process, StreamingFromACapturedPipe) {
  auto opts = sh("printf 'a\\nb\\n'");
  opts.capture_stdout = true;
  auto child = spawn(opts);
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->stderr_fd());
  EXPECT_EQ(::fcntl(child->stdout_fd().get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  std::string text;
  char buf[64];
  ssize_t n;
  while ((n = ::read(child->stdout_fd().get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(text, "a\nb\n");
  EXPECT_TRUE(child->wait().success());
}

}  // namespace
}  // namespace tarvell::process
