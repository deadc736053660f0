#pragma once
// Reading and rewriting the user's TOML files (config.toml, keys.toml) from
// the plugin layer and the plugin host, under one process-wide lock.
#include "base/toml_edit.h"

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::plugins {

struct IoError {
  enum class Kind { InvalidData, Other } kind = Kind::Other;
  std::string message;
};

// Held by every read-modify-write of config.toml or keys.toml in this process:
// the process-wide write lock of base/atomic_write.h.
std::recursive_mutex& config_io_lock();

// The whole file as an editable document; a missing file is an empty one.
std::expected<toml_edit::Document, IoError> read_doc(const std::filesystem::path& path);

// Replaces the file's contents through ".{name}.tmp" beside the resolved
// target (so a symbolic link stays a link), keeping the target's permission bits.
std::expected<void, IoError> write_config_atomically(const std::filesystem::path& path, std::string_view text);

// Sets `section.key` to a list of texts, keeping the rest of the file.
std::expected<void, IoError> config_set_string_list(const std::filesystem::path& path, std::string_view section,
                                                    std::string_view key, const std::vector<std::string>& values);

}  // namespace tarvell::plugins
