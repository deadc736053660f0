/*
 * Turns layered binding lists into one hash map from normalised sequence to action, then answers
 * lookups from it. Later layers overwrite earlier ones, except that a plugin cannot take a
 * sequence already bound, so the order of defaults, plugins and user file decides who wins. A bad
 * entry costs only itself, while a document that does not parse is dropped whole. Writes and
 * erases normalise their sequence, and lookup relies on that when it compares typed text byte for
 * byte. The reference text is built from the same default text without a Keymap.
 */
#include "ui/keymap.h"

#include "base/drop_notice.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/text.h"
#include "base/toml_edit.h"

#include <algorithm>
#include <cerrno>
#include <unordered_set>

namespace tarvell::ui {

namespace {

// The whole file through the bounded reader, or none when it cannot be read.
// A missing file is the usual case and silent; any other refusal (a folder,
// a FIFO, a device, an oversized file) is told once.
std::optional<std::string> read_keys_file(const std::filesystem::path& path) {
  auto text = read_file(path, kConfigCap);
  if (!text) {
    if (text.error().kind != ReadFileError::Kind::Os || text.error().os_error != ENOENT) {
      tell_drop(kKeymapLogTarget, "keys.toml could not be read; using default keymap", text.error());
    }
    return std::nullopt;
  }
  forget_drop(path);
  return std::move(*text);
}

// A double-quoted TOML basic string. Ordinary texts come out as they are
// between the quotes; quotes, backslashes and control characters are
// escaped, and ill-formed bytes become U+FFFD, so no value can end the
// string or the line early.
std::string toml_string(std::string_view s) {
  std::string text = text::is_valid_utf8(s) ? std::string(s) : text::from_utf8_lossy(s);
  return toml_edit::Document::render_value(toml_edit::Value(std::move(text)));
}

}  // namespace

Keymap Keymap::default_keymap() {
  Keymap keymap;
  auto file = KeymapFile::from_toml(key_files::default_keys_text());
  // On failure the keymap starts empty, and load_with can still lay plugin and user bindings on
  // it.
  if (!file) {
    log::error(kKeymapLogTarget, "embedded keys-default.toml failed to parse", {{"error", file.error()}});
    return keymap;
  }
  keymap.layer(file->bindings);
  return keymap;
}

Keymap Keymap::load_with(const std::filesystem::path& keys_path, const PluginBindings& plugin_defaults) {
  Keymap keymap = default_keymap();
  for (const auto& [sequence, action_text] : plugin_defaults) {
    std::string normal = action::normalize_sequence(sequence);
    // Tested on the normalised form, as the map's keys are stored: " shift-ctrl-left " becomes
    // "ctrl-shift-left" and meets the default. Bindings accepted earlier in this loop count too,
    // so the first of two plugins keeps a sequence.
    if (keymap.bindings_.contains(normal)) {
      log::warn(kKeymapLogTarget, "plugin default binding shadows a built-in default, ignored",
                {{"sequence", sequence}, {"action", action_text}});
      continue;
    }
    if (sequence.find("fn-") != std::string::npos) {
      log::warn(kKeymapLogTarget, "plugin default binding uses the unsupported `fn-` modifier, ignored",
                {{"sequence", sequence}, {"action", action_text}});
      continue;
    }
    auto action = Action::from_name(action_text);
    if (!action) {
      log::warn(kKeymapLogTarget, "plugin default binding names an unknown action, ignored",
                {{"sequence", sequence}, {"action", action_text}});
      continue;
    }
    keymap.bindings_.insert_or_assign(std::move(normal), std::move(*action));
  }

  auto text = read_keys_file(keys_path);
  if (!text) return keymap;
  auto file = KeymapFile::from_toml(*text);
  // Nothing of the file has been applied yet, so the result still holds the defaults and the
  // accepted plugin bindings.
  if (!file) {
    log::warn(kKeymapLogTarget, "keys.toml parse failed; using default keymap", {{"error", file.error()}});
    return keymap;
  }
  keymap.layer(file->bindings);
  return keymap;
}

void Keymap::layer(const KeymapFile::Bindings& bindings) {
  for (const auto& [sequence, action_text] : bindings) {
    // Comes first so that "none" is not looked up as an action name and may name an fn- sequence
    // without a warning.
    if (action_text == "none") {
      unbind(sequence);
      continue;
    }
    if (sequence.find("fn-") != std::string::npos) {
      log::warn(kKeymapLogTarget, "`fn-` bindings are not supported, ignored",
                {{"keystroke", sequence}, {"action", action_text}});
      continue;
    }
    auto action = Action::from_name(action_text);
    // An earlier binding of the sequence, if there is one, stays in force.
    if (!action) {
      log::warn(kKeymapLogTarget, "unknown action in keymap, ignored",
                {{"keystroke", sequence}, {"action", action_text}});
      continue;
    }
    bindings_.insert_or_assign(action::normalize_sequence(sequence), std::move(*action));
  }
}

void Keymap::unbind(std::string_view sequence) { bindings_.erase(action::normalize_sequence(sequence)); }

KeyLookup Keymap::lookup(std::string_view typed) const {
  for (const auto& [sequence, action] : bindings_) {
    // The size test keeps the index in range, and the space makes the prefix end on a whole
    // stroke: with "ctrl-k ctrl-t" bound, "ctrl-k" finds a space at index 6 and is pending, while
    // "ctrl" finds '-' and is not.
    if (sequence.size() > typed.size() && sequence.starts_with(typed) && sequence[typed.size()] == ' ')
      return KeyLookup::pending();
  }
  auto it = bindings_.find(std::string(typed));
  if (it != bindings_.end()) return KeyLookup::matched(it->second);
  return KeyLookup::no_match();
}

std::optional<std::string> Keymap::sequence_for(const Action& action) const {
  const std::string* best = nullptr;
  for (const auto& [sequence, bound] : bindings_) {
    if (!(bound == action)) continue;
    // Hash order is arbitrary, so the byte-order tie-break is what keeps the hint stable.
    if (best == nullptr || sequence.size() < best->size() || (sequence.size() == best->size() && sequence < *best))
      best = &sequence;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::vector<std::string> Keymap::strokes_for(const Action& action) const {
  std::vector<std::string> out;
  for (const auto& [sequence, bound] : bindings_)
    if (bound == action && sequence.find(' ') == std::string::npos) out.push_back(sequence);
  std::sort(out.begin(), out.end());
  return out;
}

namespace action {

std::string default_keymap_reference(const PluginBindings& plugin_defaults) {
  std::string out(key_files::default_keys_text());
  std::unordered_set<std::string> bound;
  if (auto file = KeymapFile::from_toml(out)) {
    for (const auto& [sequence, action_text] : file->bindings) bound.insert(normalize_sequence(sequence));
  }
  std::string block;
  for (const auto& [sequence, action_text] : plugin_defaults) {
    // The insert both tests and records, so a later plugin's duplicate is left out too. Unlike
    // load_with, nothing here filters fn- sequences or unknown actions.
    if (!bound.insert(normalize_sequence(sequence)).second) continue;
    block += toml_string(sequence) + " = " + toml_string(action_text) + "\n";
  }
  if (!block.empty()) {
    out += "\n# --- plugin-disclosed defaults (from plugin manifests) ---\n# Override these in keys.toml like any other default.\n";
    out += block;
  }
  return out;
}

}  // namespace action

}  // namespace tarvell::ui
