/*
 * Gives a test its own uniquely named folder and helpers that create files, folders and links
 * below it, making missing parents on the way. The folder lives as long as the object, so paths
 * handed out are of no use after it.
 */
#pragma once
// A temporary folder for tests, removed with everything in it afterwards.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tarvell::indexing::testing {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvell-idx-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string, and its result
    // points into that string.
    char* made = ::mkdtemp(tmpl.data());
    root_ = made != nullptr ? std::filesystem::path(made) : std::filesystem::path();
  }
  ~TempTree() {
    std::error_code ec;
    // An empty root means no folder was made, so there is nothing to remove. The error code
    // overload reports failures without throwing from the destructor.
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  // A copy would delete the same folder a second time, while the other object still uses it.
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(std::string_view rel) const { return root_ / rel; }

  // Creates a file (and its parent folders) holding `content`.
  std::filesystem::path file(std::string_view rel, std::string_view content = "") const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::filesystem::path dir(std::string_view rel) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p);
    return p;
  }
  std::filesystem::path symlink(std::string_view target, std::string_view rel) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
    return p;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace tarvell::indexing::testing
