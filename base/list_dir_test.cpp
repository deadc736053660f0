/*
 * Makes readdir keep failing on a real folder, then checks that list_dir stops at its limit, reads
 * the folder whole once the fault is gone, and reports open errors.
 */
#include "base/list_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/log.h"
#include "base/testing/readdir_fault.h"

namespace tarvell {
namespace {

namespace fs = std::filesystem;

TEST(ListDir, AFolderThatKeepsFailingEndsTheListingWithWhatWasRead) {
  const fs::path dir = fs::temp_directory_path() / ("tarvell-list-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* n : {"a", "b", "c"}) std::ofstream(dir / n) << n;
  log::Capture capture;
  {
    testing::FailOneReaddir fault(dir, /*always=*/true);
    auto listed = list_dir(dir);  // must end, not retry forever
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
  }
  // One debug line for each failed read, so their number shows where the loop stopped. The capture
  // gets them whatever the filter says.
  EXPECT_EQ(capture.find("folder entry unreadable, skipping").size(), static_cast<std::size_t>(kListDirFailureLimit));
  EXPECT_EQ(list_dir(dir)->size(), 3u);  // unarmed, the folder reads whole again
  EXPECT_EQ(list_dir(dir / "a").error(), std::errc::not_a_directory);
  EXPECT_EQ(list_dir(dir / "missing").error(), std::errc::no_such_file_or_directory);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvell
