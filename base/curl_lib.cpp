#include "base/curl_lib.h"

#include <dlfcn.h>

#include <mutex>

namespace tarvell::curl {

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

struct Loaded {
  Api api{};
  std::string error;  // empty when `api` is complete
};

template <class F>
bool bind(void* lib, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  if (slot == nullptr && error.empty()) error = std::string(kLibrary) + " has no " + name;
  return slot != nullptr;
}

Loaded load() {
  Loaded l;
  // Kept for the life of the process: handles and callbacks point into it.
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    l.error = std::string("the network library could not be loaded: ") + (why ? why : kLibrary);
    return l;
  }
  Api& a = l.api;
  std::string& e = l.error;
  bind(lib, "curl_global_init", a.global_init, e);
  bind(lib, "curl_easy_init", a.easy_init, e);
  bind(lib, "curl_easy_setopt", a.easy_setopt, e);
  bind(lib, "curl_easy_getinfo", a.easy_getinfo, e);
  bind(lib, "curl_easy_perform", a.easy_perform, e);
  bind(lib, "curl_easy_cleanup", a.easy_cleanup, e);
  bind(lib, "curl_easy_strerror", a.easy_strerror, e);
  bind(lib, "curl_slist_append", a.slist_append, e);
  bind(lib, "curl_slist_free_all", a.slist_free_all, e);
  bind(lib, "curl_free", a.free, e);
  bind(lib, "curl_url", a.url, e);
  bind(lib, "curl_url_cleanup", a.url_cleanup, e);
  bind(lib, "curl_url_get", a.url_get, e);
  bind(lib, "curl_url_set", a.url_set, e);
  bind(lib, "curl_url_strerror", a.url_strerror, e);
  if (!e.empty()) return l;
  // Before any handle exists, and once: curl_global_init is not thread-safe.
  if (const CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    e = std::string("the network library could not start: ") + a.easy_strerror(rc);
  return l;
}

const Loaded& once() {
  static const Loaded l = load();
  return l;
}

}  // namespace

std::expected<const Api*, std::string> ready() {
  const Loaded& l = once();
  if (!l.error.empty()) return std::unexpected(l.error);
  return &l.api;
}

namespace detail {
const Api* loaded() {
  const Loaded& l = once();
  return l.error.empty() ? &l.api : nullptr;
}
}  // namespace detail

}  // namespace tarvell::curl
