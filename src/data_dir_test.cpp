/*
 * Runs the start-up folder code and the window position file against real temporary trees and
 * checks both what lands on disk and what is logged. Tests that touch the disk build their own
 * TempTree, and a log::Capture opened before the call under test collects the lines that are then
 * looked up by message and field. The lock tests play both instances inside one process, which
 * works because flock ties a lock to the open file description and not to the process.
 */
#include "src/data_dir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "src/test_support.h"
#include "src/window_state.h"

extern char** environ;

namespace tarvell::shell {
namespace {

using testing::TempTree;

TEST(DataDirTest, ResolvesFromTheEnvironment) {
  struct Row {
    const char* name;
    // Filled in the order TARVELL_HOME, XDG_CONFIG_HOME, HOME, USERPROFILE. Nothing means unset,
    // which is not the same as empty: an empty TARVELL_HOME warns, an unset one does not.
    Env env;
    std::optional<std::string> dir;  // nothing: the home_dir error
    bool warns;
  };
  const std::optional<std::string> none;
  const Row rows[] = {
      {"TARVELL_HOME absolute is the folder itself", {"/tmp/x", "/cfg", "/home/u", none}, "/tmp/x", false},
      {"TARVELL_HOME relative is ignored", {"relative/dir", none, "/home/u", none}, "/home/u/.config/tarvell", true},
      {"TARVELL_HOME empty is ignored", {"", "/cfg", "/home/u", none}, "/cfg/tarvell", true},
      {"XDG_CONFIG_HOME absolute", {none, "/cfg", "/home/u", none}, "/cfg/tarvell", false},
      {"XDG_CONFIG_HOME relative, silently", {none, "cfg", "/home/u", none}, "/home/u/.config/tarvell", false},
      {"XDG_CONFIG_HOME empty, silently", {none, "", "/home/u", none}, "/home/u/.config/tarvell", false},
      {"USERPROFILE when HOME is unset", {none, none, none, "/users/u"}, "/users/u/.config/tarvell", false},
      {"USERPROFILE when HOME is relative", {none, none, "home", "/users/u"}, "/users/u/.config/tarvell", false},
      {"no home at all", {none, none, none, none}, none, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row, so a warning from one row cannot be counted in the next.
    log::Capture cap;
    auto dir = resolve_data_dir(row.env);
    if (row.dir) {
      ASSERT_TRUE(dir.has_value()) << dir.error();
      EXPECT_EQ(dir->string(), *row.dir);
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error(), "cannot determine home directory: $HOME and %USERPROFILE% are unset");
    }
    auto warned = cap.find("TARVELL_HOME is not absolute, ignored");
    // Checked in both directions: the rows with a relative or empty XDG_CONFIG_HOME must stay
    // silent. The size is asserted first because the next line indexes warned[0].
    ASSERT_EQ(warned.size(), row.warns ? 1u : 0u);
    if (row.warns) EXPECT_EQ(testing::field(warned[0], "path"), *row.env.tarvell_home);
  }
}

TEST(DataDirTest, NewFolderIsPrivateAndExistingModeIsKept) {
  TempTree t;
  // Under 022 a folder asked for with 0777 would come out as 0755, so the 0700 below has to come
  // from prepare_data_dir itself. The mask belongs to the whole process and is put back before the
  // first ASSERT, which could leave the test early.
  const mode_t old = ::umask(022);
  log::Capture cap;
  auto paths = prepare_data_dir(t.path("a/b/data"));
  ::umask(old);
  ASSERT_TRUE(paths.has_value()) << paths.error();
  // The missing parents count too: a and a/b must be as private as the data directory.
  for (const char* made : {"a", "a/b", "a/b/data"}) {
    SCOPED_TRACE(made);
    struct stat st {};
    ASSERT_EQ(::stat(t.path(made).c_str(), &st), 0);
    // 07777 drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  for (const auto& inner : {paths->plugins, paths->builtin_plugins, paths->icons, paths->themes})
    EXPECT_TRUE(std::filesystem::is_directory(inner)) << inner;
  EXPECT_EQ(paths->config, t.path("a/b/data/config.toml"));
  EXPECT_EQ(paths->db, t.path("a/b/data/tarvell.db"));
  EXPECT_FALSE(cap.contains("data directory is writable by other users"));
  ASSERT_EQ(cap.find("tarvell home directory").size(), 1u);

  // An existing group-writable folder keeps its mode and is warned about.
  const auto shared = t.dir("shared");
  ::chmod(shared.c_str(), 0775);
  // A second capture, so that the lines of the first call stay out of the count below.
  log::Capture cap2;
  ASSERT_TRUE(prepare_data_dir(shared).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  auto warned = cap2.find("data directory is writable by other users");
  ASSERT_EQ(warned.size(), 1u);
  // The mode is logged in octal without a leading zero, so 0775 reads "775".
  EXPECT_EQ(testing::field(warned[0], "mode"), "775");
  EXPECT_EQ(testing::field(warned[0], "path"), shared.string());
}

TEST(DataDirTest, DataDirThatCannotBeMadeEndsStartUpInnerFolderOnlyWarns) {
  TempTree t;
  t.file("blocker", "a file where a folder must go");
  // A folder cannot be made below a regular file, so this fails with ENOTDIR whatever rights the
  // test runs with.
  auto failed = prepare_data_dir(t.path("blocker/data"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("Not a directory"), std::string::npos) << failed.error();
  // A regular file at the data directory's own path is an error as well; that something exists
  // there is not enough.
  EXPECT_FALSE(prepare_data_dir(t.path("blocker")).has_value());

  t.file("data/themes", "a file where the themes folder must go");
  log::Capture cap;
  auto paths = prepare_data_dir(t.path("data"));
  ASSERT_TRUE(paths.has_value());
  auto warned = cap.find("could not create directory");
  // Exactly one warning: the other inner folders must have been made without trouble.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(testing::field(warned[0], "path"), t.path("data/themes").string());
  EXPECT_TRUE(std::filesystem::is_directory(paths->icons));
}

TEST(InstanceLockTest, SecondTakerSeesAnotherInstanceFirstKeepsTheLock) {
  TempTree a, b;
  auto first = InstanceLock::take(a.root());
  ASSERT_EQ(first.outcome(), InstanceLock::Outcome::Held);
  log::Capture cap;
  // The second take opens the file anew and so gets its own file description, which conflicts with
  // the first even in the same process. An fcntl record lock would not conflict here.
  auto second = InstanceLock::take(a.root());
  EXPECT_EQ(second.outcome(), InstanceLock::Outcome::AnotherInstance);
  // -1 stands for no descriptor held.
  EXPECT_EQ(second.fd(), -1);
  EXPECT_TRUE(cap.contains("another tarvell instance is running for this data dir; exiting"));

  // The first still holds it: a third open file description cannot lock.
  const int probe = ::open((a.root() / "tarvell.lock").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  // LOCK_NB makes flock return at once; without it the test would hang on the lock that first
  // holds.
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  first.release();
  // The same probe succeeds once first is released, so the lock goes with release() and does not
  // wait for the destructor.
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);

  // The lock is per data directory: a second folder can be locked whatever happened in the first.
  auto other = InstanceLock::take(b.root());
  EXPECT_EQ(other.outcome(), InstanceLock::Outcome::Held);
}

TEST(InstanceLockTest, FolderInThePlaceOfTheLockFileContinuesUnlocked) {
  TempTree t;
  // A folder cannot be opened for writing, so take fails at the open with EISDIR and never reaches
  // the lock.
  t.dir("tarvell.lock");
  log::Capture cap;
  auto lock = InstanceLock::take(t.root());
  EXPECT_EQ(lock.outcome(), InstanceLock::Outcome::Unlocked);
  auto warned = cap.find("could not open the instance lock file; continuing unlocked");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(testing::field(warned[0], "error"), "Is a directory");
}

TEST(InstanceLockTest, PlainPosixSpawnChildDoesNotInheritTheLock) {
  TempTree t;
  auto lock = InstanceLock::take(t.root());
  ASSERT_EQ(lock.outcome(), InstanceLock::Outcome::Held);
  // posix_spawn without file actions closes nothing, as Qt's own launches do.
  const std::string out = t.path("fds.txt").string();
  // The shell expands $$ to its own pid, so the listing shows the descriptors of the spawned
  // process.
  const std::string script = "ls -l /proc/$$/fd > '" + out + "'";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  // The listing is complete only after the child has ended, so wait before reading it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string listing = testing::slurp(out);
  // Guards the next check: an empty or failed listing would also lack tarvell.lock and pass for
  // the wrong reason.
  ASSERT_NE(listing.find("fds.txt"), std::string::npos) << "the listing names the child's own descriptors";
  EXPECT_EQ(listing.find("tarvell.lock"), std::string::npos) << listing;
}

TEST(WindowStateTest, ReadsAndWritesTheSavedOrigin) {
  struct ReadRow {
    const char* text;
    std::optional<window_state::Origin> want;
  };
  const std::optional<window_state::Origin> none;
  // The limit of 100000 is inclusive on both sides, so 100000.0 is read and 100000.5 is not. TOML
  // allows inf and nan as floats, so those rows parse and must be refused by value. Integers are
  // accepted, strings are not, unknown keys are ignored, and one bad line or byte discards the
  // whole file even after a good x and y.
  const ReadRow reads[] = {
      {"x = 12\ny = -30.5\n", window_state::Origin{12.0, -30.5}},
      {"x = 100000.0\ny = 0\n", window_state::Origin{100000.0, 0.0}},
      {"x = -100000\ny = 1\nother = \"kept out\"\n", window_state::Origin{-100000.0, 1.0}},
      {"x = 100000.5\ny = 0\n", none},
      {"x = inf\ny = 0\n", none},
      {"x = nan\ny = 0\n", none},
      {"x = \"12\"\ny = 0\n", none},
      {"x = 12\n", none},
      {"x = 12\ny = [\n", none},
      {"x = 1\ny = 2\n\xff\n", none},
  };
  TempTree t;
  const auto path = t.path("window-state.toml");
  for (const auto& row : reads) {
    SCOPED_TRACE(row.text);
    t.file("window-state.toml", row.text);
    EXPECT_EQ(window_state::read_saved_origin(path), row.want);
  }
  // A missing file gives the same answer as an unreadable one: no saved origin.
  EXPECT_EQ(window_state::read_saved_origin(t.path("missing.toml")), none);

  struct WriteRow {
    double x, y;
    const char* text;
    std::optional<window_state::Origin> read_back;
  };
  // Values are written with one decimal, so 12.34 becomes 12.3 and -3 becomes -3.0. Saving does
  // not apply the range limit: 10000000 is written without a warning and refused only when read
  // back.
  const WriteRow writes[] = {
      {120, 640.5, "x = 120.0\ny = 640.5\n", window_state::Origin{120, 640.5}},
      {12.34, -3, "x = 12.3\ny = -3.0\n", window_state::Origin{12.3, -3.0}},
      {10000000, 1, "x = 10000000.0\ny = 1.0\n", none},
  };
  for (const auto& row : writes) {
    SCOPED_TRACE(row.text);
    log::Capture cap;
    window_state::save_origin(path, row.x, row.y);
    EXPECT_EQ(testing::slurp(path), row.text);
    EXPECT_EQ(window_state::read_saved_origin(path), row.read_back);
    EXPECT_FALSE(cap.contains("could not save window position"));
  }
}

TEST(WindowStateTest, FailedSaveWarnsAndLeavesTheOldFile) {
  TempTree t;
  // A folder with something in it can be neither opened for writing nor replaced by renaming a
  // file over it, so the save fails either way.
  t.dir("window-state.toml/inner");
  log::Capture cap;
  window_state::save_origin(t.path("window-state.toml"), 1, 2);
  auto warned = cap.find("could not save window position");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(testing::field(warned[0], "path"), t.path("window-state.toml").string());
  EXPECT_TRUE(std::filesystem::is_directory(t.path("window-state.toml/inner")));
}

}  // namespace
}  // namespace tarvell::shell
