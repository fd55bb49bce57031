// Encoding of the canonical model: stream events by type, blocks built in code.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/canonical/block.h"
#include "sdk/canonical/message.h"
#include "sdk/canonical/turn.h"
#include "sdk/support/json.h"

namespace orvane::canonical {
namespace {

// Pins the exact JSON text that turn events, content blocks, messages and turn requests encode to.
// Tests that expect output go through Encode, which marshals a value, reports the error's message
// if that fails, and hands back an empty string so the comparison still runs. Tests that expect a
// failure call json::Marshal themselves, because Encode would count it against the test. One test
// drives two json::Writer objects side by side and compares a record written whole with the same
// record written member by member.
template <class T>
std::string Encode(const T& v) {
  auto out = json::Marshal(v);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

// An unset member is left out, but the type is written even when it is empty, as the last row
// shows.
TEST(TurnEventEncode, EachTypeWritesOnlyItsMembers) {
  struct Case {
    const char* name;
    TurnEvent event;
    const char* want;
  };
  // Nested objects keep some zero values: usage writes input_tokens and output_tokens even at 0
  // but drops the other counts, and an error writes its empty message but drops code and
  // retryable. The "a\xff" literal is split before "b" because a hex escape would otherwise take
  // the b as another digit.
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

// Records of plain strings are written in one piece; every event must give the bytes
// that writing each member on its own gives, in any position of the output.
TEST(TurnEventEncode, OnePieceWritingGivesTheMemberByMemberBytes) {
  // Lengths 15, 16 and 17 sit on both sides of a 16-byte step. The 33-byte and 40000-byte runs end
  // in a character that needs escaping, so an escape found only at the very end of a long plain
  // run must still be handled.
  const std::string texts[] = {
      "",
      "a",
      "Hello, w",
      "text_delta",
      std::string(15, 'x'),
      std::string(16, 'y'),
      std::string(17, 'z'),
      std::string(33, 'q') + "\"",
      "tab\there",
      "back\\slash",
      "ctl\x01",
      "<b>&amp;",
      "caf\xc3\xa9 \xe2\x82\xac",
      "bad\xff utf8",
      "line\xe2\x80\xa8sep",
      "\x7f del",
      std::string(40000, 'L') + "<",
      std::string(70, 'm'),
  };
  // The 18 texts give nine events each, and with the default event that makes 163, each tried in
  // four positions.
  std::vector<TurnEvent> events;
  for (const std::string& t : texts) {
    events.push_back({.Type = kEventTextDelta, .Text = t});
    // The type itself carries the text here, so an unknown or oddly spelled type must be escaped
    // like other strings.
    events.push_back({.Type = t});
    events.push_back({.Type = kEventThinkingDelta, .Thinking = t});
    events.push_back({.Type = kEventThinkingEnd, .Signature = t});
    events.push_back({.Type = kEventToolCallDelta, .ToolCallID = "call_1", .ToolName = t, .PartialJSON = t});
    events.push_back({.Type = kEventMessageEnd, .StopReason = t});
    events.push_back({.Type = kEventMessageEnd, .StopReason = t, .Usage = Usage{.OutputTokens = 3}});
    events.push_back({.Type = kEventError, .Error = ErrorInfo{.Code = t, .Message = t}});
    // Seven string members are set besides the type, which checks the commas and the order between
    // neighbours.
    events.push_back({.Type = kEventTextDelta,
                      .Text = t,
                      .Thinking = "th",
                      .Signature = t,
                      .ToolCallID = "id",
                      .ToolName = t,
                      .PartialJSON = "{}",
                      .StopReason = t});
  }
  events.push_back({});
  for (const TurnEvent& ev : events) {
    // Cutting the text at 40 characters keeps the 40000-byte case from flooding a failure message.
    SCOPED_TRACE(testing::PrintToString(ev.Type) + " " + testing::PrintToString(ev.Text.substr(0, 40)));
    // Alone, after an array's start, after another value, and after a key.
    for (int at = 0; at < 4; ++at) {
      std::string want;
      std::string got;
      json::Writer ww(want);
      json::Writer wg(got);
      // Both writers get the same lead-in: nothing, then [, then [1, then [{"event": for position
      // 3. The brackets are never closed, since equal bytes up to this point are all the
      // comparison needs.
      for (json::Writer* w : {&ww, &wg}) {
        if (at > 0) w->BeginArray();
        if (at == 2) w->Int(1);
        if (at == 3) {
          w->BeginObject();
          w->Key("event");
        }
      }
      // The member-by-member path supplies the expected bytes. Failure is ruled out before
      // comparing, because two writers that both failed could still hold equal text.
      json::detail::WriteRecordMembers(ww, ev);
      json::WriteValue(wg, ev);
      ASSERT_FALSE(ww.failed());
      ASSERT_FALSE(wg.failed());
      EXPECT_EQ(got, want) << "at " << at;
    }
  }
}

// No block sets a type, yet each object in the output starts with one, so it has to come from the
// block's own kind.
TEST(BlockEncode, ListElementsWriteTheirVariant) {
  auto text = std::make_shared<TextBlock>();
  text->Text = "a&b";
  text->CacheControl = CacheControl{.Type = "ephemeral"};
  auto use = std::make_shared<ToolUseBlock>();
  use->ID = "u1";
  use->Name = "run";
  // The spaces are deliberate: raw input is compacted on the way out, so { "cmd" : "ls" } becomes
  // {"cmd":"ls"}.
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

// A broken raw value nested inside a message's content must leave no result at all, not a partly
// written message.
TEST(BlockEncode, InvalidRawInputFailsTheWholeEncoding) {
  auto use = std::make_shared<ToolUseBlock>();
  use->Input = json::Raw("{not json");
  Message m{.Content = {use}};
  EXPECT_FALSE(json::Marshal(m).has_value());
}

TEST(TurnRequestEncode, OmitsEmptyOptionalMembers) {
  TurnRequest r;
  r.Model = "kimi-for-coding";
  // Present but empty lists differ by member: messages is written as [], while tools and
  // stop_sequences disappear. The untouched system and max_tokens still appear, as [] and 0.
  r.Messages.emplace();
  r.Tools.emplace();
  r.StopSequences.emplace();
  r.ToolChoice = canonical::ToolChoice{.Type = "auto"};
  // This sum is not the double nearest to 0.3, so the writer must give all 17 digits; a shortened
  // 0.3 would read back as another number.
  r.Temperature = 0.1 + 0.2;
  EXPECT_EQ(Encode(r), R"({"model":"kimi-for-coding","system":[],"messages":[],"max_tokens":0,)"
                       R"("temperature":0.30000000000000004,"tool_choice":{"type":"auto"}})");

  // JSON has no way to write infinity. Only the temperature changes from the request that encoded
  // above, so it alone causes the failure.
  r.Temperature = 1.0 / 0.0;
  EXPECT_FALSE(json::Marshal(r).has_value());
}

}  // namespace
}  // namespace orvane::canonical
