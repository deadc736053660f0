#pragma once
// Reading a bundle's Contents/Info.plist (XML or binary property list).
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tarvell::indexing::platform::macos_plist {

struct BundleInfo {
  std::string display_name;
  std::optional<std::string> bundle_id;
  std::optional<std::filesystem::path> icon_path;
  std::optional<std::string> version;
  bool operator==(const BundleInfo&) const = default;
};

class PlistError {
 public:
  struct NotFound { std::filesystem::path path; };
  struct Unreadable { std::string message; };

  static PlistError not_found(std::filesystem::path p) { return PlistError(NotFound{std::move(p)}); }
  static PlistError unreadable(std::string m) { return PlistError(Unreadable{std::move(m)}); }

  bool is_not_found() const { return std::holds_alternative<NotFound>(v_); }
  // "plist not found at {}" with the path, or the reader's own message.
  std::string display() const;

 private:
  explicit PlistError(std::variant<NotFound, Unreadable> v) : v_(std::move(v)) {}
  std::variant<NotFound, Unreadable> v_;
};

// Info.plist files above this size are refused unread.
inline constexpr std::size_t kMaxPlistBytes = 4u << 20;

std::expected<BundleInfo, PlistError> parse_bundle(const std::filesystem::path& bundle);

}  // namespace tarvell::indexing::platform::macos_plist
