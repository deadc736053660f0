#pragma once
// The key-binding documents keys.toml and keys-default.toml: a [bindings]
// table of "<sequence>" = "<action>" strings; the default text the program
// carries; and the commented-out template written for a first start.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvell::ui {

struct KeymapFile {
  // Sequence text -> action text, both exactly as written. Kept in file
  // order, so that when two entries bind one keystroke written two ways,
  // the later one in the file is applied last.
  using Bindings = std::vector<std::pair<std::string, std::string>>;
  Bindings bindings;

  // Reads a keymap document. Every other top-level key is ignored; a
  // `bindings` that is not a table, or a binding whose value is not a
  // string, refuses the whole document. The error is the text to report.
  static std::expected<KeymapFile, std::string> from_toml(std::string_view text);
};

namespace key_files {

// The default keymap, as carried in the executable (66 bindings).
std::string_view default_keys_text();

// The keys.toml written at first start: every binding commented out.
std::string_view keys_template_text();

}  // namespace key_files

}  // namespace tarvell::ui
