// The deepest request the reader accepts, translated and sent to a loopback
// service on a thread with a handler's stack: nothing on that road may spend
// stack per nesting level.
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "anthropic-compat-client/anthropic/client.h"
#include "anthropic-compat-client/translate/translate.h"
#include "sdk/canonical/turn.h"
#include "sdk/support/context.h"
#include "sdk/support/json.h"
#include "testing/fake_service.h"
#include "testing/handler_stack.h"

namespace orvane::translate {
namespace {

// A turn request with one message whose content is a chain of `depth` tool
// results, each holding the next; the innermost holds nothing. The request, the
// message list, the message and its content take four levels, each result two.
std::string NestedRequest(int depth) {
  std::string s = R"({"messages":[{"role":"user","content":[)";
  for (int i = 0; i < depth; ++i) s += R"({"type":"tool_result","tool_use_id":"t","content":[)";
  for (int i = 0; i < depth; ++i) s += "]}";
  s += "]}]}";
  return s;
}

// The body the service must receive for NestedRequest(depth).
std::string NestedBody(int depth) {
  std::string s = R"({"model":"kimi-for-coding","messages":[{"role":"user","content":[)";
  for (int i = 0; i < depth; ++i) s += R"({"content":[)";
  for (int i = 0; i < depth; ++i) s += R"(],"tool_use_id":"t","type":"tool_result"})";
  s += R"(]}],"max_tokens":16,"stream":true})";
  return s;
}

constexpr int kDeepest = (json::kMaxDepth - 4) / 2;

TEST(DeepNesting, ReaderRefusesOneLevelMore) {
  // What makes kDeepest the deepest: one more result passes the reader's limit.
  canonical::TurnRequest req;
  EXPECT_FALSE(req.UnmarshalJSON(NestedRequest(kDeepest)));
  Error err = req.UnmarshalJSON(NestedRequest(kDeepest + 1));
  EXPECT_EQ(err.Message(), "exceeded max depth");
}

TEST(DeepNesting, DeepestChainIsTranslatedSentAndFreedOnAHandlerStack) {
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("all_proxy");
  unsetenv("ALL_PROXY");
  setenv("NO_PROXY", "*", 1);
  setenv("no_proxy", "*", 1);
  testkit::FakeMessagesService fake;
  ASSERT_FALSE(fake.StartHttp());
  fake.Enqueue(testkit::ScriptedResponse::Sse(
      testkit::SsePieces({R"({"type":"message_start"})", R"({"type":"message_stop"})"})));
  const std::string text = NestedRequest(kDeepest);

  int events = 0;
  testkit::OnHandlerStack([&] {
    // Decoding, translation, sizing and encoding of the body, and freeing both
    // requests all happen on this thread.
    canonical::TurnRequest req;
    Error err = req.UnmarshalJSON(text);
    ASSERT_FALSE(err) << err.Message();
    auto wire = CanonicalToAnthropic(req, "kimi-for-coding", 16);
    ASSERT_TRUE(wire.has_value());
    req = canonical::TurnRequest();  // the translation keeps what it borrows alive
    auto cli = anthropic::New(fake.BaseURL(), "sk-test");
    auto ch = cli->StreamMessages(Context::Background(), std::move(*wire));
    ASSERT_TRUE(ch.has_value()) << ch.error().Message();
    while ((*ch)->Take()) ++events;
  });

  EXPECT_EQ(events, 2);
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].body == NestedBody(kDeepest)) << "body of " << requests[0].body.size() << " bytes differs";
}

}  // namespace
}  // namespace orvane::translate
