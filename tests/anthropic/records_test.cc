// The JSON forms of the Messages API records: what goes on the wire and what is read back.
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "anthropic-compat-client/anthropic/client.h"
#include "sdk/support/json.h"

namespace orvane::anthropic {
namespace {

// A failed Marshal is recorded without stopping the test. The empty string returned then makes the
// caller's comparison fail as well, so no missing value is read. The message is built only on
// failure, as gtest evaluates what is streamed into an assertion only then.
std::string Encode(const auto& v) {
  auto out = json::Marshal(v);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

TEST(RequestJSON, EveryMemberInFieldOrder) {
  MessagesRequest req;
  req.Model = "k2";
  // The block names type before text, yet text is written first: a block's keys come out sorted,
  // while the members of the request itself keep a fixed order.
  req.System = BlockValue(BlockList{{{"type", "text"}, {"text", "be brief"}}});
  // The assistant message has no content at all, which is written as null and not left out.
  req.Messages =
      std::vector<Message>{{"user", BlockList{{{"type", "text"}, {"text", "hi"}}}}, {"assistant", std::nullopt}};
  req.MaxTokens = 100;
  req.Temperature = 0.5;
  req.StopSequences = {"END"};
  // The first schema loses its blanks when written. The second tool shows two different rules for
  // empty values: an empty description is left out, an empty schema is written as null.
  req.Tools = {{"get", "fetch a page", json::Raw(R"({ "type" : "object" })")}, {"noop", "", json::Raw()}};
  req.ToolChoice = ToolChoice{"tool", "get"};
  req.Thinking = ThinkingConfig{"enabled", 2048};
  req.Stream = true;
  req.Metadata = RequestMetadata{"u1"};
  // The whole text is compared, so a change in member order or spacing fails here even when the
  // JSON means the same.
  EXPECT_EQ(Encode(req),
            R"({"model":"k2","system":[{"text":"be brief","type":"text"}],)"
            R"("messages":[{"role":"user","content":[{"text":"hi","type":"text"}]},)"
            R"({"role":"assistant","content":null}],"max_tokens":100,"temperature":0.5,)"
            R"("stop_sequences":["END"],"tools":[{"name":"get","description":"fetch a page",)"
            R"("input_schema":{"type":"object"}},{"name":"noop","input_schema":null}],)"
            R"("tool_choice":{"type":"tool","name":"get"},"thinking":{"type":"enabled","budget_tokens":2048},)"
            R"("stream":true,"metadata":{"user_id":"u1"}})");
}

TEST(RequestJSON, ZeroValuesKeepOnlyTheAlwaysWrittenMembers) {
  MessagesRequest req;
  // A budget of 0 is left out, so only the type remains of the object. The same goes for the empty
  // tool name below.
  req.Thinking = ThinkingConfig{"disabled", 0};
  req.ToolChoice = ToolChoice{"auto", ""};
  // The metadata is set but its user id is empty. Being set decides that the object is written,
  // being empty that its member is not, hence {} in the output.
  req.Metadata = RequestMetadata{};
  EXPECT_EQ(Encode(req), R"({"model":"","messages":null,"max_tokens":0,"tool_choice":{"type":"auto"},)"
                         R"("thinking":{"type":"disabled"},"stream":false,"metadata":{}})");
}

TEST(BlockObjectJSON, KeysSortedAndEveryValueKind) {
  // Named locals, because a view does not keep its text alive: both strings have to last until the
  // final Encode of the block that refers to them.
  const std::string owner = "borrowed <text> & more";
  const std::string raw = R"({ "q" : [1, 2] , "s":"a<b" })";
  BlockObject nested;
  nested["type"] = "text";
  nested["text"] = std::string_view(owner);

  BlockObject o;  // filled out of order on purpose
  o["type"] = "tool_result";
  o["is_error"] = true;
  // An absent object keeps its place in a list and is written as null.
  o["content"] = BlockList{nested, BlockObject::Absent()};
  o["cache_control"] = CacheControlView{"ephemeral", "1h"};
  o["input"] = RawView{raw};
  o["empty"] = EmptyObject{};
  // Three kinds of emptiness stay apart in the output: EmptyObject gives {}, an empty RawView
  // gives null and an empty BlockList gives [].
  o["none"] = RawView{};
  o["list"] = BlockList{};
  // The nested map is sorted too, so f is written before n although n was given first.
  o["any"] = json::Any(json::AnyMap{{"n", json::Any(std::int64_t{7})}, {"f", json::Any(1.5)}});
  o["owned"] = std::string("copy");
  o.Set("type", "tool_use");  // replaces
  // Eleven assignments over ten distinct keys: the second one for type replaces its value and adds
  // no entry.
  EXPECT_EQ(o.size(), 10u);
  EXPECT_EQ(Encode(o), R"({"any":{"f":1.5,"n":7},"cache_control":{"type":"ephemeral","ttl":"1h"},)"
                       R"("content":[{"text":"borrowed \u003ctext\u003e \u0026 more","type":"text"},null],)"
                       R"("empty":{},"input":{"q":[1,2],"s":"a\u003cb"},"is_error":true,"list":[],"none":null,)"
                       R"("owned":"copy","type":"tool_use"})");
  // With an empty ttl only the type is written, where the 1h above was written out.
  EXPECT_EQ(Encode(BlockObject{{"cache_control", CacheControlView{"ephemeral", ""}}}),
            R"({"cache_control":{"type":"ephemeral"}})");
  EXPECT_EQ(Encode(BlockObject{}), "{}");
  ASSERT_NE(o.Find("owned"), nullptr);
  EXPECT_EQ(o.Find("missing"), nullptr);
}

// Keys are written as any JSON string is, whatever bytes they hold, nested or not.
TEST(BlockObjectJSON, KeysGetTheWritersEscapes) {
  struct Case {
    std::string key;
    const char* encoded;  // the key as written
  };
  const Case cases[] = {
      {"plain_key", R"("plain_key")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"quote\"back\\slash", R"("quote\"back\\slash")"},
      {"tab\tnew\nline", R"("tab\tnew\nline")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
      {"bad\xff"
       "byte",
       R"("bad\ufffdbyte")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    BlockObject o;
    o.Set(c.key, true);
    EXPECT_EQ(Encode(o), std::string("{") + c.encoded + ":true}");
    // The same object once more, now inside a list inside another object, so that the nested path
    // has to give the same key text.
    BlockObject outer;
    outer.Set("list", BlockList{o});
    EXPECT_EQ(Encode(outer), std::string(R"({"list":[{)") + c.encoded + ":true}]}");
  }
}

TEST(BlockObjectJSON, IntegersStayNumbers) {
  // An int must not slip into the bool alternative.
  EXPECT_EQ(Encode(BlockObject{{"n", 3}, {"b", false}}), R"({"b":false,"n":3})");
}

TEST(RequestJSON, UnencodableValuesFail) {
  struct Case {
    const char* name;
    MessagesRequest req;
  };
  // Each request starts from the defaults, which do encode, and spoils one member. A failure can
  // therefore only come from that member. JSON has no form for NaN or infinity.
  MessagesRequest nan_temp;
  nan_temp.Temperature = std::numeric_limits<double>::quiet_NaN();
  MessagesRequest inf_temp;
  inf_temp.Temperature = std::numeric_limits<double>::infinity();
  MessagesRequest bad_schema;
  // Building the raw value raises no error here. The broken JSON is found when the request is
  // marshalled.
  bad_schema.Tools = {{"t", "", json::Raw("{oops")}};
  MessagesRequest bad_block;
  bad_block.Messages = std::vector<Message>{{"user", BlockList{{{"input", RawView{"[1,"}}}}}};
  const Case cases[] = {{"NaN temperature", nan_temp},
                        {"infinite temperature", inf_temp},
                        {"invalid input schema", bad_schema},
                        {"invalid raw block member", bad_block}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Marshal is called directly, since Encode would record the expected failure as one of the
    // test's own.
    EXPECT_FALSE(json::Marshal(c.req).has_value());
  }
}

TEST(EventJSON, EveryMemberIsRead) {
  Event ev;
  // Decode returns an error that is false on success. The assertion is fatal because the checks
  // below read what was decoded.
  ASSERT_FALSE(json::Decode(
      R"({"type":"message_start","index":3,
          "message":{"id":"m1","type":"message","role":"assistant","model":"k2","stop_reason":"end_turn",
                     "usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,
                              "cache_creation_input_tokens":4}},
          "content_block":{"type":"tool_use","text":"t","thinking":"th","id":"c1","name":"get",
                           "input":{"a": 1}},
          "delta":{"type":"input_json_delta","text":"x","thinking":"y","partial_json":"{\"a\"",
                   "signature":"sig","stop_reason":"tool_use","stop_sequence":"END"},
          "usage":{"output_tokens":9},
          "error":{"type":"overloaded_error","message":"busy"}})",
      ev));
  EXPECT_EQ(ev.Type, "message_start");
  EXPECT_EQ(ev.Index, 3);
  // Stops the test before an unset member is dereferenced. Message has to be tested first, as
  // Usage is reached through it.
  ASSERT_TRUE(ev.Message && ev.Message->Usage);
  EXPECT_EQ(ev.Message->ID, "m1");
  EXPECT_EQ(ev.Message->Type, "message");
  EXPECT_EQ(ev.Message->Role, "assistant");
  EXPECT_EQ(ev.Message->Model, "k2");
  EXPECT_EQ(ev.Message->StopReason, "end_turn");
  // The four counts differ, so a count read into another's member would show.
  EXPECT_EQ(ev.Message->Usage->InputTokens, 1);
  EXPECT_EQ(ev.Message->Usage->OutputTokens, 2);
  EXPECT_EQ(ev.Message->Usage->CacheReadInputTokens, 3);
  EXPECT_EQ(ev.Message->Usage->CacheCreationInputTokens, 4);
  ASSERT_TRUE(ev.ContentBlock);
  EXPECT_EQ(ev.ContentBlock->Type, "tool_use");
  EXPECT_EQ(ev.ContentBlock->Text, "t");
  EXPECT_EQ(ev.ContentBlock->Thinking, "th");
  EXPECT_EQ(ev.ContentBlock->ID, "c1");
  EXPECT_EQ(ev.ContentBlock->Name, "get");
  // The input is kept as the bytes that came, with the blank after the colon still there.
  EXPECT_EQ(ev.ContentBlock->Input.bytes, R"({"a": 1})");
  ASSERT_TRUE(ev.Delta);
  EXPECT_EQ(ev.Delta->Type, "input_json_delta");
  EXPECT_EQ(ev.Delta->Text, "x");
  EXPECT_EQ(ev.Delta->Thinking, "y");
  // The escapes are decoded, and what is left is a fragment of JSON that need not parse by itself.
  EXPECT_EQ(ev.Delta->PartialJSON, R"({"a")");
  EXPECT_EQ(ev.Delta->Signature, "sig");
  EXPECT_EQ(ev.Delta->StopReason, "tool_use");
  EXPECT_EQ(ev.Delta->StopSequence, "END");
  ASSERT_TRUE(ev.Usage);
  EXPECT_EQ(ev.Usage->OutputTokens, 9);
  ASSERT_TRUE(ev.Error);
  EXPECT_EQ(ev.Error->Type, "overloaded_error");
  EXPECT_EQ(ev.Error->Message, "busy");
}

TEST(EventRecord, TheKindDecodesAsAnyStringMemberDoes) {
  // The kind is kept inline up to 31 bytes and on the heap beyond: both sides of that
  // edge, escapes and invalid UTF-8, a later duplicate, and the faults of a string.
  const std::string long_kind(200, 'k');
  struct Case {
    std::string json;
    std::string want;
    std::string error;  // empty: decodes
  };
  // Member names match without regard to case, so a later TYPE replaces type. A null is no error
  // and leaves the old value, and a number or an object leaves it as well but reports an error.
  const Case cases[] = {
      {R"({"type":"content_block_delta"})", "content_block_delta", ""},
      {R"({"type":""})", "", ""},
      {R"({"type":")" + std::string(31, 'a') + R"("})", std::string(31, 'a'), ""},
      {R"({"type":")" + std::string(32, 'b') + R"("})", std::string(32, 'b'), ""},
      {R"({"type":")" + long_kind + R"(","TYPE":"ping"})", "ping", ""},
      {R"({"type":"ping","type":")" + long_kind + R"("})", long_kind, ""},
      {R"({"type":"a\u005fb\"\ud83d\ude00"})", "a_b\"\xF0\x9F\x98\x80", ""},
      {"{\"type\":\"x\xff\"}", "x\xEF\xBF\xBD", ""},
      {R"({"type":null})", "before", ""},
      {R"({"type":7})", "before", "json: cannot unmarshal number 7 into field type of type string"},
      {R"({"type":{"a":1}})", "before", "json: cannot unmarshal object into field type of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 60));
    Event ev;
    // A value set beforehand tells a member left alone from one that was cleared.
    ev.Type = "before";
    Error err = json::Decode(c.json, ev);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    EXPECT_EQ(std::string(ev.Type), c.want);
    EXPECT_EQ(ev.Type.size(), c.want.size());
    // Written back, the kind has to look like the same text marshalled as a plain string,
    // whichever way it is stored.
    auto again = json::Marshal(ev);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, R"({"type":)" + json::Marshal(c.want).value() + "}");
  }
  // Copies and reassignments across the edge keep their own text.
  Event a;
  // At 200 bytes the text is past the inline size. The copy b must keep it when a is shortened,
  // and then give it up when the short value is assigned over it.
  a.Type = long_kind;
  Event b = a;
  a.Type = "short";
  EXPECT_EQ(b.Type, long_kind);
  EXPECT_EQ(a.Type, "short");
  b = a;
  EXPECT_EQ(b.Type, "short");
}

}  // namespace
}  // namespace orvane::anthropic
