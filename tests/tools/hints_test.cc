// The plain words for error texts that the end-to-end table cannot provoke in a
// short test (time-outs bound by minutes), and the fix's pointer to --check.
#include "tools/hints.h"

#include <gtest/gtest.h>

namespace orvane::chat {
namespace {

TEST(Hints, EveryKnownFailureHasWordsAndAFix) {
  TurnSetup chat;
  chat.config_path = "/p/config.json";
  chat.scheme = "https";
  TurnSetup check = chat;
  check.in_check = true;
  struct Case {
    const char* error_text;
    const char* what;  // the start of the hint's words
  } cases[] = {
      {"provider.Stream: anthropic: POST https://h/v1/messages: Operation timed out after 300001 milliseconds with 0 "
       "bytes received",
       "the service did not answer in time"},
      {"provider.Stream: anthropic: POST https://h/v1/messages: Connection timed out after 10001 milliseconds",
       "the service did not answer in time"},
      {"provider.Stream: anthropic: POST https://h/v1/messages: Timeout was reached",
       "the service did not answer in time"},
      {"provider.Stream: anthropic: POST https://h/v1/messages: CONNECT tunnel failed, response 403",
       "the proxy failed"},
      {"provider.Stream: anthropic: https://h -> 500: {\"type\":\"error\",\"error\":{\"type\":\"api_error\","
       "\"message\":\"x\"}}",
       "the service failed on its side (500)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_text);
    auto h = HintFor(c.error_text, chat);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->what.starts_with(c.what)) << h->what;
    EXPECT_TRUE(h->fix.ends_with("run `orvane-kimi-chat --check`")) << h->fix;
    // --check gives the same words without sending the reader to itself.
    auto in_check = HintFor(c.error_text, check);
    ASSERT_TRUE(in_check);
    EXPECT_EQ(in_check->what, h->what);
    EXPECT_EQ(in_check->fix.find("--check"), std::string::npos) << in_check->fix;
  }
  EXPECT_FALSE(HintFor("provider.Stream: something else entirely", chat));
  // The timeout's fix names the member that sets the bound.
  auto h = HintFor("Operation timed out after 300001 milliseconds", chat);
  ASSERT_TRUE(h);
  EXPECT_NE(h->fix.find("\"timeout_seconds\" in /p/config.json"), std::string::npos) << h->fix;
}

TEST(Hints, AnHtmlPageIsToldByItsTitle) {
  struct Case {
    const char* body;
    std::optional<std::string> title;
  } cases[] = {
      {"<!DOCTYPE html><html><head><title> 502 Bad Gateway </title></head></html>", "502 Bad Gateway"},
      {"\n  <HTML><TITLE>Denied</TITLE></HTML>", "Denied"},
      {"<html><body>no title</body></html>", ""},
      {R"({"type":"error"})", std::nullopt},
      {"<p>not a page</p>", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(HtmlTitle(c.body), c.title);
  }
}

}  // namespace
}  // namespace orvane::chat
