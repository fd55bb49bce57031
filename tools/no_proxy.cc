// libcurl's NO_PROXY matching, done the same way here.
#include "tools/no_proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace orvane::chat {

namespace {

// Works out from the environment whether a request to a host goes through a proxy, and which
// variable names that proxy. ProxyFor reads the exemption list first and gives an empty choice
// when NoProxyMatches finds the host in it; otherwise the first non-empty proxy variable wins.
// NoProxyMatches cuts the list into entries and hands them to MatchesEntry, which compares
// addresses bit by bit and names by their dot-bounded tail. A variable set to nothing counts as
// unset throughout, and nothing is cached between calls.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view StripBrackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

// `host` inside the block `net`/`bits` of the same family (4 or 16 bytes).
bool InBlock(const unsigned char* host, const unsigned char* net, std::size_t len, long bits) {
  // A full-length prefix (32 for IPv4) passes: whole is then 4 and rest 0, so host[whole], one
  // past the address, is not read.
  if (bits < 0 || static_cast<std::size_t>(bits) > len * 8) return false;
  std::size_t whole = static_cast<std::size_t>(bits) / 8;
  if (std::memcmp(host, net, whole) != 0) return false;
  if (unsigned rest = static_cast<unsigned>(bits % 8); rest != 0) {
    auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    if ((host[whole] & mask) != (net[whole] & mask)) return false;
  }
  return true;
}

bool MatchesEntry(std::string_view host, std::string_view entry) {
  std::array<unsigned char, 16> h{}, n{};
  const std::string host_s(host);
  const int family = ::inet_pton(AF_INET, host_s.c_str(), h.data()) == 1    ? AF_INET
                     : ::inet_pton(AF_INET6, host_s.c_str(), h.data()) == 1 ? AF_INET6
                                                                            : 0;
  if (family != 0) {
    std::string_view addr = entry;
    long bits = -1;
    if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
      addr = entry.substr(0, slash);
      std::string digits(entry.substr(slash + 1));
      char* end = nullptr;
      bits = std::strtol(digits.c_str(), &end, 10);
      if (digits.empty() || *end != '\0') return false;
    }
    const std::string addr_s(StripBrackets(addr));
    // The entry has to parse in the host's own family, so a name or an address of the other family
    // never matches an address host.
    if (::inet_pton(family, addr_s.c_str(), n.data()) != 1) return false;
    const std::size_t len = family == AF_INET ? 4 : 16;
    return InBlock(h.data(), n.data(), len, bits < 0 ? static_cast<long>(len * 8) : bits);
  }
  // A name: the entry itself or a subdomain of it, never a mere tail.
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (host.ends_with('.')) host.remove_suffix(1);
  if (entry.empty()) return false;
  if (entry.size() == host.size()) return EqualFold(entry, host);
  // For host api.example.com (15) and entry example.com (11) the byte at 15 - 11 - 1 = 3 is the
  // dot, so it matches; in badexample.com the byte at 2 is "d", so it does not.
  return entry.size() < host.size() && host[host.size() - entry.size() - 1] == '.' &&
         EqualFold(entry, host.substr(host.size() - entry.size()));
}

}  // namespace

bool NoProxyMatches(std::string_view host, std::string_view no_proxy) {
  if (no_proxy == "*") return true;
  host = StripBrackets(host);
  std::size_t i = 0;
  while (i < no_proxy.size()) {
    while (i < no_proxy.size() && (no_proxy[i] == ',' || no_proxy[i] == ' ')) ++i;
    std::size_t end = i;
    while (end < no_proxy.size() && no_proxy[end] != ',' && no_proxy[end] != ' ') ++end;
    if (end > i && MatchesEntry(host, no_proxy.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

ProxyChoice ProxyFor(std::string_view scheme, std::string_view host) {
  std::string no = Env("no_proxy");
  if (no.empty()) no = Env("NO_PROXY");
  if (NoProxyMatches(host, no)) return {};
  std::vector<const char*> vars;
  if (scheme == "https") vars = {"https_proxy", "HTTPS_PROXY"};
  if (scheme == "http") vars = {"http_proxy"};  // libcurl ignores HTTP_PROXY
  vars.push_back("all_proxy");
  vars.push_back("ALL_PROXY");
  for (const char* v : vars) {
    if (std::string p = Env(v); !p.empty()) return {p, v};
  }
  return {};
}

}  // namespace orvane::chat
