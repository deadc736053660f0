/*
 * Pins the exact texts of each error kind, the rule for when a cause is present, and equality
 * across copies, causes and kinds. The display text is checked both through message() and through
 * the fmt formatter.
 */
#include "domain/error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarvell::domain {
namespace {

TEST(DomainErrorTest, DisplayAndDebugTexts) {
  struct Case {
    DomainError error;
    std::string display;
    std::string debug;
  };
  // The row with quotes and a newline separates the two forms: display keeps them raw, debug
  // escapes them. The row with codes 5, 5 and no message takes the fallback in display, while its
  // debug form still shows the empty message.
  const std::vector<Case> cases = {
      {DomainError::invalid_input("bad key"), "invalid input: bad key", "InvalidInput(\"bad key\")"},
      {DomainError::not_found("/tmp/x"), "not found: /tmp/x", "NotFound(\"/tmp/x\")"},
      {DomainError::not_found("say \"hi\"\n"), "not found: say \"hi\"\n",
       "NotFound(\"say \\\"hi\\\"\\n\")"},
      {DomainError::storage(SqliteError{19, 2067, "UNIQUE constraint failed: apps.path"}),
       "storage error: UNIQUE constraint failed: apps.path",
       "Storage(SqliteError { primary: 19, extended: 2067, message: \"UNIQUE constraint failed: "
       "apps.path\" })"},
      {DomainError::storage(SqliteError{5, 5, ""}), "storage error: SQLite result code 5",
       "Storage(SqliteError { primary: 5, extended: 5, message: \"\" })"},
      {DomainError::storage(JoinFailure{"cancelled"}), "storage error: cancelled",
       "Storage(JoinFailure(\"cancelled\"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(DomainErrorTest, OnlyStorageHasACause) {
  const DomainError bad = DomainError::invalid_input("x");
  EXPECT_EQ(bad.kind(), DomainError::Kind::InvalidInput);
  EXPECT_EQ(bad.cause(), nullptr);
  EXPECT_EQ(DomainError::not_found("x").cause(), nullptr);

  const DomainError storage = DomainError::storage(SqliteError{11, 11, "database disk image is malformed"});
  ASSERT_NE(storage.cause(), nullptr);
  // The pointer from cause() is owned by the error, so `storage` must outlive `sql`.
  const auto* sql = std::get_if<SqliteError>(storage.cause());
  ASSERT_NE(sql, nullptr);
  EXPECT_EQ(sql->primary, 11);
  EXPECT_TRUE(storage.is_storage());
  EXPECT_EQ(fmt::format("{}", *sql), "database disk image is malformed");
}

TEST(DomainErrorTest, CopiesCompareEqualAndKindsDiffer) {
  const DomainError a = DomainError::storage(JoinFailure{"boom"});
  const DomainError copy = a;
  EXPECT_EQ(copy, a);
  // The copy above shares its cause pointer; this error is built separately, so equality has to
  // compare the causes by value.
  EXPECT_EQ(a, DomainError::storage(JoinFailure{"boom"}));
  EXPECT_NE(a, DomainError::storage(JoinFailure{"other"}));
  // Both hold "x", so only the kind tells them apart.
  EXPECT_NE(DomainError::not_found("x"), DomainError::invalid_input("x"));
  const DomainResult<int> failed = std::unexpected(DomainError::not_found("k"));
  EXPECT_EQ(failed.error().message(), "not found: k");
}

}  // namespace
}  // namespace tarvell::domain
