/*
 * Runs the launcher against a shell script that records its process id and arguments, then checks
 * what was started, what was logged and whether the child was reaped. The launcher returns before
 * its child has finished, so results are polled for with a deadline. Process and thread state
 * comes from /proc, which ties those checks to Linux. One test uses the real open helper in place
 * of the script.
 */
#include "launcher/platform/macos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "async/runtime.h"
#include "base/log.h"
#include "launcher/platform/process.h"

namespace tarvell::launcher::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarvell-launch-XXXXXX").string();
    // mkdtemp writes the final name over the XXXXXX in its argument, so it needs the string's own
    // writable buffer.
    root = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }
  fs::path root;
};

// Polls every 10 ms until the predicate holds or the limit passes. The predicate runs many times,
// so it must not change what it checks, and once more after the deadline, which catches a change
// during the last sleep.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each call of the fake writes "<pid>\0<arg>\0<arg>\0...\n" into calls/<pid>.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.root / "calls");
    program = dir.root / "fake-open";
    write_fake("exit 0");
    launcher = std::make_shared<MacOsLauncher>(program);
  }
  // Replaces the script at the same path, so a launcher already built on it runs the new one at
  // its next call. The record is written to a .tmp file and renamed, so it appears complete or not
  // at all. `tail` runs after that, so a fake that waits or kills itself has still left its
  // record.
  void write_fake(std::string_view tail) {
    std::ofstream(program) << "#!/bin/sh\nf='" << (dir.root / "calls").string() << "/'$$\n"
                           << "{ printf '%s\\0' $$ \"$@\"; printf '\\n'; } > \"$f.tmp\" && /bin/mv \"$f.tmp\" \"$f\"\n"
                           << tail << "\n";
    ::chmod(program.c_str(), 0755);
  }
  // The pid is the script's own $$, the same process the test later looks for in /proc.
  struct Call { pid_t pid; std::vector<std::string> args; };
  std::vector<Call> calls() {
    std::vector<Call> out;
    for (auto& e : fs::directory_iterator(dir.root / "calls")) {
      if (e.path().extension() == ".tmp") continue;
      std::string s = slurp(e.path());
      if (s.empty() || s.back() != '\n') continue;
      // Without the newline the text ends in a NUL, so the loop stops exactly at the end:
      // "71\0-R\0/x\0" gives the parts 71, -R and /x, that is pid 71 with two arguments.
      s.pop_back();
      std::vector<std::string> parts;
      std::size_t i = 0;
      while (i < s.size()) {
        auto j = s.find('\0', i);
        parts.push_back(s.substr(i, j - i));
        i = j + 1;
      }
      out.push_back({static_cast<pid_t>(std::stol(parts[0])), {parts.begin() + 1, parts.end()}});
    }
    return out;
  }
  // An exited child keeps its /proc entry as a zombie until it is waited for, so a vanished entry
  // means reaped and not just finished.
  static bool reaped(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

  std::expected<void, domain::DomainError> open(const fs::path& p) { return rt.block_on(launcher->open_path(p)); }
  std::expected<void, domain::DomainError> reveal(const fs::path& p) { return rt.block_on(launcher->reveal_path(p)); }

  // Declared first and so destroyed last: the folder outlives the runtime and the launcher.
  TempDir dir;
  fs::path program;
  async::Runtime rt{2};
  std::shared_ptr<MacOsLauncher> launcher;
};

TEST_F(LauncherTest, MissingPathIsNotFoundAndStartsNothing) {
  launcher = std::make_shared<MacOsLauncher>(program);
  auto r = open(dir.root / "missing file");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
  EXPECT_EQ(r.error().message(), "not found: " + (dir.root / "missing file").string());
  // The link itself exists but its target does not, and the check follows links.
  fs::create_symlink(dir.root / "nowhere", dir.root / "dangling");
  EXPECT_TRUE(reveal(dir.root / "dangling").error().is_not_found());
  // Gives a wrongly started fake time to leave a record before its absence is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(calls().empty());
}

TEST_F(LauncherTest, OpenAndRevealPassThePathAsOneUnchangedArgument) {
  launcher = std::make_shared<MacOsLauncher>(program);
  // Spaces, both kinds of quote, a dollar sign, a newline, a tab and a non-ASCII letter would each
  // show splitting or expansion. The newline is also why the records separate arguments with NUL.
  const fs::path odd = dir.root / "a b 'c\" $HOME \xC3\xA9\ntab\t.txt";
  std::ofstream(odd) << "x";
  log::Capture cap;
  ASSERT_TRUE(open(odd));
  ASSERT_TRUE(eventually([&] { return calls().size() == 1; }));
  EXPECT_EQ(calls()[0].args, (std::vector<std::string>{odd.string()}));
  auto info = cap.find("opening via tarvell-open");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].target, "tarvell_launcher::platform::macos");
  EXPECT_EQ(info[0].field("path")->value, odd.string());

  // Drops the first record so that the count of one below can only be the reveal.
  fs::remove_all(dir.root / "calls");
  fs::create_directories(dir.root / "calls");
  ASSERT_TRUE(reveal(dir.root));
  ASSERT_TRUE(eventually([&] { return calls().size() == 1; }));
  EXPECT_EQ(calls()[0].args, (std::vector<std::string>{"-R", dir.root.string()}));
  EXPECT_TRUE(cap.contains("revealing via tarvell-open -R"));
}

