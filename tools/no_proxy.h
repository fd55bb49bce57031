// Which proxy libcurl takes from the environment for a URL, by its own rules, so
// that --check and the hints name the proxy a turn really goes through.
#pragma once

#include <string>
#include <string_view>

namespace orvane::chat {

// Whether `host` (a name, an IPv4 address or an IPv6 address without brackets) is
// exempt from the proxy under the NO_PROXY list `no_proxy`: "*" alone exempts
// everything; entries are separated by commas or spaces; a name matches itself
// and its subdomains on a dot boundary (a leading dot is the same entry); an
// address entry may be a CIDR block (127.0.0.0/8, fd00::/8); letter case is
// ignored. Entries name hosts only: no port is compared.
bool NoProxyMatches(std::string_view host, std::string_view no_proxy);

struct ProxyChoice {
  std::string proxy;     // empty: a direct connection
  std::string variable;  // the environment variable it came from
};
// The proxy for a `scheme` ("http" or "https") URL to `host`, from the
// environment as libcurl reads it (no_proxy before NO_PROXY; http_proxy only in
// lower case; then all_proxy/ALL_PROXY).
ProxyChoice ProxyFor(std::string_view scheme, std::string_view host);

}  // namespace orvane::chat
