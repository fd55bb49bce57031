// Encoding of the canonical model: stream events by type, blocks built in code.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sdk/canonical/block.h"
#include "sdk/canonical/message.h"
#include "sdk/canonical/turn.h"
#include "sdk/support/json.h"

namespace orvane::canonical {
namespace {

template <class T>
std::string Encode(const T& v) {
  auto out = json::Marshal(v);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

TEST(TurnEventEncode, EachTypeWritesOnlyItsMembers) {
  struct Case {
    const char* name;
    TurnEvent event;
    const char* want;
  };
  const Case cases[] = {
      {"message_start", {.Type = kEventMessageStart}, R"({"type":"message_start"})"},
      {"text_delta", {.Type = kEventTextDelta, .Text = "Hello"}, R"({"type":"text_delta","text":"Hello"})"},
      {"text_delta escapes html and line separators",
       {.Type = kEventTextDelta, .Text = "<a href=\"x\">&</a>\u2028\u2029\n"},
       R"({"type":"text_delta","text":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\u2028\u2029\n"})"},
      {"text_delta replaces invalid utf-8",
       {.Type = kEventTextDelta,
        .Text = "a\xff"
                "b"},
       R"({"type":"text_delta","text":"a\ufffdb"})"},
      {"thinking_delta",
       {.Type = kEventThinkingDelta, .Thinking = "step 1"},
       R"({"type":"thinking_delta","thinking":"step 1"})"},
      {"thinking_end with signature",
       {.Type = kEventThinkingEnd, .Signature = "c2ln"},
       R"({"type":"thinking_end","signature":"c2ln"})"},
      {"thinking_end with empty signature", {.Type = kEventThinkingEnd}, R"({"type":"thinking_end"})"},
      {"tool_call_start",
       {.Type = kEventToolCallStart, .ToolCallID = "call_1", .ToolName = "grep"},
       R"({"type":"tool_call_start","tool_call_id":"call_1","tool_name":"grep"})"},
      {"tool_call_delta",
       {.Type = kEventToolCallDelta, .ToolCallID = "call_1", .ToolName = "grep", .PartialJSON = "{\"q\":"},
       R"({"type":"tool_call_delta","tool_call_id":"call_1","tool_name":"grep","partial_json":"{\"q\":"})"},
      {"tool_call_end",
       {.Type = kEventToolCallEnd, .ToolCallID = "call_1", .ToolName = "grep"},
       R"({"type":"tool_call_end","tool_call_id":"call_1","tool_name":"grep"})"},
      {"message_end with zero usage and no reason",
       {.Type = kEventMessageEnd, .Usage = Usage{}},
       R"({"type":"message_end","usage":{"input_tokens":0,"output_tokens":0}})"},
      {"message_end with every count",
       {.Type = kEventMessageEnd,
        .StopReason = kStopToolUse,
        .Usage = Usage{.InputTokens = 12,
                       .OutputTokens = 34,
                       .CacheReadTokens = 5,
                       .CacheWriteTokens = 6,
                       .ThinkingTokens = 7}},
       R"({"type":"message_end","stop_reason":"tool_use","usage":{"input_tokens":12,"output_tokens":34,)"
       R"("cache_read_tokens":5,"cache_write_tokens":6,"thinking_tokens":7}})"},
      {"message_end with a passed-through reason",
       {.Type = kEventMessageEnd, .StopReason = "refusal", .Usage = Usage{.OutputTokens = 1}},
       R"({"type":"message_end","stop_reason":"refusal","usage":{"input_tokens":0,"output_tokens":1}})"},
      {"error",
       {.Type = kEventError, .Error = ErrorInfo{.Code = "overloaded_error", .Message = "busy"}},
       R"({"type":"error","error":{"code":"overloaded_error","message":"busy"}})"},
      {"error with only an empty message",
       {.Type = kEventError, .Error = ErrorInfo{}},
       R"({"type":"error","error":{"message":""}})"},
      {"error retryable",
       {.Type = kEventError, .Error = ErrorInfo{.Message = "x", .Retryable = true}},
       R"({"type":"error","error":{"message":"x","retryable":true}})"},
      {"empty event still writes its type", {}, R"({"type":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.event), c.want);
  }
}

TEST(BlockEncode, ListElementsWriteTheirVariant) {
  auto text = std::make_shared<TextBlock>();
  text->Text = "a&b";
  text->CacheControl = CacheControl{.Type = "ephemeral"};
  auto use = std::make_shared<ToolUseBlock>();
  use->ID = "u1";
  use->Name = "run";
  use->Input = json::Raw(R"( { "cmd" : "ls" } )");
  auto result = std::make_shared<ToolResultBlock>();
  result->ToolUseID = "u1";
  result->Content = {text, text};  // one block shared twice
  Message m{.Role = kRoleAssistant, .Content = {use, result}};
  EXPECT_EQ(Encode(m),
            R"({"role":"assistant","content":[{"type":"tool_use","id":"u1","name":"run","input":{"cmd":"ls"}},)"
            R"({"type":"tool_result","tool_use_id":"u1","content":[)"
            R"({"type":"text","text":"a\u0026b","cache_control":{"type":"ephemeral"}},)"
            R"({"type":"text","text":"a\u0026b","cache_control":{"type":"ephemeral"}}]}]})");
}

TEST(BlockEncode, InvalidRawInputFailsTheWholeEncoding) {
  auto use = std::make_shared<ToolUseBlock>();
  use->Input = json::Raw("{not json");
  Message m{.Content = {use}};
  EXPECT_FALSE(json::Marshal(m).has_value());
}

TEST(TurnRequestEncode, OmitsEmptyOptionalMembers) {
  TurnRequest r;
  r.Model = "kimi-for-coding";
  r.Messages.emplace();
  r.Tools.emplace();
  r.StopSequences.emplace();
  r.ToolChoice = canonical::ToolChoice{.Type = "auto"};
  r.Temperature = 0.1 + 0.2;
  EXPECT_EQ(Encode(r), R"({"model":"kimi-for-coding","system":[],"messages":[],"max_tokens":0,)"
                       R"("temperature":0.30000000000000004,"tool_choice":{"type":"auto"}})");

  r.Temperature = 1.0 / 0.0;
  EXPECT_FALSE(json::Marshal(r).has_value());
}

}  // namespace
}  // namespace orvane::canonical
