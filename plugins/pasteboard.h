#pragma once
// The pasteboard port: plain text only. Called from plugin worker threads;
// an implementation must never block them without bound.
#include <expected>
#include <optional>
#include <string>

namespace tarvell::plugins {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Replaces the contents with `text` as plain text; the error text when not written.
  virtual std::expected<void, std::string> copy(const std::string& text) = 0;
  // The plain text on it (an empty text included), or nothing.
  virtual std::optional<std::string> get() = 0;
};

}  // namespace tarvell::plugins
