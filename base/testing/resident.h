#pragma once
// The test process's resident memory, for tests of what gives memory back.
#include <fstream>

#include <unistd.h>

namespace tarvell::base::testing {

inline long resident_kb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace tarvell::base::testing
