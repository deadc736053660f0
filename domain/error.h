#pragma once
// The error of every port. Display texts are fixed: "not found: {}",
// "invalid input: {}", "storage error: {}". Only Storage carries a cause.
#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace tarvell::domain {

// A failed SQLite call: the primary and extended result codes and SQLite's own
// message text (sqlite3_errmsg, or sqlite3_errstr when there is none).
struct SqliteError {
  int primary = 0;
  int extended = 0;
  std::string message{};
  bool operator==(const SqliteError&) const = default;
};

// A blocking job that gave no value: its exception's text, or "cancelled".
struct JoinFailure {
  std::string what{};
  bool operator==(const JoinFailure&) const = default;
};

using StorageCause = std::variant<SqliteError, JoinFailure>;

class DomainError {
 public:
  enum class Kind { NotFound, InvalidInput, Storage };

  static DomainError not_found(std::string text);
  static DomainError invalid_input(std::string text);
  static DomainError storage(StorageCause cause);
  static DomainError storage(SqliteError cause) { return storage(StorageCause{std::move(cause)}); }
  static DomainError storage(JoinFailure cause) { return storage(StorageCause{std::move(cause)}); }

  Kind kind() const { return kind_; }
  bool is_not_found() const { return kind_ == Kind::NotFound; }
  bool is_invalid_input() const { return kind_ == Kind::InvalidInput; }
  bool is_storage() const { return kind_ == Kind::Storage; }

  // The held text of NotFound and InvalidInput; empty for Storage.
  const std::string& text() const { return text_; }
  // The underlying error of Storage; null for the other two kinds.
  const StorageCause* cause() const { return cause_.get(); }

  // The display text, e.g. "invalid input: bad key".
  std::string message() const;
  // Developer form for logs, e.g. InvalidInput("bad key").
  std::string debug_string() const;

  bool operator==(const DomainError& other) const;

 private:
  DomainError(Kind kind, std::string text, std::shared_ptr<const StorageCause> cause)
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}

  Kind kind_{};
  std::string text_{};
  std::shared_ptr<const StorageCause> cause_{};
};

// Display text of a storage cause: SQLite's message, or the job failure's text.
std::string display(const StorageCause& cause);

template <class T>
using DomainResult = std::expected<T, DomainError>;

}  // namespace tarvell::domain

template <>
struct fmt::formatter<tarvell::domain::DomainError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tarvell::domain::DomainError& e, Ctx& ctx) const {
    const std::string text = e.message();
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};

template <>
struct fmt::formatter<tarvell::domain::SqliteError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tarvell::domain::SqliteError& e, Ctx& ctx) const {
    const std::string text = tarvell::domain::display(tarvell::domain::StorageCause{e});
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};

template <>
struct fmt::formatter<tarvell::domain::JoinFailure> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tarvell::domain::JoinFailure& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(e.what), ctx);
  }
};
