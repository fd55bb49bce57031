// The password mask of URLs in texts, split as libcurl splits them.
#include "anthropic-compat-client/anthropic/redact.h"

#include <algorithm>
#include <cstddef>

namespace orvane::anthropic {

namespace {

constexpr std::string_view kMask = "xxxxx";
// libcurl reads at most this many scheme characters.
constexpr std::size_t kMaxScheme = 40;

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the scheme before its ":", or 0 when there is none.
std::size_t SchemeLength(std::string_view url) {
  std::size_t i = 0;
  while (i < std::min(url.size(), kMaxScheme) &&
         (IsAlnum(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  return i > 0 && i < url.size() && url[i] == ':' ? i : 0;
}

// Where libcurl's authority begins: after the scheme's ":" and one to three
// slashes. npos when libcurl refuses the URL before it gets there.
std::size_t AuthorityStart(std::string_view url) {
  std::size_t scheme = SchemeLength(url);
  if (scheme == 0) return std::string_view::npos;
  std::size_t p = scheme + 1, slashes = 0;
  while (p < url.size() && url[p] == '/' && slashes < 4) ++p, ++slashes;
  return slashes >= 1 && slashes <= 3 ? p : std::string_view::npos;
}

bool ValidPort(std::string_view port) {
  if (port.empty()) return true;  // "host:" means the default port
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit)) return false;
  return std::stoul(std::string(port)) <= 0xffff;
}

// Whether libcurl refuses a host part (what follows the user information) in a
// way that leaves unclear where a password was meant to end: another "@", or a
// port that is no port, as when the password held a "/", "?" or "#".
bool AmbiguousHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return true;
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return false;
    return rest[0] != ':' || !ValidPort(rest.substr(1));
  }
  if (host.find('@') != std::string_view::npos) return true;
  std::size_t colon = host.find(':');
  return colon != std::string_view::npos && !ValidPort(host.substr(colon + 1));
}

std::string Masked(std::string_view url, std::size_t from, std::size_t to) {
  std::string out;
  out.reserve(url.size() - (to - from) + kMask.size());
  out.append(url.substr(0, from));
  out.append(kMask);
  out.append(url.substr(to));
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::size_t start = AuthorityStart(url);
  if (start != std::string_view::npos) {
    std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string_view authority = url.substr(start, end - start);
    std::size_t at = authority.find('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (!AmbiguousHost(host)) {
      if (at == std::string_view::npos) return std::string(url);
      std::size_t colon = authority.substr(0, at).find(':');
      if (colon == std::string_view::npos) return std::string(url);
      return Masked(url, start + colon + 1, start + at);
    }
  } else {
    // From the ":" of whatever looks like a scheme ("u:pw@host" has the scheme u).
    start = SchemeLength(url);
  }
  // libcurl refuses this URL, so nothing is sent to it: hide all that could be a
  // password, up to the last "@" anywhere.
  std::size_t last_at = url.rfind('@');
  if (last_at == std::string_view::npos || last_at < start) return std::string(url);
  std::size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > last_at) return std::string(url);
  return Masked(url, colon + 1, last_at);
}

}  // namespace orvane::anthropic
