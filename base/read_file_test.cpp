/*
 * Checks both readers against real files in a temporary directory of each test's own. The fixture
 * creates the directory before a test and removes it afterwards, and write() fills it with the
 * files the cases need. The tests cover sizes around the limits, paths that are not regular files,
 * symbolic links and a missing file.
 */
#include "base/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tarvell {
namespace {

namespace fs = std::filesystem;

class ReadFile : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("tarvell-read-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code the removal does not throw, so a failed cleanup does not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_;
};

TEST_F(ReadFile, ReadsRegularFilesUpToTheirCap) {
  struct Case {
    std::string bytes;
    std::size_t cap;
    bool ok;
  };
  // The pairs sit on both sides of the cap: exactly at it passes, one byte over fails. An empty
  // file passes even with a cap of 0, and an embedded zero byte must survive.
  const Case cases[] = {
      {"", 0, true},
      {"hello", 5, true},
      {"hello", 4, false},
      {std::string(100000, 'x'), 100000, true},
      {std::string(100001, 'x'), 100000, false},
      {std::string("a\0b", 3), 16, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    auto p = write("f" + std::to_string(i++), c.bytes);
    auto r = read_file(p, c.cap);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.bytes);
    } else {
      EXPECT_EQ(r.error().kind, ReadFileError::Kind::TooLarge);
      EXPECT_EQ(r.error().message(), p.string() + ": larger than " + std::to_string(c.cap) + " bytes");
    }
  }
}

TEST_F(ReadFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  // Nobody writes to this FIFO, so a blocking open would hang the test here.
  auto fifo = dir_ / "manifest.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto zero = dir_ / "zero.png";
  // /dev/zero has no end, and the link to it must be judged by its target.
  fs::create_symlink("/dev/zero", zero);
  fs::create_directory(dir_ / "folder.lua");
  for (const auto& p : {fifo, zero, dir_ / "folder.lua"}) {
    SCOPED_TRACE(p.string());
    for (auto r : {read_file(p, 1 << 20), read_file_head(p, 1 << 20)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ReadFileError::Kind::NotRegular);
      EXPECT_EQ(r.error().reason, "not a regular file");
    }
  }
}

TEST_F(ReadFile, HeadTakesAtMostItsLimitOfAnyLength) {
  struct Case {
    std::string bytes;
    std::size_t limit;
    std::string want;
  };
  // The last file is longer than its limit and must be cut without an error.
  const Case cases[] = {
      {"", 8, ""},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {std::string(200000, 'x'), 65536, std::string(65536, 'x')},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    auto r = read_file_head(write("h" + std::to_string(i++), c.bytes), c.limit);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(ReadFile, FollowsLinksToRegularFilesAndNamesMissingOnes) {
  auto target = write("target", "abc");
  fs::create_symlink(target, dir_ / "link");
  auto r = read_file(dir_ / "link", 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "abc");

  // A missing file must keep its errno as well as the system's text.
  auto missing = read_file(dir_ / "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ReadFileError::Kind::Os);
  EXPECT_EQ(missing.error().os_error, ENOENT);
  EXPECT_NE(missing.error().message().find("No such file or directory (os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace tarvell
