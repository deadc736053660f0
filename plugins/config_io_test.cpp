/*
 * Exercises loading and replacing TOML files on a real file system, with a separate directory for
 * each test. Links, special files and directories are planted where the configuration or its
 * temporary belongs, to see what is refused and what survives. The last test runs several writers
 * at once to show that the lock covers the whole update.
 */
#include "plugins/config_io.h"

#include <gtest/gtest.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace tarvell::plugins {
namespace {

class ConfigIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and different tests apart.
    dir_ = fs::temp_directory_path() / ("tarvell-config-io-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Gives the owner full rights again first, since remove_all cannot empty a directory it may
    // not write to.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(ConfigIo, StringListKeepsTheRestOfTheFile) {
  auto cfg = dir_ / "config.toml";
  put(cfg, "# my settings\n[home]\ncount = 6 # rows\n\n[index]\npaths = [\"~\"]\n");
  ASSERT_TRUE(config_set_string_list(cfg, "home", "pinned", {"clock", "currency:1 usd to mxn"}));
  EXPECT_EQ(get(cfg),
            "# my settings\n[home]\ncount = 6 # rows\npinned = [\"clock\", \"currency:1 usd to mxn\"]\n\n"
            "[index]\npaths = [\"~\"]\n");
  // An empty list is stored as [] and the key stays.
  ASSERT_TRUE(config_set_string_list(cfg, "home", "pinned", {}));
  EXPECT_NE(get(cfg).find("pinned = []\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / ".config.toml.tmp"));
}

TEST_F(ConfigIo, SpecialFilesInPlaceOfTheConfigurationAreRefusedAndKept) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* reason;
  };
  // A fifo could block the reader and /dev/zero has no end, so both must be refused by type. The
  // big file is "#" plus 4 << 20 characters, 4194305 bytes, one more than the limit in its
  // message.
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"big", [](const fs::path& p) { put(p, "#" + std::string(4 << 20, 'x')); }, "larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = dir_ / c.name / "config.toml";
    fs::create_directories(cfg.parent_path());
    c.plant(cfg);
    auto r = config_set_string_list(cfg, "home", "pinned", {"a"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.reason);
    EXPECT_FALSE(fs::exists(cfg.parent_path() / ".config.toml.tmp"));
    // symlink_status looks at the link itself, so this shows that the fifo and the link were not
    // replaced by a regular file. The big case is a regular file from the start and is exempt.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(cfg)) && std::string(c.name) != "big");
  }
}

TEST_F(ConfigIo, MissingFileIsCreatedBrokenFileIsLeftAlone) {
  auto cfg = dir_ / "config.toml";
  ASSERT_TRUE(config_set_string_list(cfg, "home", "pinned", {"a"}));
  EXPECT_EQ(get(cfg), "[home]\npinned = [\"a\"]\n");

  put(cfg, "[home\nbroken");
  // The parse error stops the update before the write, so the broken text is still there below.
  auto r = config_set_string_list(cfg, "home", "pinned", {"b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::InvalidData);
  EXPECT_NE(r.error().message.find("line 1"), std::string::npos) << r.error().message;
  EXPECT_EQ(get(cfg), "[home\nbroken");

  // The byte 0xff cannot occur in UTF-8, and the failure has the same kind as a syntax error.
  put(cfg, std::string("a = \"\xff\"\n"));
  auto bad = read_doc(cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoError::Kind::InvalidData);
}

TEST_F(ConfigIo, SymlinkStaysALinkAndModeIsKept) {
  fs::create_directories(dir_ / "real");
  auto real = dir_ / "real" / "config.toml";
  put(real, "a = 1\n");
  ::chmod(real.c_str(), 0600);
  // Link and target are in different folders, so the last check shows that no temporary is left
  // beside the target.
  auto link = dir_ / "config.toml";
  fs::create_symlink(real, link);
  ASSERT_TRUE(write_config_atomically(link, "a = 2\n"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(get(real), "a = 2\n");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir_ / "real" / ".config.toml.tmp"));
}

TEST_F(ConfigIo, TemporaryNameNeverFollowsAPlantedLink) {
  auto cfg = dir_ / "config.toml";
  auto victim = dir_ / "victim";
  put(victim, "precious");
  // The temporary's name is already taken by a link. Opening it for writing in the usual way would
  // follow it and overwrite the victim.
  fs::create_symlink(victim, dir_ / ".config.toml.tmp");
  put(dir_ / "config.toml", "a = 1\n");
  ASSERT_TRUE(write_config_atomically(cfg, "a = 2\n"));
  EXPECT_EQ(get(victim), "precious");
  EXPECT_EQ(get(cfg), "a = 2\n");
  // The configuration must be a new regular file, not the planted link moved into its place.
  EXPECT_FALSE(fs::is_symlink(cfg));
}

TEST_F(ConfigIo, FailedWriteRemovesTheTemporary) {
  // A directory in the file's place makes the final rename fail, also for root.
  auto cfg = dir_ / "config.toml";
  fs::create_directories(cfg);
  auto r = write_config_atomically(cfg, "a = 2\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, std::system_category().message(EISDIR));
  EXPECT_TRUE(fs::is_directory(cfg));
  EXPECT_FALSE(fs::exists(dir_ / ".config.toml.tmp"));
}

TEST_F(ConfigIo, ConcurrentWritersLoseNoUpdate) {
  auto cfg = dir_ / "config.toml";
  std::vector<std::thread> threads;
  // Four threads add ten keys each, every thread in its own section of one file. An update lost
  // between a read and a write would leave a section with fewer than 10 entries.
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the threads run; cfg can be a reference
    // because the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(config_set_string_list(cfg, "t" + std::to_string(t), "k" + std::to_string(i), {"v"}));
    });
  }
  for (auto& th : threads) th.join();
  auto doc = read_doc(cfg);
  ASSERT_TRUE(doc);
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(doc->table()["t" + std::to_string(t)].as_table()->size(), 10u) << doc->text();
}

}  // namespace
}  // namespace tarvell::plugins
