#pragma once
// The theme engine: layers a base theme (built-in, or a named theme under
// themes/), the user's theme.toml and theme.lua into one Theme, resolves and
// decodes the skin images through a cache under a 64 MiB budget, and
// fingerprints the outcome so that an unchanged compose gives nothing.
// Every problem is a text in the list it hands back; none stops it.
#include "plugins/theme_lua.h"
#include "ui/skin.h"
#include "ui/theme.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tarvell::ui {

struct ThemeSources {
  std::string theme_name = "dark";
  std::filesystem::path themes_dir;
  std::filesystem::path theme_toml;
  std::filesystem::path theme_lua;
};

// Cache key of a decoded skin image.
struct ImageKey {
  struct Time {
    std::int64_t sec = 0;
    std::uint32_t nsec = 0;
    bool operator==(const Time&) const = default;
  };
  std::filesystem::path path;
  std::optional<Time> modified;
  std::uint64_t length = 0;
  std::uint32_t opacity_bits = 0;

  // Paths are compared component by component.
  static ImageKey of(const ImageSpec& spec);
  bool operator==(const ImageKey& o) const;
};

struct ImageKeyHash {
  std::size_t operator()(const ImageKey& k) const;
};

class ThemeEngine {
 public:
  struct Builtin {};
  struct Toml {
    std::filesystem::path path;
  };
  struct Lua {
    std::shared_ptr<plugins::ThemeVm> vm;
  };
  struct Missing {};
  using Base = std::variant<Builtin, Toml, Lua, Missing>;

  struct Composed {
    Theme theme;
    std::vector<std::string> problems;
  };

  explicit ThemeEngine(ThemeSources sources);
  ThemeEngine(ThemeEngine&&) noexcept = default;
  ThemeEngine& operator=(ThemeEngine&&) noexcept = default;

  // Looks the base up again and compiles the Lua files.
  std::vector<std::string> rebuild();
  // Nothing when the result equals the last one.
  std::optional<Composed> compose();

  const std::string& theme_name() const { return theme_name_; }
  void set_theme_name(std::string name) { theme_name_ = std::move(name); }
  std::chrono::nanoseconds image_decode_time() const { return decode_time_; }
  const Base& base() const { return base_; }
  const std::filesystem::path& base_folder() const { return base_folder_; }
  bool has_lua_overlay() const { return overlay_ != nullptr; }
  std::size_t cached_images() const { return cache_.size(); }

  // Counts every skin decode (tests and benchmarks look at it).
  std::uint64_t decode_count() const { return decodes_; }

 private:
  std::optional<std::uint64_t> last_fingerprint_;
  std::string theme_name_;
  std::filesystem::path themes_dir_;
  std::filesystem::path theme_toml_;
  std::filesystem::path theme_lua_;
  std::filesystem::path base_folder_;
  std::chrono::nanoseconds decode_time_{0};
  std::shared_ptr<plugins::ThemeVm> overlay_;
  Base base_ = Builtin{};
  std::unordered_map<ImageKey, std::shared_ptr<const SkinImage>, ImageKeyHash> cache_;
  std::uint64_t decodes_ = 0;
};

namespace theme_setup {

// Resolves every declaration of `theme` that is not resolved yet against
// `folder`; a declaration that fails is removed with a problem text.
void anchor_images(Theme& theme, const std::filesystem::path& folder, std::vector<std::string>& problems);

// Whether a configured theme name may be joined into a path under themes/:
// no separators or NUL, not "." or "..", no leading dot.
bool is_safe_theme_name(std::string_view name);

}  // namespace theme_setup
}  // namespace tarvell::ui