TEST_F(LauncherTest, NonZeroExitIsLoggedByTheReaper) {
  write_fake("exit 3");
  launcher = std::make_shared<MacOsLauncher>(program);
  log::Capture cap;
  ASSERT_TRUE(open(dir.root));
  ASSERT_TRUE(eventually([&] { return cap.contains("child exited non-zero"); }));
  auto w = cap.find("child exited non-zero");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].level, log::Level::Warn);
  EXPECT_EQ(w[0].target, "tarvell_launcher::platform::process");
  // This field is the opened path, unlike the record's own target, which names the logging module.
  EXPECT_EQ(w[0].field("target")->value, dir.root.string());
  EXPECT_EQ(w[0].field("status")->value, "exit status: 3");
  EXPECT_EQ(w[0].field("program")->value, "open");
}

TEST_F(LauncherTest, SuccessLogsNothingAndAKilledChildIsReported) {
  launcher = std::make_shared<MacOsLauncher>(program);
  log::Capture cap;
  ASSERT_TRUE(open(dir.root));
  // The exit status is known only once the child is waited for, so the missing warning is checked
  // after the reap.
  ASSERT_TRUE(eventually([&] { return calls().size() == 1 && reaped(calls()[0].pid); }));
  EXPECT_FALSE(cap.contains("child exited non-zero"));
  write_fake("kill -9 $$");
  ASSERT_TRUE(open(dir.root));
  ASSERT_TRUE(eventually([&] { return cap.contains("child exited non-zero"); }));
  EXPECT_EQ(cap.find("child exited non-zero")[0].field("status")->value, "signal: 9");
}

// Counts this process's threads by name. comm ends in a newline, hence the prefix match, and a
// thread that ends between listing and reading gives an empty name and is not counted.
int reaper_threads() {
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/task")) {
    std::string comm = slurp(e.path() / "comm");
    if (comm.rfind("child-reaper", 0) == 0) ++n;
  }
  return n;
}

// The fakes record themselves and then wait for the release file, so all 12 children are alive
// together and the number of reaper threads can be compared exactly. Even rounds reveal and odd
// rounds open.
TEST_F(LauncherTest, ManyOpensEachGetAReaperAndEveryChildIsReaped) {
  const auto release = dir.root / "release";
  write_fake("while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done");
  launcher = std::make_shared<MacOsLauncher>(program);
  constexpr int kCount = 12;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(i % 2 ? open(dir.root) : reveal(dir.root));
  ASSERT_TRUE(eventually([&] { return calls().size() == kCount; }));
  // Each reaper names itself once it runs, which may be after its child has.
  EXPECT_TRUE(eventually([&] { return reaper_threads() == kCount; })) << reaper_threads();
  std::ofstream(release) << "";
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : calls())
      if (!reaped(c.pid)) return false;
    return true;
  }));
  EXPECT_TRUE(eventually([] { return reaper_threads() == 0; }));
}

// The real open helper: an application's desktop entry starts the
// application, not an editor showing the file.
TEST_F(LauncherTest, OpeningADesktopEntryThroughTheOpenHelperRunsItsProgram) {
  const fs::path marker = dir.root / "marker";
  const fs::path app = dir.root / "my app";
  std::ofstream(app) << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << marker.string() << ".tmp' && /bin/mv '" << marker.string()
                     << ".tmp' '" << marker.string() << "'\n";
  ::chmod(app.c_str(), 0755);
  const fs::path entry = dir.root / "org.example.MyApp.desktop";
  // Exec quotes the program because its path holds a space. No file is passed on, so %U yields no
  // argument and the marker holds just "--new-window|".
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=My App\nExec=\"" << app.string()
                       << "\" --new-window %U\n";
  launcher = std::make_shared<MacOsLauncher>(TARVELL_OPEN_TOOL);
  log::Capture cap;
  ASSERT_TRUE(open(entry));
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
  EXPECT_EQ(slurp(marker), "--new-window|");
  // Waits for the reaper to end first, so that a warning would have been logged by the next check.
  EXPECT_TRUE(eventually([&] { return reaper_threads() == 0; }));
  EXPECT_FALSE(cap.contains("child exited non-zero"));
}

TEST_F(LauncherTest, UnstartableProgramIsAStorageError) {
  // The opened folder exists, so the existence check passes and the failure comes from starting
  // the program.
  launcher = std::make_shared<MacOsLauncher>(dir.root / "no-such-program");
  auto r = open(dir.root);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_storage());
  EXPECT_EQ(r.error().message().rfind("storage error: ", 0), 0u);
}

}  // namespace
}  // namespace tarvell::launcher::platform
