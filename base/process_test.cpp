#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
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

// The process state letter of `pid` ('Z' once dead but not reaped), or none once it is gone.
std::optional<char> process_state(const std::string& pid) {
  std::string stat;
  if (!(std::getline(std::ifstream("/proc/" + pid + "/stat"), stat))) return std::nullopt;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

TEST(Process, TimeoutKillsTheChild) {
  const auto marker = std::filesystem::temp_directory_path() / ("tarvell-timeout-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  // The background job holds the pipes too and leaves a mark if it outlives the timeout.
  auto opts = sh("(sleep 30; : > \"$1\") & echo $!; sleep 30");
  opts.args.insert(opts.args.end(), {"sh", marker.string()});
  opts.new_process_group = true;
  // The timeout grows until the shell has started its job: a loaded machine may not start it at once.
  std::string job;
  for (int ms = 100; job.empty() && ms <= 51200; ms *= 2) {
    auto out = run(opts, 1 << 20, std::chrono::milliseconds(ms));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.signal, SIGKILL);
    EXPECT_FALSE(out->status.code);
    if (out->out.ends_with('\n')) job = out->out.substr(0, out->out.size() - 1);
  }
  ASSERT_FALSE(job.empty());
  // Killed with the group, the job dies without its mark; a run that waited
  // for the pipes to close would only return once it had left it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (auto s = process_state(job); s && *s != 'Z'; s = process_state(job)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the background job outlived the kill";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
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
