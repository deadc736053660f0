#pragma once
// Test helpers of tarvell_agents: a temporary folder, and a folder holding the
// fake agent tool as "claude" with its script and records.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvell::agents::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvell-agents-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` until it holds or `timeout` passes; for conditions that another
// process or thread brings about.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Gone, or a zombie nobody reaped yet: either way it runs no more.
inline bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = content.rfind(')');
  return close == std::string::npos || close + 2 >= content.size() || content[close + 2] == 'Z' ||
         content[close + 2] == 'X';
}

// bin/claude -> the fake tool; its script and records beside it.
class FakeTool {
 public:
  explicit FakeTool(const std::filesystem::path& bin_dir) : bin_(bin_dir) {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_symlink(TARVELL_FAKE_CLAUDE, tool());
  }
  std::filesystem::path tool() const { return bin_ / "claude"; }
  const std::filesystem::path& dir() const { return bin_; }
  void script(const std::vector<std::string>& steps) const {
    std::string text;
    for (const auto& s : steps) text += s + "\n";
    write_file(bin_ / "claude.script", text);
  }
  bool ran() const { return std::filesystem::exists(bin_ / "claude.record.json"); }
  nlohmann::json record() const { return nlohmann::json::parse(read_file(bin_ / "claude.record.json")); }
  std::filesystem::path grandchild_file() const { return bin_ / "claude.grandchild"; }
  pid_t grandchild() const { return static_cast<pid_t>(std::stol(read_file(grandchild_file()))); }

 private:
  std::filesystem::path bin_;
};

}  // namespace tarvell::agents::testing
