#pragma once
// config.toml: the model of the file with its defaults, reading and mapping
// it (toml++ parses; the mapping and its texts are ours), and resolving the
// [index] settings into paths. Nothing here keeps state: every call reads
// and resolves anew, on whatever thread calls it.
#include "src/env.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::shell {

inline constexpr const char* kConfigTarget = "tarvell::config";

// 53 extensions and 18 folder names, in the order users see them listed.
extern const std::vector<std::string> DEFAULT_EXTENSIONS;
extern const std::vector<std::string> DEFAULT_IGNORE_DIRS;

struct IndexSection {
  std::vector<std::string> paths{"~/Documents", "~/Desktop"};
  std::vector<std::string> app_paths{};
  std::uint64_t max_depth = 6;
  std::optional<std::vector<std::string>> extensions{};
  std::optional<std::vector<std::string>> ignore_dirs{};
  bool operator==(const IndexSection&) const = default;
};

struct HomeSection {
  bool show_recents = true;
  std::uint64_t count = 8;
  std::vector<std::string> pinned{};
  bool operator==(const HomeSection&) const = default;
};

struct StartupSection {
  bool launch_at_login = false;
  bool operator==(const StartupSection&) const = default;
};

struct AppearanceSection {
  std::string theme = "dark";
  bool operator==(const AppearanceSection&) const = default;
};

struct HotkeySection {
  // Ctrl+Space, as other Linux launchers use; Super+Space is often the
  // desktop's own input-source switch.
  std::string summon = "ctrl+space";
  bool operator==(const HotkeySection&) const = default;
};

struct UpdatesSection {
  bool check = true;
  bool operator==(const UpdatesSection&) const = default;
};

struct ConfigFile {
  IndexSection index{};
  HomeSection home{};
  StartupSection startup{};
  AppearanceSection appearance{};
  HotkeySection hotkey{};
  UpdatesSection updates{};

  static ConfigFile default_value() { return ConfigFile{}; }
  // Maps a TOML document onto the model. The error is the TOML reader's
  // message (without the "config.toml parse failed: " prefix).
  static std::expected<ConfigFile, std::string> from_toml(std::string_view text);
  bool operator==(const ConfigFile&) const = default;
};

// One parsed configuration, owned by whoever loaded it.
struct LoadedConfig : ConfigFile {
  // Missing file: the defaults. Otherwise "config.toml unreadable: {}" or
  // "config.toml parse failed: {}"; one bad value rejects the whole file.
  static std::expected<LoadedConfig, std::string> reload(const std::filesystem::path& path);
  // reload, falling back to the defaults with the warning "{}; using defaults".
  static LoadedConfig read(const std::filesystem::path& path);
};

struct HomeConfig {
  std::vector<std::string> pinned;
  std::uint64_t count = 8;
  bool show_recents = true;
  static HomeConfig from(const ConfigFile& c) { return {c.home.pinned, c.home.count, c.home.show_recents}; }
};

struct IndexConfig {
  std::vector<std::filesystem::path> roots;
  std::vector<std::filesystem::path> app_roots;  // empty: the scanner's defaults
  std::uint64_t max_depth = 6;
  std::vector<std::string> extensions;   // never empty
  std::vector<std::string> ignore_dirs;  // never empty

  // `home` is what home_dir gave, or nothing when it failed.
  static IndexConfig from_loaded(const ConfigFile& config, const std::optional<std::filesystem::path>& home);
  // Paths compare by components: "/a/b/" and "/a//b" equal "/a/b".
  bool operator==(const IndexConfig& other) const;
};

// "[/a, /b]": how lists of roots appear in log fields.
std::string roots_text(const std::vector<std::filesystem::path>& roots);

// The start-up line "configuration loaded" with roots, max_depth,
// show_recents, recents_count and launch_at_login.
void log_configuration_loaded(const ConfigFile& config, const IndexConfig& index);

// One configured folder: trimmed; "~" or "~/..." under `home` (dropped
// silently without one); absolute text unchanged; anything else warned
// about ("index path is not absolute or ~-rooted, ignored") and dropped.
std::optional<std::filesystem::path> expand_path(std::string_view entry,
                                                 const std::optional<std::filesystem::path>& home);

// Paths compared component by component, ignoring doubled and trailing separators.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// The first of HOME and USERPROFILE that is non-empty and begins with "/".
std::expected<std::filesystem::path, std::string> home_dir(const Env& env);

}  // namespace tarvell::shell
