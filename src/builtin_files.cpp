/*
 * Brings files in the data directory to the state the program wants, under two kinds of ownership.
 * Files the program owns go through write_if_changed, which replaces them when they differ;
 * templates belong to the user once they exist and are created exclusively. Errors are logged
 * where they happen and the work goes on with the next file, so callers get no result to check.
 * The login item and the shadow check run on a detached thread of their own.
 */
#include "src/builtin_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/atomic_write.h"
#include "base/log.h"
#include "base/read_file.h"
#include "plugins/registry.h"
#include "src/data_dir.h"
#include "src/templates.h"

namespace tarvell::shell {

namespace {
constexpr std::string_view kRetired = "hello";

// The program's own text, written only when the file says something else: an
// unchanged file costs one read (capped at the text's size, so a longer file
// is told apart without reading it all) and no write, rename or flush.
std::expected<void, std::string> write_if_changed(const std::filesystem::path& file, std::string_view text) {
  // A failed read, as for a missing file, leads to the write as well. The comparison needs
  // read_file not to return a cut-off beginning of a longer file, or a copy with lines added at
  // its end would pass as unchanged.
  if (auto on_disk = read_file(file, text.size()); on_disk && *on_disk == text) return {};
  return write_atomic(file, text);
}
}

void ensure_sample_plugins(const std::filesystem::path& bundled, std::span<const plugins::BuiltinPlugin> rows) {
  for (const auto& row : rows) {
    const auto dir = bundled / row.name;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Without the folder neither file can be written, so one warning stands for both and the next
    // plugin gets its turn. A folder that already exists is no error.
    if (ec) {
      log::warn(kShellTarget, "could not create bundled plugin dir", {{"plugin", row.name}, {"error", ec.message()}});
      continue;
    }
    if (auto r = write_if_changed(dir / "manifest.toml", row.manifest); !r)
      log::warn(kShellTarget, "could not write bundled manifest", {{"plugin", row.name}, {"error", r.error()}});
    if (auto r = write_if_changed(dir / "main.lua", row.script); !r)
      log::warn(kShellTarget, "could not write bundled main.lua", {{"plugin", row.name}, {"error", r.error()}});
  }
}

void remove_retired_plugins(const std::filesystem::path& bundled) {
  const auto dir = bundled / kRetired;
  std::error_code ec;
  // symlink_status looks at the name itself, so even a dangling link is found, and remove_all then
  // deletes the link and not its target. A status that cannot be read counts as absent and ends
  // here silently.
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return;
  std::filesystem::remove_all(dir, ec);
  if (ec)
    log::warn(kShellTarget, "could not remove retired bundled plugin", {{"plugin", kRetired}, {"error", ec.message()}});
  else
    log::info(kShellTarget, "removed retired bundled plugin", {{"plugin", kRetired}});
}

void ensure_template(const std::filesystem::path& path, std::string_view text, std::string_view file_name) {
  const std::string warning = fmt::format("could not write {} template", file_name);
  // Create-new: whatever the user left under this name (an edited file, an
  // emptied one, a link) is never touched.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    // An existing name is the normal case on later starts and gets no warning.
    if (errno != EEXIST) log::warn(kShellTarget, warning, {{"error", std::strerror(errno)}});
    return;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal before anything was written is no failure; the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written is treated as an error, since retrying could loop forever.
    if (n <= 0) {
      log::warn(kShellTarget, warning, {{"error", n < 0 ? std::strerror(errno) : "failed to write whole buffer"}});
      break;
    }
    // A write may take part of the buffer: with 60 of 100 bytes done, the next call offers the
    // remaining 40.
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The directory must exist already, because open creates the file but no parent folders.
void ensure_templates(const std::filesystem::path& home) {
  for (const auto& t : templates::all()) ensure_template(home / t.file_name, t.text, t.file_name);
}

void write_keys_reference(const std::filesystem::path& dir, const ui::PluginBindings& plugin_defaults) {
  if (auto r = write_if_changed(dir / "keys-default.toml", ui::action::default_keymap_reference(plugin_defaults)); !r)
    log::warn(kShellTarget, "could not write keys-default.toml reference", {{"error", r.error()}});
}

void write_keys_reference(const std::filesystem::path& dir, const plugins::PluginRegistry& registry) {
  write_keys_reference(dir, registry.default_bindings());
}

void warn_shadowed_bundled_plugins(const std::filesystem::path& user_plugins,
                                   std::span<const plugins::BuiltinPlugin> rows) {
  for (const auto& row : rows) {
    const auto dir = user_plugins / row.name;
    std::error_code ec;
    // status follows links, so a manifest reached through a linked folder counts as a user copy.
    // An unreadable one is passed over.
    if (!std::filesystem::exists(std::filesystem::status(dir / "manifest.toml", ec))) continue;
    log::warn(kShellTarget,
              fmt::format("a user copy of bundled plugin `{}` shadows the bundled version. Delete that directory to "
                          "use the latest bundled version, or keep it to preserve your local edits.",
                          row.name),
              {{"path", dir.string()}});
  }
}

// The thread outlives this call, so path and login context are moved into it. rows is a view: the
// array behind it must stay alive until the thread ends, as one with static storage does.
void spawn_startup_thread(bool launch_at_login, std::filesystem::path user_plugins, login_item::Context login,
                          std::span<const plugins::BuiltinPlugin> rows) {
  std::thread([launch_at_login, user_plugins = std::move(user_plugins), login = std::move(login), rows] {
    login_item::reconcile(launch_at_login, login);
    warn_shadowed_bundled_plugins(user_plugins, rows);
  }).detach();
}

}  // namespace tarvell::shell
