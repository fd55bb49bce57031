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

// Every libcurl from 7.68 on serves (kCurlFloor: curl_multi_wakeup is the newest
// function required). A function added later is optional: it is looked up, and
// where it is missing the table holds a stand-in that behaves the same
// (url_strerror: the texts libcurl 7.88 gives for the codes). The
// options and infos used are 7.68's too, but for the named protocol options of
// 7.85, which fall back to the bit masks (http_stream.cc). The packaging derives
// the package's lowest libcurl from the required functions.
inline constexpr char kCurlFloor[] = "7.68.0";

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
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_socket_action) multi_socket_action;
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
  decltype(&::curl_url_strerror) url_strerror;  // optional (7.80)
};

// The text libcurl's curl_url_strerror gives for `code`, for a libcurl without it.
const char* UrlErrorText(CURLUcode code);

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
// How a function is found in the opened library; dlsym unless a test stands in.
using SymbolLookup = void* (*)(void* lib, const char* name);

// Opens the shared library `soname` and fills `api` with its functions, without
// initialising it; "load libcurl: <reason>: install ..." when that fails.
[[nodiscard]] Error OpenCurl(const char* soname, CurlApi& api, SymbolLookup lookup = nullptr);

// The loaded table itself, for a test that stands in for one of its functions.
CurlApi& MutableCurl();
}  // namespace detail

// The loaded functions. Only valid after LoadCurl() returned success.
const CurlApi& Curl();

// Starts LoadCurl() on a task of its own and returns at once.
void PreloadCurl();

}  // namespace orvane::anthropic
