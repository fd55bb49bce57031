// URL parts through libcurl's parser.
#include "tools/url.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include "anthropic-compat-client/anthropic/curl_api.h"

namespace orvane::chat {

// Parses a URL with a temporary libcurl handle and copies the parts out as strings. The handle is
// released on both the failure and the success path, and why is written only on failure.
std::optional<ParsedURL> ParseURL(const std::string& url, std::string& why) {
  CURLU* h = curl_url();
  if (h == nullptr) {
    why = "out of memory";
    return std::nullopt;
  }
  // The flag admits schemes this libcurl cannot transfer, so a successful parse does not mean the
  // scheme is usable.
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    // curl_url_strerror came with libcurl 7.80: looked up, so that older ones run the tool.
    using UrlStrerror = const char* (*)(CURLUcode);
    auto* url_strerror = reinterpret_cast<UrlStrerror>(dlsym(RTLD_DEFAULT, "curl_url_strerror"));
    why = url_strerror != nullptr ? url_strerror(rc) : anthropic::UrlErrorText(rc);
    curl_url_cleanup(h);
    return std::nullopt;
  }
  ParsedURL out;
  auto part = [&](CURLUPart what, std::string& into, unsigned flags) {
    char* v = nullptr;
    // A part the URL lacks leaves its string empty.
    if (curl_url_get(h, what, &v, flags) == CURLUE_OK && v != nullptr) into = v;
    curl_free(v);
  };
  part(CURLUPART_SCHEME, out.scheme, 0);
  part(CURLUPART_HOST, out.host, 0);
  part(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
  part(CURLUPART_PATH, out.path, 0);
  curl_url_cleanup(h);
  // "[::1]" has five characters, so three are kept from index 1: "::1".
  if (!out.host.empty() && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  return out;
}

}  // namespace orvane::chat
