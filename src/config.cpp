/*
 * Turns config.toml into typed settings, then into the folders and filters used for indexing.
 * LoadedConfig reads the text and hands it to ConfigFile::from_toml, where a local Mapper copies
 * the values it finds over a default-filled model. IndexConfig::from_loaded then expands "~" with
 * the folder from home_dir and fills in missing filter lists. Errors travel up as strings, gaining
 * a prefix on the way, until LoadedConfig::read swaps them for defaults and a warning.
 */
#include "src/config.h"

#include <toml++/toml.h>

#include <cstdlib>

#include "base/toml_edit.h"
#include "base/log.h"
#include "base/drop_notice.h"
#include "base/read_file.h"
#include "base/text.h"

namespace tarvell::shell {

// Used when the config has no extensions list or an empty one; a non-empty list replaces it whole,
// without merging. Entries carry no leading dot.
const std::vector<std::string> DEFAULT_EXTENSIONS = {
    "pdf",  "doc", "docx", "txt",  "md",   "rtf",  "rtfd", "pages", "key",  "numbers", "odt",
    "csv",  "epub", "png", "jpg",  "jpeg", "gif",  "webp", "heic",  "svg",  "tiff",    "bmp",
    "rs",   "py",  "js",   "ts",   "tsx",  "jsx",  "go",   "c",     "cpp",  "cc",      "h",
    "hpp",  "java", "rb",  "swift", "lua", "toml", "json", "yaml",  "yml",  "sh",      "html",
    "css",  "sql", "kt",   "php",  "zip",  "tar",  "gz",   "dmg",   "7z"};

const std::vector<std::string> DEFAULT_IGNORE_DIRS = {
    ".git",  "node_modules", "target", "build", ".build", "DerivedData", "__pycache__", ".venv",
    "venv",  ".cache",       "Pods",   ".gradle", ".idea", ".next",      "dist",        "$RECYCLE.BIN",
    "System Volume Information", "AppData"};

// An unset variable becomes nullopt, while one set to nothing becomes an empty string.
Env Env::from_process() {
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  // Filled by position, so this order has to match Env's fields; two swapped entries would still
  // compile.
  return Env{get("TARVELL_HOME"), get("XDG_CONFIG_HOME"), get("HOME"), get("USERPROFILE")};
}

namespace {

// The mapping's errors, worded like the reader's own: what was found, what
// was expected, and where.
class Mapper {
 public:
  // Doubles as the stop flag: once set, section and lookup return null, so later calls change
  // nothing and the first problem is the one reported.
  std::optional<std::string> error;

  // A missing section gives null without an error; the readers below accept that null and keep
  // their defaults. `record` serves only to word the error.
  const toml::table* section(const toml::table& root, std::string_view name, std::string_view record) {
    const toml::node* n = root.get(name);
    if (n == nullptr || error) return nullptr;
    if (const auto* t = n->as_table()) return t;
    fail(*n, fmt::format("struct {}", record), name);
    return nullptr;
  }

  void strings(const toml::table* t, std::string_view section, std::string_view key, std::vector<std::string>& out) {
    const toml::node* n = lookup(t, key);
    if (n == nullptr) return;
    const auto* arr = n->as_array();
    if (arr == nullptr) return fail(*n, "a sequence", section, key);
    // Collected aside first, so a wrong item halfway through leaves `out` as it was.
    std::vector<std::string> items;
    for (const auto& item : *arr) {
      const auto* s = item.as_string();
      if (s == nullptr) return fail(item, "a string", section, key);
      items.push_back(s->get());
    }
    out = std::move(items);
  }

  void optional_strings(const toml::table* t, std::string_view section, std::string_view key,
                        std::optional<std::vector<std::string>>& out) {
    // Absence is settled here because strings also returns quietly for a missing key, and the
    // empty `items` would then turn nullopt into a present, empty list.
    if (lookup(t, key) == nullptr) return;
    std::vector<std::string> items;
    strings(t, section, key, items);
    if (!error) out = std::move(items);
  }

  void unsigned64(const toml::table* t, std::string_view section, std::string_view key, std::uint64_t& out) {
    const toml::node* n = lookup(t, key);
    if (n == nullptr) return;
    const auto* i = n->as_integer();
    if (i == nullptr) return fail(*n, "u64", section, key);
    // TOML integers are signed 64-bit, so a negative one is refused before the cast, which would
    // turn -1 into 18446744073709551615. The largest value that can arrive is 9223372036854775807.
    if (i->get() < 0) {
      error = fmt::format("invalid value: integer `{}`, expected u64 for key `{}.{}`{}", i->get(), section, key,
                          where(*n));
      return;
    }
    out = static_cast<std::uint64_t>(i->get());
  }

