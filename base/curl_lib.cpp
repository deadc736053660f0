/*
 * Opens libcurl at run time, fills a table of its functions and starts the library, all inside one
 * function-local static. Both ready() and detail::loaded() go through once(), so whichever is
 * called first does the work, and other threads wait for it. The outcome is kept for the life of
 * the process: a failed load is not tried again, and later calls see the same error.
 */
#include "base/curl_lib.h"

#include "base/shared_library.h"

namespace tarvell::curl {

namespace {

using detail::Api;

struct Loaded {
  Api api{};
  std::string error;  // empty when `api` is complete
};

Loaded load() {
  Loaded l;
  Api& a = l.api;
  const std::string missing = open_library(
      "libcurl.so.4", {library_symbol("curl_global_init", a.global_init), library_symbol("curl_easy_init", a.easy_init),
                       library_symbol("curl_easy_setopt", a.easy_setopt),
                       library_symbol("curl_easy_getinfo", a.easy_getinfo),
                       library_symbol("curl_easy_perform", a.easy_perform),
                       library_symbol("curl_easy_cleanup", a.easy_cleanup),
                       library_symbol("curl_easy_strerror", a.easy_strerror),
                       library_symbol("curl_slist_append", a.slist_append),
                       library_symbol("curl_slist_free_all", a.slist_free_all), library_symbol("curl_free", a.free),
                       library_symbol("curl_url", a.url), library_symbol("curl_url_cleanup", a.url_cleanup),
                       library_symbol("curl_url_get", a.url_get), library_symbol("curl_url_set", a.url_set),
                       library_symbol("curl_url_strerror", a.url_strerror)});
  // Return before the start-up call below, which goes through a pointer that is only usable after
  // a complete load.
  if (!missing.empty()) {
    l.error = "the network library could not be loaded: " + missing;
    return l;
  }
  // Before any handle exists, and once: curl_global_init is not thread-safe.
  if (const CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    l.error = std::string("the network library could not start: ") + a.easy_strerror(rc);
  return l;
}

const Loaded& once() {
  static const Loaded l = load();
  return l;
}

}  // namespace

std::expected<void, std::string> ready() {
  const Loaded& l = once();
  if (!l.error.empty()) return std::unexpected(l.error);
  return {};
}

namespace detail {
// The pointer refers into the static in once(), so callers may keep it without owning it.
const Api* loaded() {
  const Loaded& l = once();
  return l.error.empty() ? &l.api : nullptr;
}
}  // namespace detail

}  // namespace tarvell::curl
