// Unpacking a verified update with libarchive's secure extraction.
#include "ui/platform/update_steps.h"

#include "base/shared_library.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

namespace tarvell::ui::update_fw {

namespace fs = std::filesystem;

namespace {

// libarchive, opened when the first update is unpacked (base/shared_library.h).
struct ArchiveLib {
  // Each pointer takes its type from the declaration in libarchive's header, so calls are checked
  // by the compiler although the function is found at run time. The leading "::" names the library
  // function rather than the member of the same name. A further function needs a member here and a
  // line in arc().
  decltype(&::archive_entry_filetype) archive_entry_filetype = nullptr;
  decltype(&::archive_entry_pathname) archive_entry_pathname = nullptr;
  decltype(&::archive_entry_perm) archive_entry_perm = nullptr;
  decltype(&::archive_entry_set_perm) archive_entry_set_perm = nullptr;
  decltype(&::archive_entry_size) archive_entry_size = nullptr;
  decltype(&::archive_error_string) archive_error_string = nullptr;
  decltype(&::archive_read_data_block) archive_read_data_block = nullptr;
  decltype(&::archive_read_free) archive_read_free = nullptr;
  decltype(&::archive_read_new) archive_read_new = nullptr;
  decltype(&::archive_read_next_header) archive_read_next_header = nullptr;
  decltype(&::archive_read_open_memory) archive_read_open_memory = nullptr;
  decltype(&::archive_read_support_filter_gzip) archive_read_support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) archive_read_support_format_tar = nullptr;
  decltype(&::archive_write_close) archive_write_close = nullptr;
  decltype(&::archive_write_data_block) archive_write_data_block = nullptr;
  decltype(&::archive_write_disk_new) archive_write_disk_new = nullptr;
  decltype(&::archive_write_disk_set_options) archive_write_disk_set_options = nullptr;
  decltype(&::archive_write_finish_entry) archive_write_finish_entry = nullptr;
  decltype(&::archive_write_free) archive_write_free = nullptr;
  decltype(&::archive_write_header) archive_write_header = nullptr;
  // Has to be looked at before the first call through a pointer above, since after a failed load
  // they may still be null; extract_here does so.
  std::string error;  // empty once every function is there
};

// Gives the library's function table, loading it on first use. Initialization of a local static
// runs once even with several threads, and a failure is kept as well: later calls see the same
// error and do not try again.
const ArchiveLib& arc() {
  static const ArchiveLib lib = [] {
    ArchiveLib a;
    a.error = open_library("libarchive.so.13", {
                 library_symbol("archive_entry_filetype", a.archive_entry_filetype),
                 library_symbol("archive_entry_pathname", a.archive_entry_pathname),
                 library_symbol("archive_entry_perm", a.archive_entry_perm),
                 library_symbol("archive_entry_set_perm", a.archive_entry_set_perm),
                 library_symbol("archive_entry_size", a.archive_entry_size),
                 library_symbol("archive_error_string", a.archive_error_string),
                 library_symbol("archive_read_data_block", a.archive_read_data_block),
                 library_symbol("archive_read_free", a.archive_read_free),
                 library_symbol("archive_read_new", a.archive_read_new),
                 library_symbol("archive_read_next_header", a.archive_read_next_header),
                 library_symbol("archive_read_open_memory", a.archive_read_open_memory),
                 library_symbol("archive_read_support_filter_gzip", a.archive_read_support_filter_gzip),
                 library_symbol("archive_read_support_format_tar", a.archive_read_support_format_tar),
                 library_symbol("archive_write_close", a.archive_write_close),
                 library_symbol("archive_write_data_block", a.archive_write_data_block),
                 library_symbol("archive_write_disk_new", a.archive_write_disk_new),
                 library_symbol("archive_write_disk_set_options", a.archive_write_disk_set_options),
                 library_symbol("archive_write_finish_entry", a.archive_write_finish_entry),
                 library_symbol("archive_write_free", a.archive_write_free),
                 library_symbol("archive_write_header", a.archive_write_header)});
    return a;
  }();
  return lib;
}

// Frees the reader on whichever path extract_here is left; unique_ptr skips the call for a null
// pointer.
struct ReadDeleter {
  void operator()(archive* a) const { arc().archive_read_free(a); }
};
// Freeing a writer also closes it, but a deleter cannot report an error, so the successful path
// closes it explicitly first.
struct WriteDeleter {
  void operator()(archive* a) const { arc().archive_write_free(a); }
};

// Copies the message, which belongs to the archive object and would be gone once that is freed.
// libarchive gives null when no error text was set.
std::string archive_text(archive* a) {
  const char* s = arc().archive_error_string(a);
  return s != nullptr ? s : "unknown error";
}

// The entry's path without a leading "./"; empty for the archive's root.
std::string_view relative_name(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  // A "./" entry is already empty after the loop, and "." needs this line. Both name the staging
  // folder itself, as in archives made with "tar -C folder .".
  if (name == ".") return {};
  return name;
}

// Extracts into the calling thread's working directory.
std::expected<std::string, std::string> extract_here(std::span<const std::byte> bytes) {
  // Comes before the first library call, because without a loaded library the function pointers
  // cannot be used.
  if (!arc().error.empty()) return std::unexpected("the update archive cannot be read: " + arc().error);
  std::unique_ptr<archive, ReadDeleter> in(arc().archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(arc().archive_write_disk_new());
  if (!in || !out) return std::unexpected("the archive library could not start");
  // Enables gzip and tar alone, so content in other formats that libarchive knows is refused as
  // unreadable.
  arc().archive_read_support_filter_gzip(in.get());
  arc().archive_read_support_format_tar(in.get());
  // No ARCHIVE_EXTRACT_PERM: modes are kept under the umask, set-id bits dropped.
  arc().archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  // The reader works on the caller's memory without copying it, so the bytes must stay mapped
  // until extraction ends; unpack_bundle ensures this by joining the thread before it returns.
  if (arc().archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(fmt::format("the update archive cannot be read: {}", archive_text(in.get())));
  }
  // A string of its own rather than a view, as the entry's name is replaced when the next header
  // is read.
  std::string top;  // the one <name>.app folder
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = arc().archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings count as failures here and in the write calls below: a damaged or partly applied
    // entry must not end up in an installed bundle.
    if (r != ARCHIVE_OK) {
      return std::unexpected(fmt::format("the update archive cannot be read: {}", archive_text(in.get())));
    }
    const char* raw = arc().archive_entry_pathname(entry);
    const std::string_view name = relative_name(raw != nullptr ? raw : "");
    // Skips the archive's root and entries without a readable name. After this line raw is not
    // null, which the messages below rely on.
    if (name.empty()) continue;
    // The first path component; with no "/" in the name, find gives npos and the whole name is
    // taken. "Tarvell.app/Contents/x" gives "Tarvell.app", "README" gives itself, and
    // "/Tarvell.app/x" gives an empty text, which is how absolute names are refused.
    const std::string_view first = name.substr(0, name.find('/'));
    // More than four characters means that something stands before ".app". Once the first entry
    // has set the folder, later ones must match it exactly, so a second bundle is refused.
    if (first.size() <= 4 || !first.ends_with(".app") || (!top.empty() && first != top)) {
      return std::unexpected(fmt::format("the update archive must hold one .app folder, not {}", raw));
    }
    top = first;
    // Checked before the entry is written, so devices, pipes and sockets are not created on disk
    // even briefly.
    const mode_t type = arc().archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return std::unexpected(fmt::format("the update archive holds {}, which is not a file, folder or link", raw));
    }
    // Keeps the nine permission bits and drops set-user-ID, set-group-ID and sticky: 06755 becomes
    // 0755. It must come before the header is written, since that is when the mode is used.
    arc().archive_entry_set_perm(entry, arc().archive_entry_perm(entry) & 0777);
    // The secure options take effect here: a name with ".." or one that leads through a symbolic
    // link makes this call fail. Entries written before stay in the staging folder, as nothing
    // here removes them.
    if (arc().archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return std::unexpected(fmt::format("the update archive cannot be unpacked: {}", archive_text(out.get())));
    }
    // Folders, links and empty files have no data to copy.
    if (arc().archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        // The block points into the reader's own buffer and is valid until the next read, so it is
        // written out at once. The offset goes along with it, which keeps the gaps of a sparse
        // file in place.
        const int rb = arc().archive_read_data_block(in.get(), &block, &size, &offset);
        if (rb == ARCHIVE_EOF) break;
        if (rb != ARCHIVE_OK) {
          return std::unexpected(fmt::format("the update archive cannot be read: {}", archive_text(in.get())));
        }
        if (arc().archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return std::unexpected(fmt::format("the update cannot be unpacked: {}", archive_text(out.get())));
        }
      }
    }
    // Completes the file and its attributes. Some write errors show up no earlier than this, so
    // the result is checked before moving on to the next entry.
    if (arc().archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return std::unexpected(fmt::format("the update cannot be unpacked: {}", archive_text(out.get())));
    }
  }
  // libarchive leaves some work on folders, such as their final modes, until the close, so a
  // failure here still means an incomplete bundle.
  if (arc().archive_write_close(out.get()) != ARCHIVE_OK) {
    return std::unexpected(fmt::format("the update cannot be unpacked: {}", archive_text(out.get())));
  }
  // Reached when the archive held no entries, or none but its root.
  if (top.empty()) return std::unexpected("the update archive is empty");
  return top;
}

}  // namespace

