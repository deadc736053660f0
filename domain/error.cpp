/*
 * Builds the three kinds of port error and turns them into display and developer text. NotFound
 * and InvalidInput are made with a text and a null cause, Storage with an empty text and a shared
 * immutable cause. Both text functions rely on this: they dereference the cause only after their
 * switch has dealt with the other two kinds.
 */
#include "domain/error.h"

#include "base/text.h"

#include <fmt/format.h>

namespace tarvell::domain {

namespace {

std::string quoted(std::string_view s) { return text::debug_quoted(s); }

}  // namespace

DomainError DomainError::not_found(std::string text) {
  return DomainError(Kind::NotFound, std::move(text), nullptr);
}

DomainError DomainError::invalid_input(std::string text) {
  return DomainError(Kind::InvalidInput, std::move(text), nullptr);
}

DomainError DomainError::storage(StorageCause cause) {
  return DomainError(Kind::Storage, {}, std::make_shared<const StorageCause>(std::move(cause)));
}

std::string display(const StorageCause& cause) {
  if (const auto* sql = std::get_if<SqliteError>(&cause)) {
    if (!sql->message.empty()) return sql->message;
    // Without a message the extended code stands in: {5, 5, ""} gives "SQLite result code 5".
    return fmt::format("SQLite result code {}", sql->extended);
  }
  return std::get<JoinFailure>(cause).what;
}

std::string DomainError::message() const {
  switch (kind_) {
    case Kind::NotFound: return "not found: " + text_;
    case Kind::InvalidInput: return "invalid input: " + text_;
    case Kind::Storage: break;
  }
  return "storage error: " + display(*cause_);
}

std::string DomainError::debug_string() const {
  switch (kind_) {
    case Kind::NotFound: return "NotFound(" + quoted(text_) + ")";
    case Kind::InvalidInput: return "InvalidInput(" + quoted(text_) + ")";
    case Kind::Storage: break;
  }
  if (const auto* sql = std::get_if<SqliteError>(cause_.get())) {
    // Doubled braces are fmt's escape for literal ones.
    return fmt::format("Storage(SqliteError {{ primary: {}, extended: {}, message: {} }})",
                       sql->primary, sql->extended, quoted(sql->message));
  }
  return "Storage(JoinFailure(" + quoted(std::get<JoinFailure>(*cause_).what) + "))";
}

bool DomainError::operator==(const DomainError& other) const {
  if (kind_ != other.kind_ || text_ != other.text_) return false;
  // Copies share one cause, so equal pointers, two nulls included, settle it without comparing
  // values.
  if (cause_ == other.cause_) return true;
  if (!cause_ || !other.cause_) return false;
  return *cause_ == *other.cause_;
}

}  // namespace tarvell::domain
