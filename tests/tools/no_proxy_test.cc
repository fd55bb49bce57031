// NO_PROXY matching by libcurl's rules, so that --check names the proxy a turn
// really takes.
#include "tools/no_proxy.h"

#include <gtest/gtest.h>

namespace orvane::chat {
namespace {

TEST(NoProxy, MatchesAsLibcurlDoes) {
  struct Case {
    const char* host;
    const char* no_proxy;
    bool exempt;
  } cases[] = {
      {"api.example.com", "*", true},
      {"api.example.com", "", false},
      {"api.example.com", "example.com", true},
      {"api.example.com", ".example.com", true},
      {"example.com", ".example.com", true},
      {"api.example.com", "ample.com", false},  // a tail that is not a whole label
      {"badexample.com", "example.com", false},
      {"API.Example.COM", "example.com", true},
      {"api.example.com", "other.org,example.com", true},
      {"api.example.com", "other.org example.com", true},
      {"api.example.com", "other.org, , example.com", true},
      {"api.example.com.", "example.com", true},
      {"api.example.com", "example.com.", true},
      {"api.example.com", "*.example.com", false},  // no wildcards inside an entry
      {"api.example.com", "a*", false},
      {"127.0.0.1", "127.0.0.0/8", true},
      {"127.1.2.3", "127.0.0.0/8", true},
      {"128.0.0.1", "127.0.0.0/8", false},
      {"10.1.2.3", "10.1.0.0/16", true},
      {"10.2.2.3", "10.1.0.0/16", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.70", "192.168.1.7", false},
      {"192.168.1.7", "0.0.0.0/0", true},
      {"192.168.1.7", "192.168.1.0/33", false},
      {"::1", "::1", true},
      {"::1", "[::1]", true},
      {"fd00::5", "fd00::/8", true},
      {"fe80::1", "fd00::/8", false},
      {"2001:db8::1", "2001:DB8::/32", true},
      {"127.0.0.1", "localhost", false},  // names and addresses are not mixed
      {"localhost", "127.0.0.1", false},
      {"localhost", "localhost", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " in \"" + c.no_proxy + "\"");
    EXPECT_EQ(NoProxyMatches(c.host, c.no_proxy), c.exempt);
  }
}

}  // namespace
}  // namespace orvane::chat
