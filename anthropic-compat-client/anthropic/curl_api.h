// libcurl, loaded on first use rather than at process start.
//
// libcurl pulls in some thirty shared libraries (TLS, Kerberos, LDAP, compression),
// whose loading and relocation would dominate the plugin's start-up although the
// first stream comes much later. The transport calls libcurl only through Curl(),
// which loads it once, thread-safely; PreloadCurl() starts that in the background
// so that the first stream does not wait for it either.
#pragma once

#include <curl/curl.h>

#include "sdk/support/error.h"

namespace orvane::anthropic {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
};

// The library loaded, by its run-time name on each system.
#if defined(__APPLE__)
inline constexpr char kCurlSoname[] = "libcurl.4.dylib";
#else
inline constexpr char kCurlSoname[] = "libcurl.so.4";
#endif

// Loads libcurl once and runs its global initialisation; the error of a failed
// load is kept and returned to every later caller. When there is no usable
// libcurl the text says which package brings one.
[[nodiscard]] Error LoadCurl();

namespace detail {
// Opens the shared library `soname` and fills `api` with its functions, without
// initialising it; "load libcurl: <reason>: install ..." when that fails.
[[nodiscard]] Error OpenCurl(const char* soname, CurlApi& api);
}  // namespace detail

// The loaded functions. Only valid after LoadCurl() returned success.
const CurlApi& Curl();

// Starts LoadCurl() on a task of its own and returns at once.
void PreloadCurl();

}  // namespace orvane::anthropic