  void boolean(const toml::table* t, std::string_view section, std::string_view key, bool& out) {
    const toml::node* n = lookup(t, key);
    if (n == nullptr) return;
    const auto* b = n->as_boolean();
    if (b == nullptr) return fail(*n, "a boolean", section, key);
    out = b->get();
  }

  void string(const toml::table* t, std::string_view section, std::string_view key, std::string& out) {
    const toml::node* n = lookup(t, key);
    if (n == nullptr) return;
    const auto* s = n->as_string();
    if (s == nullptr) return fail(*n, "a string", section, key);
    out = s->get();
  }

 private:
  const toml::node* lookup(const toml::table* t, std::string_view key) const {
    if (t == nullptr || error) return nullptr;
    return t->get(key);
  }

  static std::string where(const toml::node& n) {
    const auto& b = n.source().begin;
    if (b.line == 0) return "";
    return fmt::format(" at line {}, column {}", b.line, b.column);
  }

  static std::string found(const toml::node& n) {
    if (const auto* s = n.as_string()) return fmt::format("string \"{}\"", s->get());
    if (const auto* i = n.as_integer()) return fmt::format("integer `{}`", i->get());
    if (const auto* f = n.as_floating_point()) return fmt::format("floating point `{}`", f->get());
    if (const auto* b = n.as_boolean()) return fmt::format("boolean `{}`", b->get());
    if (n.is_array()) return "sequence";
    if (n.is_table()) return "map";
    // What remains once the other kinds are ruled out: TOML dates, times and date-times share this
    // word.
    return "datetime";
  }