std::expected<fs::path, std::string> unpack_bundle(std::span<const std::byte> bytes, const fs::path& staging,
                                                   std::string_view executable_name) {
  // The secure flags refuse absolute paths, so the entries are written
  // relative to the staging folder: from a thread of our own whose working
  // directory is not shared with the rest of the process.
  std::expected<std::string, std::string> top = std::unexpected("the update could not be unpacked");
  // Captures by reference, which is sound because join below waits for the thread before those
  // variables are read or go out of scope.
  std::thread worker([&] {
    // The order matters: on Linux threads share one working directory until unshare(CLONE_FS)
    // separates this one, so an earlier chdir would move the whole process. If unshare fails, ||
    // skips the chdir, and errno still belongs to the call that failed. Nothing has to be
    // restored, as the separate directory ends with the thread.
    if (::unshare(CLONE_FS) != 0 || ::chdir(staging.c_str()) != 0) {
      top = std::unexpected(fmt::format("the update cannot be unpacked: {}", std::system_category().message(errno)));
      return;
    }
    top = extract_here(bytes);
  });
  worker.join();
  if (!top) return std::unexpected(top.error());
  // Built from the staging path again, because the name that came back is relative to the worker's
  // directory, not to this thread's.
  fs::path bundle = staging / *top;
  const fs::path executable = bundle / "Contents" / "MacOS" / std::string(executable_name);
  struct stat st {};
  // lstat does not follow a link in the last component, so a "tarvell" that points to /bin/sh is
  // seen as a link and refused; stat would report the regular file behind it. A missing file and a
  // folder of that name give the same error.
  if (::lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(fmt::format("the update has no Contents/MacOS/{}", executable_name));
  }
  return bundle;
}

}  // namespace tarvell::ui::update_fw
