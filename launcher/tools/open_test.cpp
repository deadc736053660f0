#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fakes of xdg-open and gdbus on PATH that record their arguments, one per line.
class OpenToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarvell-open-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "bin");
    fake("xdg-open", 0);
    fake("gdbus", 0);
  }
  void TearDown() override { fs::remove_all(root); }
  void fake(const std::string& name, int status) {
    auto p = root / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (root / (name + ".log")).string() << "'\nexit "
                     << status << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string log(const std::string& name) { return slurp(root / (name + ".log")); }
  int run(std::vector<std::string> args) {
    tarvell::process::SpawnOptions o;
    o.program = TARVELL_OPEN_TOOL;
    o.args = std::move(args);
    o.cwd = root;
    o.env = std::vector<std::string>{"PATH=" + (root / "bin").string()};
    auto child = tarvell::process::spawn(o);
    if (!child) return -1;
    return child->wait().code.value_or(-1);
  }
  fs::path root;
};

TEST_F(OpenToolTest, OpenUsesXdgOpen) {
  EXPECT_EQ(run({"/some where/file 'x'.txt"}), 0);
  EXPECT_EQ(log("xdg-open"), "/some where/file 'x'.txt\n");
  EXPECT_EQ(log("gdbus"), "");
  // A relative name is made absolute, so it never reads as an option.
  EXPECT_EQ(run({"-v"}), 0);
  EXPECT_EQ(log("xdg-open"), "/some where/file 'x'.txt\n" + (root / "-v").string() + "\n");
}

TEST_F(OpenToolTest, RevealAsksTheFileManager) {
  EXPECT_EQ(run({"-R", "/data/My File,1'.txt"}), 0);
  EXPECT_EQ(log("gdbus"),
            "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n/org/freedesktop/FileManager1\n"
            "--method\norg.freedesktop.FileManager1.ShowItems\n['file:///data/My%20File%2C1%27.txt']\n\n");
  EXPECT_EQ(log("xdg-open"), "");
}

TEST_F(OpenToolTest, RevealFallsBackToTheParentFolder) {
  fake("gdbus", 1);
  EXPECT_EQ(run({"-R", "/data/sub/file.txt"}), 0);
  EXPECT_EQ(log("xdg-open"), "/data/sub\n");
  fake("xdg-open", 4);
  EXPECT_EQ(run({"-R", "/data/sub/file.txt"}), 4);
}

TEST_F(OpenToolTest, ExitStatusAndUsage) {
  fake("xdg-open", 3);
  EXPECT_EQ(run({"/x"}), 3);
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({"-R"}), 2);
  EXPECT_EQ(run({"a", "b"}), 2);
  fs::remove(root / "bin" / "xdg-open");
  EXPECT_NE(run({"/x"}), 0);
}

}  // namespace