  // Without a key the section itself has the wrong type: index = 3 is reported for key `index`, a
  // fractional depth for key `index.max_depth`.
  void fail(const toml::node& n, std::string_view expected, std::string_view section, std::string_view key = {}) {
    const std::string name = key.empty() ? std::string(section) : fmt::format("{}.{}", section, key);
    error = fmt::format("invalid type: {}, expected {} for key `{}`{}", found(n), expected, name, where(n));
  }
};

}  // namespace

std::expected<ConfigFile, std::string> ConfigFile::from_toml(std::string_view text) {
  auto parsed = toml_edit::read_table(text);
  if (!parsed) return std::unexpected(parsed.error());
  toml::table root = std::move(*parsed);
  // Starts with every default in place. Keys and tables not asked for below are ignored, so
  // [plugins.clock] causes no error.
  ConfigFile c;
  Mapper m;
  // The order of these calls decides which error wins: with bad values in both [index] and [home],
  // the one in [index] is reported, wherever it stands in the text.
  const auto* index = m.section(root, "index", "IndexSection");
  m.strings(index, "index", "paths", c.index.paths);
  m.strings(index, "index", "app_paths", c.index.app_paths);
  m.unsigned64(index, "index", "max_depth", c.index.max_depth);
  m.optional_strings(index, "index", "extensions", c.index.extensions);
  m.optional_strings(index, "index", "ignore_dirs", c.index.ignore_dirs);
  const auto* home = m.section(root, "home", "HomeSection");
  m.boolean(home, "home", "show_recents", c.home.show_recents);
  m.unsigned64(home, "home", "count", c.home.count);
  m.strings(home, "home", "pinned", c.home.pinned);
  const auto* startup = m.section(root, "startup", "StartupSection");
  m.boolean(startup, "startup", "launch_at_login", c.startup.launch_at_login);
  const auto* appearance = m.section(root, "appearance", "AppearanceSection");
  m.string(appearance, "appearance", "theme", c.appearance.theme);
  const auto* hotkey = m.section(root, "hotkey", "HotkeySection");
  m.string(hotkey, "hotkey", "summon", c.hotkey.summon);
  const auto* updates = m.section(root, "updates", "UpdatesSection");
  m.boolean(updates, "updates", "check", c.updates.check);
  // One check at the end is enough, since the mapper goes idle after its first error; the partly
  // filled `c` is dropped.
  if (m.error) return std::unexpected(*m.error);
  return c;
}

std::expected<LoadedConfig, std::string> LoadedConfig::reload(const std::filesystem::path& path) {
  auto text = read_file(path, kConfigCap);
  if (!text) {
    // Only a file that does not exist counts as the defaults; other failures, such as denied
    // access, stay errors.
    if (text.error().kind == ReadFileError::Kind::Os && text.error().os_error == ENOENT) return LoadedConfig{};
    return std::unexpected("config.toml unreadable: " + text.error().reason);
  }
  // Checked before parsing, so bad bytes are reported as "unreadable" and not as a parse failure.
  if (!text::is_valid_utf8(*text)) return std::unexpected("config.toml unreadable: stream did not contain valid UTF-8");
  auto parsed = ConfigFile::from_toml(*text);
  if (!parsed) return std::unexpected("config.toml parse failed: " + parsed.error());
  return LoadedConfig{std::move(*parsed)};
}

// A single bad value yields the full defaults, not the sections that were fine. A caller that must
// tell a broken file from an absent one needs reload.
LoadedConfig LoadedConfig::read(const std::filesystem::path& path) {
  auto loaded = reload(path);
  if (loaded) return std::move(*loaded);
  // Remembered, so the watcher's reloads do not tell the same problem again.
  (void)first_told(path, loaded.error());
  log::warn(kConfigTarget, loaded.error() + "; using defaults");
  return LoadedConfig{};
}

std::string roots_text(const std::vector<std::filesystem::path>& roots) {
  std::string out = "[";
  // A length above 1 means a root already follows the bracket; an empty list gives "[]".
  for (const auto& r : roots) out += (out.size() > 1 ? ", " : "") + r.string();
  return out + "]";
}

void log_configuration_loaded(const ConfigFile& config, const IndexConfig& index) {
  log::info(kConfigTarget, "configuration loaded",
            {{"roots", roots_text(index.roots)},
             {"max_depth", index.max_depth},
             {"show_recents", config.home.show_recents},
             {"recents_count", config.home.count},
             {"launch_at_login", config.startup.launch_at_login}});
}

std::optional<std::filesystem::path> expand_path(std::string_view entry,
                                                 const std::optional<std::filesystem::path>& home) {
  const std::string_view t = text::trim(entry);
  if (t == "~") return home;
  if (t.starts_with("~/")) {
    if (!home) return std::nullopt;
    // Both characters are cut because operator/ discards its left side when the right one is
    // absolute: "/Code" would lose the home folder, "Code" gives "/home/u/Code".
    return *home / t.substr(2);
  }
  if (t.starts_with("/")) return std::filesystem::path(t);
  log::warn(kConfigTarget, "index path is not absolute or ~-rooted, ignored", {{"path", t}});
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> home_dir(const Env& env) {
  // starts_with is false for an empty string, so an empty or relative HOME falls through to
  // USERPROFILE.
  for (const auto* v : {&env.home, &env.userprofile}) {
    if (*v && v->value().starts_with("/")) return std::filesystem::path(**v);
  }
  return std::unexpected("cannot determine home directory: $HOME and %USERPROFILE% are unset");
}

IndexConfig IndexConfig::from_loaded(const ConfigFile& config, const std::optional<std::filesystem::path>& home) {
  IndexConfig out;
  auto expand_all = [&](const std::vector<std::string>& entries) {
    std::vector<std::filesystem::path> paths;
    for (const auto& e : entries) {
      if (auto p = expand_path(e, home)) paths.push_back(std::move(*p));
    }
    return paths;
  };
  out.roots = expand_all(config.index.paths);
  out.app_roots = expand_all(config.index.app_paths);
  out.max_depth = config.index.max_depth;
  const auto& ext = config.index.extensions;
  // Absent and empty both select the defaults, which keeps the list non-empty. The folder lists
  // above have no such fallback: empty `paths` yields no roots.
  out.extensions = ext && !ext->empty() ? *ext : DEFAULT_EXTENSIONS;
  const auto& ign = config.index.ignore_dirs;
  out.ignore_dirs = ign && !ign->empty() ? *ign : DEFAULT_IGNORE_DIRS;
  return out;
}

// std::filesystem keeps an empty last element for a trailing separator, so
// "/a/" and "/a" would differ; components without the empty ones do not.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Moves to the first non-empty component from `it` on, or to the end. Both iterators pass
  // through it at the start and after each step.
  auto next = [](std::filesystem::path::const_iterator it, std::filesystem::path::const_iterator end) {
    while (it != end && it->empty()) ++it;
    return it;
  };
  auto ia = next(a.begin(), a.end());
  auto ib = next(b.begin(), b.end());
  while (ia != a.end() && ib != b.end()) {
    if (*ia != *ib) return false;
    ia = next(++ia, a.end());
    ib = next(++ib, b.end());
  }
  // Both must be used up, or "/a" would equal "/a/b", whose first two components match.
  return ia == a.end() && ib == b.end();
}

namespace {
bool same_paths(const std::vector<std::filesystem::path>& a, const std::vector<std::filesystem::path>& b) {
  // The four-iterator form also compares lengths, so lists of different size are unequal; order
  // counts.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_components);
}
}  // namespace

// Paths go through same_paths because std::filesystem's own == tells "/a/" from "/a" and would
// report a change between equal folders. The filter lists compare as plain strings, in order.
bool IndexConfig::operator==(const IndexConfig& o) const {
  return same_paths(roots, o.roots) && same_paths(app_roots, o.app_roots) && max_depth == o.max_depth &&
         extensions == o.extensions && ignore_dirs == o.ignore_dirs;
}

}  // namespace tarvell::shell
