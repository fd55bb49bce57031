// libcurl through dlopen: resolved once, then called through a table of functions.
#include "anthropic-compat-client/anthropic/curl_api.h"

#include <dlfcn.h>
#include <signal.h>

#include <cstddef>
#include <iterator>
#include <mutex>
#include <thread>

namespace orvane::anthropic {

namespace {

// Fills one process-wide table of libcurl function pointers and hands it out by reference.
// LoadCurl runs Load at most once and keeps its outcome; Curl does no loading, so callers need a
// LoadCurl that returned no error before they call through the table. PreloadCurl only starts that
// same load early on another thread.
CurlApi g_api;
Error g_load_error;
std::once_flag g_once;

void* Dlsym(void* lib, const char* name) { return dlsym(lib, name); }

// A function every supported libcurl has (cmake/Packaging.cmake reads these names
// to derive the package's lowest libcurl).
template <class F>
bool Resolve(void* lib, const char* name, F& out, detail::SymbolLookup find) {
  out = reinterpret_cast<F>(find(lib, name));
  return out != nullptr;
}

// A function newer than the floor: `fallback` where the library lacks it.
template <class F>
void ResolveOptional(void* lib, const char* name, F& out, F fallback, detail::SymbolLookup find) {
  out = reinterpret_cast<F>(find(lib, name));
  if (out == nullptr) out = fallback;
}

// Debian and Ubuntu ship the library the plugin loads as libcurl4; elsewhere it
// goes by the system's own name.
Error NoUsableCurl(const char* why) {
  return Errorf("load libcurl: {}: install the libcurl4 package (Debian, Ubuntu) or your system's libcurl",
                why != nullptr ? why : "unknown error");
}

}  // namespace

const char* UrlErrorText(CURLUcode code) {
  // Indexed by code; libcurl only ever adds codes at the end.
  static constexpr const char* kTexts[] = {
      "No error",
      "An invalid CURLU pointer was passed as argument",
      "An invalid 'part' argument was passed as argument",
      "Malformed input to a URL function",
      "Port number was not a decimal number between 0 and 65535",
      "Unsupported URL scheme",
      "URL decode error, most likely because of rubbish in the input",
      "A memory function failed",
      "Credentials was passed in the URL when prohibited",
      "An unknown part ID was passed to a URL API function",
      "No scheme part in the URL",
      "No user part in the URL",
      "No password part in the URL",
      "No options part in the URL",
      "No host part in the URL",
      "No port part in the URL",
      "No query part in the URL",
      "No fragment part in the URL",
      "No zoneid part in the URL",
      "Bad file:// URL",
      "Bad fragment",
      "Bad hostname",
      "Bad IPv6 address",
      "Bad login part",
      "Bad password",
      "Bad path",
      "Bad query",
      "Bad scheme",
      "Unsupported number of slashes following scheme",
      "Bad user",
      "libcurl lacks IDN support",
  };
  const auto i = static_cast<std::size_t>(code);
  return i < std::size(kTexts) ? kTexts[i] : "CURLUcode unknown";
}

namespace detail {

Error OpenCurl(const char* soname, CurlApi& a, SymbolLookup lookup) {
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return NoUsableCurl(dlerror());
  const SymbolLookup find = lookup != nullptr ? lookup : &Dlsym;
  const bool ok =
      Resolve(lib, "curl_global_init", a.global_init, find) && Resolve(lib, "curl_easy_init", a.easy_init, find) &&
      Resolve(lib, "curl_easy_cleanup", a.easy_cleanup, find) && Resolve(lib, "curl_easy_reset", a.easy_reset, find) &&
      Resolve(lib, "curl_easy_setopt", a.easy_setopt, find) &&
      Resolve(lib, "curl_easy_getinfo", a.easy_getinfo, find) &&
      Resolve(lib, "curl_easy_strerror", a.easy_strerror, find) &&
      Resolve(lib, "curl_multi_init", a.multi_init, find) &&
      Resolve(lib, "curl_multi_cleanup", a.multi_cleanup, find) &&
      Resolve(lib, "curl_multi_add_handle", a.multi_add_handle, find) &&
      Resolve(lib, "curl_multi_remove_handle", a.multi_remove_handle, find) &&
      Resolve(lib, "curl_multi_setopt", a.multi_setopt, find) &&
      Resolve(lib, "curl_multi_socket_action", a.multi_socket_action, find) &&
      Resolve(lib, "curl_multi_perform", a.multi_perform, find) &&
      Resolve(lib, "curl_multi_poll", a.multi_poll, find) && Resolve(lib, "curl_multi_wakeup", a.multi_wakeup, find) &&
      Resolve(lib, "curl_easy_pause", a.easy_pause, find) &&
      Resolve(lib, "curl_multi_info_read", a.multi_info_read, find) &&
      Resolve(lib, "curl_multi_strerror", a.multi_strerror, find) &&
      Resolve(lib, "curl_share_init", a.share_init, find) &&
      Resolve(lib, "curl_share_cleanup", a.share_cleanup, find) &&
      Resolve(lib, "curl_share_setopt", a.share_setopt, find) &&
      Resolve(lib, "curl_slist_append", a.slist_append, find) &&
      Resolve(lib, "curl_slist_free_all", a.slist_free_all, find) && Resolve(lib, "curl_url", a.url, find) &&
      Resolve(lib, "curl_url_cleanup", a.url_cleanup, find) && Resolve(lib, "curl_url_set", a.url_set, find);
  // A libcurl too old for one of these is as good as none.
  if (!ok) return NoUsableCurl(dlerror());
  ResolveOptional(lib, "curl_url_strerror", a.url_strerror, &UrlErrorText, find);
  return {};
}

CurlApi& MutableCurl() { return g_api; }

}  // namespace detail

namespace {

Error Load() {
  CurlApi& a = g_api;
  if (Error err = detail::OpenCurl(kCurlSoname, a)) return err;
  if (CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT))
    return Errorf("load libcurl: init failed ({})", static_cast<int>(rc));
  // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone, and OpenSSL writing to a
  // connection the peer closed would raise it and end the process.
  struct sigaction old{};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
  }
  return {};
}

}  // namespace

Error LoadCurl() {
  // Concurrent callers wait here until the first finishes; a failure is stored and returned to
  // later callers without another try.
  std::call_once(g_once, [] { g_load_error = Load(); });
  return g_load_error;
}

const CurlApi& Curl() { return g_api; }

void PreloadCurl() {
  try {
    // Detached, so nobody joins it; a LoadCurl call made meanwhile waits in call_once.
    std::thread([] { (void)LoadCurl(); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the first stream loads it instead.
  }
}

}  // namespace orvane::anthropic
