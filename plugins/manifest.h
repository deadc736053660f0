#pragma once
// A plugin folder's manifest.toml, parsed, validated and clamped; and the
// trigger gate that decides per query whether the plugin takes part.
#include "domain/records.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvell::plugins {

// How queries reach a plugin.
struct Trigger {
  struct Always {
    bool operator==(const Always&) const = default;
  };
  struct Prefix {
    std::string value;
    bool operator==(const Prefix&) const = default;
  };
  struct Evaluator {
    std::optional<std::string> prefix;
    bool operator==(const Evaluator&) const = default;
  };
  std::variant<Always, Prefix, Evaluator> kind;

  bool is_always() const { return std::holds_alternative<Always>(kind); }
  bool is_prefix() const { return std::holds_alternative<Prefix>(kind); }
  bool is_evaluator() const { return std::holds_alternative<Evaluator>(kind); }
  bool operator==(const Trigger&) const = default;
};

// One entry of the [commands] table.
struct CommandSpec {
  struct Plain {
    std::string label;
    bool operator==(const Plain&) const = default;
  };
  struct Detailed {
    std::string label;
    std::optional<std::string> keys;
    bool menu = false;
    bool operator==(const Detailed&) const = default;
  };
  std::variant<Plain, Detailed> form;

  const std::string& label() const;
  const std::optional<std::string>& keys() const;  // none for Plain
  bool menu() const;                               // false for Plain
  bool operator==(const CommandSpec&) const = default;
};

struct ManifestError {
  enum class Kind { NotFound, MainNotFound, InvalidName, Read, Toml };
  Kind kind;
  // NotFound / MainNotFound: the path; InvalidName: the name; Read / Toml: the message.
  std::string detail;

  // The fixed display text ("manifest not found: {}", "toml parse: {}" ...).
  std::string message() const;
};

enum class ConfigScope : std::uint8_t { None = 0, Own = 1, System = 2 };

// The verdict for one plugin and one query text. Texts point into the query.
struct Precheck {
  struct Skip {
    bool operator==(const Skip&) const = default;
  };
  struct Run {
    std::string_view text;
    bool operator==(const Run&) const = default;
  };
  struct Evaluate {
    bool is_explicit = false;
    std::string_view text;
    bool operator==(const Evaluate&) const = default;
  };
  std::variant<Skip, Run, Evaluate> verdict;
  bool operator==(const Precheck&) const = default;
};

struct PluginManifest {
  // Keys of manifest.toml, in their declared order.
  std::string name;
  std::string version;
  Trigger trigger;
  std::uint64_t timeout_ms = 300;
  std::uint64_t evaluator_timeout_ms = 20;
  std::vector<std::string> aliases;
  std::optional<std::uint64_t> refresh_ms;
  std::size_t history = 0;
  std::uint64_t task_timeout_ms = 120000;
  std::uint64_t memory_limit_mb = 128;
  std::vector<std::string> permissions;
  std::map<std::string, CommandSpec> commands;
  bool targets = false;
  std::optional<std::string> icon;
  std::optional<std::string> description;

  // Not keys of the file.
  std::filesystem::path dir;        // exactly as passed to load
  std::filesystem::path main_path;  // dir / "main.lua"
  std::optional<domain::Icon> resolved_icon;

  static std::expected<PluginManifest, ManifestError> load(const std::filesystem::path& dir);
  // Parses manifest text (steps 4 to 11 of load, without touching the disk);
  // `dir` is recorded as the manifest's folder. Used by load and by tests.
  static std::expected<PluginManifest, ManifestError> parse(std::string_view toml_text,
                                                            const std::filesystem::path& dir);

  void clamp_resource_limits();
  Precheck precheck(std::string_view query) const;

  ConfigScope config_scope() const;
  bool allows_launch() const;
  bool allows_network() const;
  bool allows_local_network() const;
  bool allows_clipboard() const;
  bool allows_clipboard_write() const;
  std::vector<std::string> fs_read_prefixes() const;
};

// The rest of `query` after `prefix` when the prefix matches as a whole word.
std::optional<std::string_view> strip_word_prefix(std::string_view query, std::string_view prefix);

// Quoted, escaped form of a text (double quotes; quotes, backslashes and
// non-printable characters escaped), as plugin names appear in messages.
std::string quote_text(std::string_view text);

}  // namespace tarvell::plugins
