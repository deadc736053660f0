#pragma once
// libcurl, opened on its first use (base/shared_library.h): with the
// libraries it brings (TLS, Kerberos, LDAP, SSH ...) it was about a third of
// what the dynamic loader did before main(), and most starts fetch nothing
// until long after the window is up. Each call below stands for the curl function
// of the same name; the first one loads the library. When it cannot be
// loaded, the calls fail the way curl itself fails (a null handle,
// CURLE_FAILED_INIT), and `ready()` tells why.
#include <curl/curl.h>

#include <expected>
#include <string>

namespace tarvell::curl {

// Loads the library and runs curl_global_init, once per process; safe from
// any thread. The error says which library or function was missing.
std::expected<void, std::string> ready();

namespace detail {
struct Api {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_free) free;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
};
const Api* loaded();  // the library once ready() has succeeded, or null
}  // namespace detail

inline CURL* easy_init() {
  const detail::Api* a = detail::loaded();
  return a ? a->easy_init() : nullptr;
}
template <class T>
CURLcode easy_setopt(CURL* c, CURLoption option, T value) {
  const detail::Api* a = detail::loaded();
  return a ? a->easy_setopt(c, option, value) : CURLE_FAILED_INIT;
}
template <class T>
CURLcode easy_getinfo(CURL* c, CURLINFO info, T out) {
  const detail::Api* a = detail::loaded();
  return a ? a->easy_getinfo(c, info, out) : CURLE_FAILED_INIT;
}
inline CURLcode easy_perform(CURL* c) {
  const detail::Api* a = detail::loaded();
  return a ? a->easy_perform(c) : CURLE_FAILED_INIT;
}
inline void easy_cleanup(CURL* c) {
  if (const detail::Api* a = detail::loaded()) a->easy_cleanup(c);
}
inline const char* easy_strerror(CURLcode code) {
  const detail::Api* a = detail::loaded();
  return a ? a->easy_strerror(code) : "the network library is not loaded";
}
inline curl_slist* slist_append(curl_slist* list, const char* text) {
  const detail::Api* a = detail::loaded();
  return a ? a->slist_append(list, text) : nullptr;
}
inline void slist_free_all(curl_slist* list) {
  if (const detail::Api* a = detail::loaded()) a->slist_free_all(list);
}
inline void free(void* p) {
  if (const detail::Api* a = detail::loaded()) a->free(p);
}
inline CURLU* url() {
  const detail::Api* a = detail::loaded();
  return a ? a->url() : nullptr;
}
inline void url_cleanup(CURLU* u) {
  if (const detail::Api* a = detail::loaded()) a->url_cleanup(u);
}
inline CURLUcode url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  const detail::Api* a = detail::loaded();
  return a ? a->url_get(u, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}
inline CURLUcode url_set(CURLU* u, CURLUPart part, const char* text, unsigned int flags) {
  const detail::Api* a = detail::loaded();
  return a ? a->url_set(u, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}
inline const char* url_strerror(CURLUcode code) {
  const detail::Api* a = detail::loaded();
  return a ? a->url_strerror(code) : "the network library is not loaded";
}

}  // namespace tarvell::curl
