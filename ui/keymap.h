#pragma once
// The keymap: normalised key sequences bound to actions, built from the
// default keymap, the bindings plugins declare for their commands and the
// user's keys.toml; and the lookup that resolves strokes and chords.
#include "ui/action.h"
#include "ui/key_files.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvell::ui {

inline constexpr const char* kKeymapLogTarget = "tarvell_ui::action";

// (sequence, action text) pairs that plugins declare, in the host's order.
using PluginBindings = std::vector<std::pair<std::string, std::string>>;

class KeyLookup {
 public:
  enum class Kind { Pending, Matched, NoMatch };

  static KeyLookup pending() { return KeyLookup(Kind::Pending, std::nullopt); }
  static KeyLookup matched(Action action) { return KeyLookup(Kind::Matched, std::move(action)); }
  static KeyLookup no_match() { return KeyLookup(Kind::NoMatch, std::nullopt); }

  Kind kind() const { return kind_; }
  // The bound action; set only when Matched.
  const std::optional<Action>& action() const { return action_; }
  friend bool operator==(const KeyLookup&, const KeyLookup&) = default;

 private:
  KeyLookup(Kind kind, std::optional<Action> action) : kind_(kind), action_(std::move(action)) {}
  Kind kind_;
  std::optional<Action> action_;
};

// A plain value: built once, then only read; each holder keeps its own copy.
class Keymap {
 public:
  Keymap() = default;

  // The keymap of the default keys text carried in the executable.
  static Keymap default_keymap();
  // Defaults, then plugin bindings (never over one already bound), then
  // keys.toml when it can be read. Never fails; problems are logged.
  static Keymap load_with(const std::filesystem::path& keys_path, const PluginBindings& plugin_defaults);

  // Lays one file's bindings over the keymap: "none" unbinds, "fn-"
  // sequences and unknown actions are warned about and skipped.
  void layer(const KeymapFile::Bindings& bindings);
  void unbind(std::string_view sequence);

  // `typed` is already normalised (canonical strokes joined by one space).
  // A longer binding that starts with `typed` and a space makes it Pending,
  // before any exact match.
  KeyLookup lookup(std::string_view typed) const;

  // The shortest sequence bound to `action` (the smaller in byte order on a tie).
  std::optional<std::string> sequence_for(const Action& action) const;
  // Every one-stroke sequence bound to `action`, ascending.
  std::vector<std::string> strokes_for(const Action& action) const;

  const std::unordered_map<std::string, Action>& bindings() const { return bindings_; }

 private:
  std::unordered_map<std::string, Action> bindings_;
};

namespace action {

// The text of keys-default.toml: the default keys text unchanged, then the
// plugin bindings whose normalised sequence is not bound yet, as escaped
// TOML strings under a comment block.
std::string default_keymap_reference(const PluginBindings& plugin_defaults);

}  // namespace action

}  // namespace tarvell::ui
