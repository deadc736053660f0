/*
 * Tests the cached existence check on real files in a temporary directory, and the key form on
 * plain strings.
 */
#include "ui/views/path_cache.h"

#include "ui/skin_test_support.h"

#include <gtest/gtest.h>

namespace tarvell::ui::views {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

TEST(PathCacheTest, AnswersFromTheMapAfterTheFileChanged) {
  TempDir tmp;
  PathCache cache;
  const fs::path later = tmp.path() / "later", gone = tmp.path() / "gone";
  testing_support::write_text(gone, "x");
  EXPECT_FALSE(path_exists_cached(cache, later));
  EXPECT_TRUE(path_exists_cached(cache, gone));
  testing_support::write_text(later, "x");
  fs::remove(gone);
  // Both answers are now out of date on disk, which shows that neither call went back to the file
  // system.
  EXPECT_FALSE(path_exists_cached(cache, later));
  EXPECT_TRUE(path_exists_cached(cache, gone));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(PathCacheTest, SeparatorsDoNotMakeNewEntries) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "a" / "b");
  PathCache cache;
  const std::string base = tmp.path().string();
  // The tails differ only in repeated and trailing separators, so the four lookups have to share
  // one entry.
  for (const char* tail : {"/a//b", "/a/b/", "/a/b", "//a///b//"}) {
    SCOPED_TRACE(tail);
    EXPECT_TRUE(path_exists_cached(cache, base + tail));
  }
  EXPECT_EQ(cache.size(), 1u);
}

TEST(PathCacheTest, KeysDropRepeatedAndTrailingSeparatorsOnly) {
  // In "//" the second separator is skipped in the loop, which leaves the root.
  const std::pair<const char*, const char*> cases[] = {
      {"a//b", "a/b"}, {"a/b/", "a/b"}, {"/", "/"}, {"//", "/"}, {"/x//", "/x"}, {"./a/../b", "./a/../b"}, {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_path_key(in).native(), out);
  }
}

}  // namespace
}  // namespace tarvell::ui::views
