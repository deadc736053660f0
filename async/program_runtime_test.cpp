// The runtime a test program shares across its tests: nothing may run on it
// once exit() has begun destroying statics. Each case is this program run
// again as a child, so its exit can be watched.
#include "async/runtime.h"
#include "async/test_support.h"
#include "base/process.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>

extern char** environ;

namespace tarvell::async {
namespace {

Runtime* g_child_runtime = nullptr;

// Called as exit() unwinds: work of the kind a late cancellation brings (an
// Asio error code made into an exception, while exit() destroys statics such
// as that code's category). Ends the program with 3 when a worker ran it.
void late_work_at_exit() {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  asio::post(g_child_runtime->context(), [ran] {
    std::system_error late(asio::error::operation_aborted);
    ran->store(true);
  });
  testing_support::eventually([&] { return ran->load() || g_child_runtime->context().stopped(); });
  if (ran->load()) std::_Exit(3);
}

// Runs only as the child of the test below; TARVELL_EXIT_PROBE picks the runtime.
TEST(ProgramRuntimeChild, DISABLED_ExitsWithWorkPosted) {
  const char* mode = std::getenv("TARVELL_EXIT_PROBE");
  ASSERT_NE(mode, nullptr);
  std::atexit(late_work_at_exit);
  g_child_runtime = std::string_view(mode) == "program" ? &testing_support::program_runtime() : new Runtime(2);
}

TEST(ProgramRuntime, NothingRunsOnItOnceTheProgramExits) {
  struct Row {
    const char* mode;
    bool clean;
  };
  const Row rows[] = {
      {"plain", false},   // a runtime left running works on into exit()
      {"program", true},  // stopped once the last test has run
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    process::SpawnOptions o;
    o.program = "/proc/self/exe";  // this program, even when a rebuild has replaced its file
    o.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=ProgramRuntimeChild.*"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string("TARVELL_EXIT_PROBE=") + row.mode);
    o.env = std::move(env);
    auto out = process::run(o);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_NE(out->out.find("[  PASSED  ] 1 test"), std::string::npos) << out->out;
    EXPECT_EQ(out->status.success(), row.clean) << out->err;
  }
}

}  // namespace
}  // namespace tarvell::async
