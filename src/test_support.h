#pragma once
// Shared pieces of the shell's tests: a data directory in a temp folder,
// one runtime for the program, and waits on conditions.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "async/runtime.h"
#include "async/test_support.h"
#include "base/log.h"
#include "indexing/testing/temp_tree.h"

namespace tarvell::shell::testing {

using indexing::testing::TempTree;
using async::testing_support::eventually;

// The program's runtime: blocking jobs may still let go of it after a test ends.
inline async::Runtime& test_runtime() { return async::testing_support::program_runtime(); }

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::size_t count(const log::Capture& cap, std::string_view message) { return cap.find(message).size(); }

inline std::string field(const log::Event& e, std::string_view name) {
  const auto* f = e.field(name);
  return f ? f->value : "<none>";
}

}  // namespace tarvell::shell::testing
