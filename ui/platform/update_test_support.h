/*
 * Builds the inputs that update tests and benchmarks feed to the real code, and turns results into
 * plain text that is easy to compare. TarEntry values made by dir, file and symlink go through
 * make_tar_gz into an archive in memory; Keys can sign such bytes, and InstalledBundle puts a
 * matching public key into an installed application's settings. On the checking side, snapshot and
 * names_in describe folders in sorted order, while drain and describe do the same for alerts in
 * order of arrival. Failures in making keys or signatures and in reading alerts are thrown, which
 * ends the test.
 */
#pragma once
// Test and benchmark fixtures for the update framework: a temp folder, real
// Ed25519 keys, real tar.gz archives made with libarchive, and a real
// application bundle laid out as the install step lays it out.
#include "domain/alert.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::ui::update_testing {

namespace fs = std::filesystem;

// Owns a folder that is created empty and removed with the object. Paths taken from it are of no
// use once it is gone, so it should be declared before whatever works inside it.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    // The process id keeps parallel test programs apart, and the counter keeps several folders
    // within one program apart.
    path_ = fs::temp_directory_path() /
            fmt::format("tarvell-update-{}-{}", ::getpid(), counter.fetch_add(1));
    // Process ids are reused, so a folder left by a run that was killed may carry the same name;
    // it is removed to start empty.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form does not throw on file system errors; an exception leaving a destructor
    // would end the program.
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the other object is still in
  // use.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view contents, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the contents are on file
  // before the mode changes, even to a read-only one.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  // Set explicitly, so the mode does not depend on the umask as it would at creation.
  fs::permissions(path, mode);
}

// A file that cannot be opened reads as an empty text, the same as an empty file; check for
// existence separately where the difference matters.
inline std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. For 5 bytes that is 4 * 2 + 1 = 9, and the resize below drops the NUL
  // to leave 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A fresh Ed25519 key pair.
class Keys {
 public:
  Keys() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
      throw std::runtime_error("no Ed25519 key");
    }
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
  }
  std::string public_b64() const {
    // A raw Ed25519 public key is 32 bytes, which gives 44 characters of base64. The settings file
    // holds the key in this form.
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
    return base64(std::string_view(reinterpret_cast<const char*>(raw), len));
  }
  std::string sign_b64(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    static const unsigned char kEmpty = 0;
    // An empty view may hold a null pointer, so OpenSSL is handed a real address with a length of
    // 0 instead.
    const auto* bytes = data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
    // Ed25519 hashes the message itself, so the digest argument must be null and the data has to
    // be signed in one call, not in pieces.
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), sig, &len, bytes, data.size()) != 1) {
      throw std::runtime_error("cannot sign");
    }
    return base64(std::string_view(reinterpret_cast<const char*>(sig), len));
  }

 private:
  // Lets unique_ptr release the key through OpenSSL; it also makes Keys movable but not copyable,
  // so the key is freed once.
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// One archive member before it is encoded. The helpers below fill it by position, so the order of
// the fields must stay as it is or they have to change with it.
struct TarEntry {
  enum class Kind { File, Dir, Symlink, CharDevice, Fifo };
  std::string path;
  Kind kind = Kind::File;
  std::string data{};
  int mode = 0644;
  std::string link{};  // symlink target
};

inline TarEntry dir(std::string path) { return {std::move(path), TarEntry::Kind::Dir, {}, 0755}; }
inline TarEntry file(std::string path, std::string data, int mode = 0644) {
  return {std::move(path), TarEntry::Kind::File, std::move(data), mode};
}
inline TarEntry symlink(std::string path, std::string target) {
  return {std::move(path), TarEntry::Kind::Symlink, {}, 0777, std::move(target)};
}

