/*
 * Runs open_library against the C library and against names that do not exist, checking both the
 * returned text and the function pointer.
 */
#include "base/shared_library.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace tarvell {
namespace {

using StrLen = std::size_t (*)(const char*);

// What a feature whose library is missing, or older than ours, gets to say.
TEST(OpenLibraryTest, TellsWhatIsMissingAndFillsWhatIsThere) {
  struct Row {
    const char* name;
    const char* soname;
    const char* function;
    const char* error_holds;  // null: opens
  };
  const Row rows[] = {
      {"present", "libc.so.6", "strlen", nullptr},
      {"no such library", "libtarvell-nowhere.so.1", "strlen", "libtarvell-nowhere.so.1: cannot open shared object file"},
      {"no such function", "libc.so.6", "tarvell_nowhere", "libc.so.6 has no tarvell_nowhere"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh for each row, so a null pointer afterwards shows that the failed lookup wrote nothing.
    StrLen len = nullptr;
    const std::string error = open_library(row.soname, {library_symbol(row.function, len)});
    if (row.error_holds == nullptr) {
      EXPECT_EQ(error, "");
      ASSERT_NE(len, nullptr);
      EXPECT_EQ(len("tarvell"), 7u);
    } else {
      // Searched for as a part because the loader words the rest of its message itself.
      EXPECT_NE(error.find(row.error_holds), std::string::npos) << error;
      EXPECT_EQ(len, nullptr);
    }
  }
}

}  // namespace
}  // namespace tarvell
