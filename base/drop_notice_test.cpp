/*
 * Runs one ordered table of steps over two paths and checks what tell_drop returns and what a
 * Capture records. The steps share the process-wide memory, so an expectation depends on the steps
 * before it: b, told once, stays quiet although a was forgotten in between.
 */
#include "base/drop_notice.h"

#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace tarvell {
namespace {

TEST(DropNotice, EachProblemOfAFileIsToldOnceUntilItChangesOrTheFileReadsWell) {
  // Paths of this process only, so other tests' memory cannot interfere.
  const std::string a = "/nonexistent/drop-" + std::to_string(::getpid()) + "/a";
  const std::string b = "/nonexistent/drop-" + std::to_string(::getpid()) + "/b";
  struct Step {
    const char* what;
    std::string path;
    const char* reason;  // nullptr: the file read well
    bool told;
  };
  const Step steps[] = {
      {"first problem", a, "not a regular file", true},
      {"same again", a, "not a regular file", false},
      {"same again on a rescan", a, "not a regular file", false},
      {"another file, same problem", b, "not a regular file", true},
      {"the problem changes", a, "larger than 4 bytes", true},
      {"the changed one stays", a, "larger than 4 bytes", false},
      {"read well", a, nullptr, false},
      {"the problem comes back", a, "larger than 4 bytes", true},
      {"the other file is still quiet", b, "not a regular file", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // A new Capture for each step, so the events found belong to that step alone.
    log::Capture capture;
    if (!s.reason) {
      // Forgetting logs nothing; its effect shows in the next step for this path.
      forget_drop(s.path);
      EXPECT_TRUE(capture.events().empty());
      continue;
    }
    EXPECT_EQ(tell_drop("tarvell::test", "file skipped", s.path, s.reason), s.told);
    auto events = capture.find("file skipped");
    // Stops the test here on a wrong count, as events[0] is read below.
    ASSERT_EQ(events.size(), s.told ? 1u : 0u);
    if (s.told) {
      EXPECT_EQ(events[0].level, log::Level::Warn);
      EXPECT_EQ(events[0].field("path")->value, s.path);
      EXPECT_EQ(events[0].field("reason")->value, s.reason);
    }
  }
}

}  // namespace
}  // namespace tarvell
