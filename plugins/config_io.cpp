/*
 * Loads a TOML file as an editable document and writes its text back, turning read, encoding,
 * parse and write failures into IoError values. A change has to hold the lock across read_doc, the
 * edit and write_config_atomically, as config_set_string_list does, because the two helpers do not
 * take it in their own bodies.
 */
#include "plugins/config_io.h"

#include "base/read_file.h"

#include "base/atomic_write.h"
#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tarvell::plugins {
namespace {

IoError os_error(int err) { return IoError{IoError::Kind::Other, std::system_category().message(err)}; }

}  // namespace

std::recursive_mutex& config_io_lock() { return write_lock(); }

std::expected<toml_edit::Document, IoError> read_doc(const std::filesystem::path& path) {
  auto read = read_file(path, kConfigCap);
  if (!read) {
    const ReadFileError& e = read.error();
    // Only a missing file counts as empty. If a denied read did too, the next write would replace
    // existing settings with a nearly empty file.
    if (e.kind == ReadFileError::Kind::Os && e.os_error == ENOENT) return toml_edit::Document{};
    if (e.kind == ReadFileError::Kind::Os) return std::unexpected(os_error(e.os_error));
    return std::unexpected(IoError{IoError::Kind::Other, e.reason});
  }
  std::string text = std::move(*read);
  if (!text::is_valid_utf8(text)) return std::unexpected(IoError{IoError::Kind::InvalidData, "stream did not contain valid UTF-8"});
  auto doc = toml_edit::Document::parse(std::move(text));
  if (!doc) return std::unexpected(IoError{IoError::Kind::InvalidData, doc.error().message});
  return std::move(*doc);
}

std::expected<void, IoError> write_config_atomically(const std::filesystem::path& path, std::string_view text) {
  auto written = write_atomic(path, text);
  if (!written) return std::unexpected(IoError{IoError::Kind::Other, std::move(written.error())});
  return {};
}

std::expected<void, IoError> config_set_string_list(const std::filesystem::path& path, std::string_view section,
                                                    std::string_view key, const std::vector<std::string>& values) {
  // The mutex is recursive, so a thread that already holds it can call this without blocking
  // itself.
  std::lock_guard lock(config_io_lock());
  auto doc = read_doc(path);
  if (!doc) return std::unexpected(doc.error());
  auto r = doc->set({std::string(section)}, key, toml_edit::Value::strings(values));
  // Returns before the write, so a refused edit leaves the file as it was.
  if (!r) return std::unexpected(IoError{IoError::Kind::InvalidData, r.error()});
  return write_config_atomically(path, doc->text());
}

}  // namespace tarvell::plugins
