/*
 * Defines readdir and readdir64 for the program. Both fetch an entry from the next definition in
 * symbol lookup order, then let maybe_fail pass it on or replace it with an EIO failure. The
 * constructor sets globals shared by the process, so a second live object would overwrite the
 * first one's folder.
 */
#include "base/testing/readdir_fault.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

namespace tarvell::testing {

namespace {

std::atomic<bool> g_armed{false};
std::mutex g_mutex;
std::string g_dir;        // canonical path of the folder to fail in
std::string g_swallowed;  // guarded by g_mutex
bool g_always = false;    // guarded by g_mutex

// Reads the descriptor's /proc link, which gives a resolved absolute path that can be compared
// with the canonical g_dir.
std::string path_of(DIR* d) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(::dirfd(d));
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

template <class Entry>
Entry* maybe_fail(DIR* d, Entry* e) {
  if (!g_armed.load()) return e;
  std::lock_guard lock(g_mutex);
  // Checked again under the lock, since another thread may have taken the single failure
  // meanwhile.
  if (!g_armed.load() || path_of(d) != g_dir) return e;
  if (!g_swallowed.empty() && g_always) {
    errno = EIO;
    return nullptr;
  }
  // A folder holding just the dot entries ends normally.
  if (e == nullptr) return e;
  const std::string_view name(e->d_name);
  if (name == "." || name == "..") return e;
  g_swallowed = name;
  // Without g_always the first failure disarms, so the next read continues after the lost entry.
  g_armed = g_always;
  errno = EIO;
  return nullptr;
}

template <class Fn>
Fn* next_symbol(const char* name) {
  return reinterpret_cast<Fn*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

FailOneReaddir::FailOneReaddir(const std::filesystem::path& dir, bool always) {
  std::lock_guard lock(g_mutex);
  // If canonical throws, g_armed is left untouched.
  g_dir = std::filesystem::canonical(dir).string();
  g_swallowed.clear();
  g_always = always;
  g_armed = true;
}

FailOneReaddir::~FailOneReaddir() { g_armed = false; }

std::string FailOneReaddir::swallowed() const {
  std::lock_guard lock(g_mutex);
  return g_swallowed;
}

}  // namespace tarvell::testing

// Stand in front of the C library's (and the sanitizer's) readdir for the
// whole test program; unarmed they only pass through.
extern "C" struct dirent* readdir(DIR* d) {
  static auto* next = tarvell::testing::next_symbol<struct dirent*(DIR*)>("readdir");
  return tarvell::testing::maybe_fail(d, next(d));
}

extern "C" struct dirent64* readdir64(DIR* d) {
  static auto* next = tarvell::testing::next_symbol<struct dirent64*(DIR*)>("readdir64");
  return tarvell::testing::maybe_fail(d, next(d));
}