// A tar.gz of the entries, exactly as given (absolute and ".." names too).
inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // Asks for no padding of the last block, so the output ends where the compressed data ends.
  archive_write_set_bytes_in_last_block(a, 1);
  // Called by libarchive whenever it has output ready; returning the full count says that the
  // whole piece was taken.
  auto on_write = [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_open(a, &out, nullptr, on_write, nullptr);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // A tar header carries the size ahead of the data, so it has to be set before the header
        // is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Kind::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
      case TarEntry::Kind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(a, entry);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the compressor into the string, so it must
  // come before the string is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A program for Contents/MacOS that appends a line to `marker` when run.
inline std::string marker_program(const fs::path& marker, std::string_view line) {
  return fmt::format("#!/bin/sh\necho '{}' >> '{}'\n", line, marker.string());
}

// The entries of a good update bundle "Tarvell.app" of `version`.
inline std::vector<TarEntry> bundle_entries(std::string_view version, std::string program) {
  return {dir("Tarvell.app/"),
          dir("Tarvell.app/Contents/"),
          dir("Tarvell.app/Contents/MacOS/"),
          file("Tarvell.app/Contents/MacOS/tarvell", std::move(program), 0755),
          file("Tarvell.app/Contents/version.txt", std::string(version))};
}

// An installed bundle at <parent>/Tarvell.app with our framework's settings.
struct InstalledBundle {
  fs::path bundle;
  fs::path executable;
  fs::path framework;

  // Lays out version 0.8.0 with a program that by default just exits with success. The address and
  // key are pasted into TOML strings as they are, so they must not contain quotes or backslashes.
  InstalledBundle(const fs::path& parent, std::string_view feed_url, std::string_view public_key,
                  std::string_view program = "#!/bin/sh\nexit 0\n") {
    bundle = parent / "Tarvell.app";
    executable = bundle / "Contents" / "MacOS" / "tarvell";
    framework = bundle / "Contents" / "Frameworks" / "Sparkle.framework";
    write_file(executable, program, fs::perms(0755));
    write_file(bundle / "Contents" / "version.txt", "0.8.0");
    write_file(framework / "settings.toml",
               fmt::format("feed_url = \"{}\"\npublic_ed_key = \"{}\"\nreleases_page = \"https://example.test/releases\"\n",
                           feed_url, public_key));
  }
};

// Every file under `root` with its contents, for before/after comparisons.
inline std::string snapshot(const fs::path& root) {
  // One line per entry, such as "Contents/version.txt = 0.8.0", with folders as a bare path. Modes
  // and times are left out, so a change to those alone does not show.
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string line = fs::relative(e.path(), root).string();
    if (e.is_regular_file()) line += " = " + read_all(e.path());
    lines.push_back(line);
  }
  // Directory iteration has no defined order; without sorting, two snapshots of the same tree
  // could differ.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

inline std::vector<std::string> names_in(const fs::path& folder) {
  // Looks at the folder's direct children and does not descend, which suits checks for leftover
  // files; sorted for the same reason as snapshot.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string describe(const domain::AlertKind& kind) {
  namespace alert = domain::alert;
  // std::visit needs a call for each alternative of the variant, so a new kind of alert without
  // one stops the build here.
  struct V {
    std::string operator()(const alert::Http& a) const { return "Http(" + a.host + ")"; }
    std::string operator()(const alert::Error& a) const { return "Error(" + a.message + ")"; }
    std::string operator()(const alert::TaskStarted& a) const { return "TaskStarted(" + a.label + ")"; }
    std::string operator()(const alert::TaskProgress& a) const { return fmt::format("TaskProgress({})", a.fraction); }
    std::string operator()(const alert::TaskDone&) const { return "TaskDone"; }
    std::string operator()(const alert::Info& a) const { return "Info(" + a.message + ")"; }
    std::string operator()(const alert::Refresh&) const { return "Refresh"; }
  };
  return std::visit(V{}, kind);
}

inline std::string describe(const std::vector<domain::AlertKind>& kinds) {
  std::string out;
  // The separator depends on whether something was already written, giving "[]" for no alerts and
  // "[TaskDone, Refresh]" for two.
  for (const auto& k : kinds) out += (out.empty() ? "" : ", ") + describe(k);
  return "[" + out + "]";
}

// What arrived on `rx` since the last call (lagging is a test failure).
inline std::vector<domain::AlertKind> drain(domain::AlertReceiver& rx) {
  std::vector<domain::AlertKind> out;
  // Takes what is already queued and stops at the first empty answer without waiting, so alerts
  // sent later belong to the next call.
  while (auto item = rx.try_recv()) {
    if (auto* alert = std::get_if<domain::PluginAlert>(&*item)) {
      out.push_back(alert->kind);
    } else {
      // Going on after a gap would give a list that looks complete, and a test could pass on
      // missing alerts.
      throw std::runtime_error("alert receiver lagged or closed");
    }
  }
  return out;
}

}  // namespace tarvell::ui::update_testing
