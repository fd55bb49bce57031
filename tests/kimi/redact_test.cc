// The password mask of URLs in texts, checked against libcurl's own URL parser:
// a masked URL must name the user, host and port that libcurl connects to.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "anthropic-compat-client/anthropic/redact.h"

namespace orvane::anthropic {
namespace {

// One part of a URL as libcurl's URL API reports it; nullopt when the part is absent.
struct Parts {
  bool ok = false;
  std::optional<std::string> user, password, password_decoded, host, zoneid, port, path, query, fragment;
};

std::optional<std::string> Get(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, flags) != CURLUE_OK) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// Parsed with the flags the transport uses.
Parts Parse(const std::string& url) {
  Parts p;
  CURLU* h = curl_url();
  p.ok = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  if (p.ok) {
    p.user = Get(h, CURLUPART_USER);
    p.password = Get(h, CURLUPART_PASSWORD);
    p.password_decoded = Get(h, CURLUPART_PASSWORD, CURLU_URLDECODE);
    p.host = Get(h, CURLUPART_HOST);
    p.zoneid = Get(h, CURLUPART_ZONEID);
    p.port = Get(h, CURLUPART_PORT);
    p.path = Get(h, CURLUPART_PATH);
    p.query = Get(h, CURLUPART_QUERY);
    p.fragment = Get(h, CURLUPART_FRAGMENT);
  }
  curl_url_cleanup(h);
  return p;
}

TEST(RedactURL, MasksThePasswordWhereLibcurlFindsIt) {
  struct Case {
    const char* url;
    const char* want;
    bool curl_accepts;
    const char* secret = "";  // never in the result (beside libcurl's own password)
  };
  const Case cases[] = {
      // No password.
      {"https://api.example.test/coding", "https://api.example.test/coding", true},
      {"https://user@host/x", "https://user@host/x", true},
      {"http://[::1]:8080/v", "http://[::1]:8080/v", true},
      {"http://host/p?q=u:pw1234@x", "http://host/p?q=u:pw1234@x", true},
      {"http://host#u:pw1234@x", "http://host#u:pw1234@x", true},
      {"http://host:80/a:b@c", "http://host:80/a:b@c", true},
      // libcurl reads the user "good.test\" at the host evil.test; so does the text.
      {"http://good.test\\@evil.test/", "http://good.test\\@evil.test/", true},
      // A port of digits ends the authority's reach: the rest is the path.
      {"http://user:1234/pw@host/", "http://user:1234/pw@host/", true},

      // A password.
      {"https://user:secret99@host:8443/coding/", "https://user:xxxxx@host:8443/coding/", true},
      {"http://u:pa55w0rd@127.0.0.1:1/v1/messages", "http://u:xxxxx@127.0.0.1:1/v1/messages", true},
      {"HTTP://U:PA55W0RD@HOST/", "HTTP://U:xxxxx@HOST/", true},
      {"http://u:pw1234@host/a@b", "http://u:xxxxx@host/a@b", true},
      {"http://u:pw1234@host?x=@y", "http://u:xxxxx@host?x=@y", true},
      {"http://u:pw1234@host#@y", "http://u:xxxxx@host#@y", true},
      {"http://us%40er:p%3Aa%2Fss@host/", "http://us%40er:xxxxx@host/", true},
      {"http://u:pa%40ss@host/", "http://u:xxxxx@host/", true},
      {"http://u:p:w:1234@host/", "http://u:xxxxx@host/", true},
      {"http://:pw1234@host/", "http://:xxxxx@host/", true},
      {"http://u:@host/", "http://u:xxxxx@host/", true},
      {"http://u:pw1234@[::1]:8080/v", "http://u:xxxxx@[::1]:8080/v", true},
      {"http://u:pw1234@[fe80::1%25eth0]:80/", "http://u:xxxxx@[fe80::1%25eth0]:80/", true},
      // An "@" in a zone identifier is the host's: the user information ends at the first.
      {"http://u:pw1234@[fe80::1%25a@b]/", "http://u:xxxxx@[fe80::1%25a@b]/", true},
      {"http://u:pa55\\@evil.test/", "http://u:xxxxx@evil.test/", true},
      {"http://u\\:pw1234@host/", "http://u\\:xxxxx@host/", true},
      {"http:/u:pw1234@host/", "http:/u:xxxxx@host/", true},
      {"http:///u:pw1234@host/", "http:///u:xxxxx@host/", true},
      {"imap://u:pw1234;auth=x@host/", "imap://u:xxxxx@host/", true},

      // URLs that libcurl refuses: no request is made, and no password is shown
      // wherever it was meant to end.
      {"http://u:pa@ss@host/", "http://u:xxxxx@host/", false, "pa@ss"},
      {"http://u:pa/ss@host/", "http://u:xxxxx@host/", false, "pa/ss"},
      {"http://u:pa?ss@host/", "http://u:xxxxx@host/", false, "pa?ss"},
      {"http://u:pa#ss@host/", "http://u:xxxxx@host/", false, "pa#ss"},
      {"http://u:pa ss@host/", "http://u:xxxxx@host/", false, "pa ss"},
      {"http://u:p@ss:w@rd@host/a@b", "http://u:xxxxx@b", false, "ss:w"},
      {"http://u:pw1234@host:99999/", "http://u:xxxxx@host:99999/", false, "pw1234"},
      {"http://u:pw1234@[::1/x@y", "http://u:xxxxx@y", false, "pw1234"},
      {"http:////u:pw1234@host/", "http:xxxxx@host/", false, "pw1234"},
      {"u:pw1234@host", "u:xxxxx@host", false, "pw1234"},
      {"://u:pw1234@host", ":xxxxx@host", false, "pw1234"},
      {"http://[::1", "http://[::1", false},
      {"not a url", "not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string got = RedactURL(c.url);
    EXPECT_EQ(got, c.want);
    if (*c.secret) {
      EXPECT_EQ(got.find(c.secret), std::string::npos);
    }

    const Parts in = Parse(c.url);
    ASSERT_EQ(in.ok, c.curl_accepts);
    if (!in.ok) continue;
    // The text names what libcurl connects to, and only the password differs.
    const Parts out = Parse(got);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.user, in.user);
    EXPECT_EQ(out.host, in.host);
    EXPECT_EQ(out.zoneid, in.zoneid);
    EXPECT_EQ(out.port, in.port);
    EXPECT_EQ(out.path, in.path);
    EXPECT_EQ(out.query, in.query);
    EXPECT_EQ(out.fragment, in.fragment);
    if (in.password) {
      EXPECT_EQ(out.password, "xxxxx");
      if (in.password->size() >= 4) {
        EXPECT_EQ(got.find(*in.password), std::string::npos);
        EXPECT_EQ(got.find(*in.password_decoded), std::string::npos);
      }
    } else {
      EXPECT_EQ(out.password, std::nullopt);
      EXPECT_EQ(got, c.url);
    }
  }
}

}  // namespace
}  // namespace orvane::anthropic
