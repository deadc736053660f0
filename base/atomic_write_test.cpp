/*
 * Runs write_atomic against a real temporary folder and judges it by what is left on disk: the
 * target's bytes, its permissions and the folder's full listing. Each test gets a folder of its
 * own, named from the process id and the test name, so parallel runs do not meet. The listing
 * shows whether a temporary file was left behind, after success, failure or concurrent writing
 * alike.
 */
#include "base/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace tarvell {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AtomicWrite : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarvell-atomic-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Permissions are given back first, because a folder its owner may not write to cannot be
  // emptied. The error codes keep a failed cleanup from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(AtomicWrite, CreatesAndReplacesLeavingNoTemporary) {
  auto file = dir_ / "config.toml";
  ASSERT_TRUE(write_atomic(file, "a = 1\n"));
  EXPECT_EQ(slurp(file), "a = 1\n");
  // The explicit length carries the string past its embedded NUL; without it the string would end
  // after five characters. Ten counts the nine characters written plus the literal's own
  // terminator.
  ASSERT_TRUE(write_atomic(file, std::string("b = \"\0x\"\n", 10)));
  EXPECT_EQ(slurp(file), std::string("b = \"\0x\"\n", 10));
  ASSERT_TRUE(write_atomic(file, ""));
  EXPECT_EQ(slurp(file), "");
  EXPECT_EQ(names(), (std::vector<std::string>{"config.toml"}));
}

TEST_F(AtomicWrite, ReplacesAStaleTemporaryAndKeepsPermissions) {
  auto file = dir_ / "keys.toml";
  ASSERT_TRUE(write_atomic(file, "old"));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  {
    // The inner scope closes the stream, so these bytes are on disk before write_atomic runs.
    // Being longer than "new", they would show as a tail if the temporary were reused without
    // truncation.
    std::ofstream stale(dir_ / ".keys.toml.tmp");
    stale << "left over from a crash, much longer than the new contents";
  }
  ASSERT_TRUE(write_atomic(file, "new"));
  EXPECT_EQ(slurp(file), "new");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names(), (std::vector<std::string>{"keys.toml"}));
}

TEST_F(AtomicWrite, FailureLeavesTheFileAndRemovesTheTemporary) {
  auto missing = write_atomic(dir_ / "no" / "such" / "dir.toml", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  // Renaming over a directory fails after the temporary was written.
  fs::create_directories(dir_ / "taken");
  fs::create_directories(dir_ / "taken" / "inside");
  auto over_dir = write_atomic(dir_ / "taken", "x");
  ASSERT_FALSE(over_dir);
  EXPECT_FALSE(over_dir.error().empty());
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
  EXPECT_EQ(names(), (std::vector<std::string>{"taken"}));
}

TEST_F(AtomicWrite, ConcurrentWritersNeverTearTheFile) {
  auto file = dir_ / "config.toml";
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      // Each writer fills its body with one letter, so a file mixed from two writers would hold
      // two different letters.
      std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_atomic(file, body));
    });
  for (auto& w : writers) w.join();
  std::string got = slurp(file);
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
  EXPECT_EQ(names(), (std::vector<std::string>{"config.toml"}));
}

}  // namespace
}  // namespace tarvell
