#pragma once
// A fault at the system edge for listing tests: no real folder can be made to
// fail partway through a readdir here (that takes a damaged or a network file
// system, and tests may run as root, for whom no entry is unreadable), so the
// test program's own readdir stands in front of the C library's and, while a
// FailOneReaddir is alive, fails once with EIO in place of the first entry
// (other than "." and "..") of the named folder. The entry is consumed, as a
// file system that skips a damaged block delivers the rest. With `always`,
// every read of the folder fails from that entry on, as a file system that
// keeps failing at the same place.
#include <filesystem>
#include <string>

namespace tarvell::testing {

class FailOneReaddir {
 public:
  explicit FailOneReaddir(const std::filesystem::path& dir, bool always = false);
  ~FailOneReaddir();
  FailOneReaddir(const FailOneReaddir&) = delete;
  FailOneReaddir& operator=(const FailOneReaddir&) = delete;

  // The name of the entry that failed; empty while nothing has.
  std::string swallowed() const;
};

}  // namespace tarvell::testing
