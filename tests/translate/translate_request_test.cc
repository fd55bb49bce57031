// Request translation: the exact request body that goes on the wire.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "anthropic-compat-client/translate/translate.h"
#include "sdk/canonical/turn.h"
#include "sdk/support/arena.h"
#include "sdk/support/json.h"

namespace orvane::translate {
namespace {

// The body as the client sends it: Stream set true, then encoded.
std::string Body(anthropic::MessagesRequest req) {
  // The request is taken by value, so setting the flag changes a private copy. A test can
  // therefore encode the same result twice and compare, as the lifetime tests below do before and
  // after dropping the source.
  req.Stream = true;
  auto body = json::Marshal(req);
  // A failed encoding is recorded without stopping, because gtest's ASSERT macros cannot be used
  // in a function that returns a value. The caller then gets an empty string, which matches no
  // expected body, so its own comparison fails too.
  EXPECT_TRUE(body.has_value()) << body.error().Message();
  return body.value_or("");
}

// Turns JSON into the request that the tests translate. A decoding failure is recorded here and
// the request is still returned, so later failures in the same test may just follow from that
// first one.
canonical::TurnRequest Decode(std::string_view json) {
  canonical::TurnRequest req;
  Error err = req.UnmarshalJSON(json);
  EXPECT_FALSE(err) << err.Message();
  return req;
}

// Because the parameter is a const reference, this exercises the lending form of the translation
// even when a caller passes a temporary. Tests of the taking form call CanonicalToAnthropic
// directly with an rvalue. The default model and limit are the ones written into the bodies of
// kRequestCases, so changing either means changing that table.
std::string Translate(const canonical::TurnRequest& req, std::string_view model = "kimi-for-coding",
                      std::int64_t default_max = 4096) {
  auto out = CanonicalToAnthropic(req, model, default_max);
  EXPECT_TRUE(out.has_value());
  // Moving is fine here because the result is local and is used once. The empty string stands in
  // for a failed translation, after the expectation above has reported it.
  return out ? Body(std::move(*out)) : "";
}

// One row of the table below. Plain character pointers let the table be constexpr, and let later
// tests pick rows by position or by the start of their name.
struct RequestCase {
  const char* name;
  const char* request;  // canonical TurnRequest JSON
  const char* body;     // expected wire body
};

// The wire members are model, system, messages, max_tokens, temperature,
// stop_sequences, tools, tool_choice, thinking, stream; block objects have sorted keys.
constexpr RequestCase kRequestCases[] = {
    {"minimal request has exactly model, messages, max_tokens, stream",
     R"({"model":"other-model","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":0})",
     R"({"model":"kimi-for-coding","messages":[{"role":"user","content":[{"text":"hi","type":"text"}]}],"max_tokens":4096,"stream":true})"},
    {"no messages member is written as null", R"({})",
     R"({"model":"kimi-for-coding","messages":null,"max_tokens":4096,"stream":true})"},
    {"an empty messages list is written as null", R"({"messages":[]})",
     R"({"model":"kimi-for-coding","messages":null,"max_tokens":4096,"stream":true})"},
    {"a message without blocks has content null",
     R"({"messages":[{"role":"user"},{"role":"assistant","content":[]}]})",
     R"({"model":"kimi-for-coding","messages":[{"role":"user","content":null},{"role":"assistant","content":null}],"max_tokens":4096,"stream":true})"},
    {"roles pass through unchanged",
     R"({"messages":[{"role":"system","content":[]},{"role":"User","content":[]},{"role":"","content":[]}]})",
     R"({"model":"kimi-for-coding","messages":[{"role":"system","content":null},{"role":"User","content":null},{"role":"","content":null}],"max_tokens":4096,"stream":true})"},
    {"negative max_tokens takes the default", R"({"max_tokens":-5})",
     R"({"model":"kimi-for-coding","messages":null,"max_tokens":4096,"stream":true})"},
    {"max_tokens 1 is kept", R"({"max_tokens":1})",
     R"({"model":"kimi-for-coding","messages":null,"max_tokens":1,"stream":true})"},
    {"temperature other than zero is sent", R"({"temperature":0.5})",
     R"({"model":"kimi-for-coding","messages":null,"max_tokens":4096,"temperature":0.5,"stream":true})"},
    {"temperature zero is left out", R"({"temperature":0})",
     R"({"model":"kimi-for-coding","messages":null,"max_tokens":4096,"stream":true})"},
    {"stop sequences are copied, an empty list is left out", R"({"stop_sequences":["\n\nHuman:","END"]})",
     R"({"model":"kimi-for-coding","messages":null,"max_tokens":4096,"stop_sequences":["\n\nHuman:","END"],"stream":true})"},
    {"empty stop sequences are left out", R"({"stop_sequences":[]})",
     R"({"model":"kimi-for-coding","messages":null,"max_tokens":4096,"stream":true})"},
    {"thinking disabled keeps its budget", R"({"thinking":{"enabled":false,"budget_tokens":2048}})",
     R"({"model":"kimi-for-coding","messages":null,"max_tokens":4096,"thinking":{"type":"disabled","budget_tokens":2048},"stream":true})"},
    {"thinking enabled without budget has only type", R"({"thinking":{"enabled":true}})",
     R"({"model":"kimi-for-coding","messages":null,"max_tokens":4096,"thinking":{"type":"enabled"},"stream":true})"},
    {"tools member for member: empty description left out, missing schema null",
     R"({"tools":[{"name":"read_file","description":"","input_schema":{ "type" : "object" }},{"name":"now","description":"the time"}]})",
     R"({"model":"kimi-for-coding","messages":null,"max_tokens":4096,"tools":[{"name":"read_file","input_schema":{"type":"object"}},{"name":"now","description":"the time","input_schema":null}],"stream":true})"},
    {"tool choice with and without a name", R"({"tool_choice":{"type":"tool","name":"read_file"}})",
     R"({"model":"kimi-for-coding","messages":null,"max_tokens":4096,"tool_choice":{"type":"tool","name":"read_file"},"stream":true})"},
    {"tool choice without a name", R"({"tool_choice":{"type":"auto"}})",
     R"({"model":"kimi-for-coding","messages":null,"max_tokens":4096,"tool_choice":{"type":"auto"},"stream":true})"},
    {"system blocks are a list and keep cache_control",
     R"({"system":[{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral","ttl":"1h"}},{"type":"text","text":"No markdown."}]})",
     R"({"model":"kimi-for-coding","system":[{"cache_control":{"type":"ephemeral","ttl":"1h"},"text":"Be brief.","type":"text"},{"text":"No markdown.","type":"text"}],"messages":null,"max_tokens":4096,"stream":true})"},
    {"an empty system list is left out", R"({"system":[]})",
     R"({"model":"kimi-for-coding","messages":null,"max_tokens":4096,"stream":true})"},
    {"cache_control without ttl has only type",
     R"({"messages":[{"role":"user","content":[{"type":"text","text":"x","cache_control":{"type":"ephemeral","ttl":""}}]}]})",
     R"({"model":"kimi-for-coding","messages":[{"role":"user","content":[{"cache_control":{"type":"ephemeral"},"text":"x","type":"text"}]}],"max_tokens":4096,"stream":true})"},
    {"tool_use input: absent is {}, null stays null, other values compacted",
     R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"a"},{"type":"tool_use","id":"t2","name":"b","input":null},{"type":"tool_use","id":"t3","name":"c","input":{ "path" : [1, 2.50] }}]}]})",
     R"({"model":"kimi-for-coding","messages":[{"role":"assistant","content":[{"id":"t1","input":{},"name":"a","type":"tool_use"},{"id":"t2","input":null,"name":"b","type":"tool_use"},{"id":"t3","input":{"path":[1,2.50]},"name":"c","type":"tool_use"}]}],"max_tokens":4096,"stream":true})"},
    {"tool_use input already compact is sent as it came, escapes kept; one that needs the writer's escapes gets them",
     R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"a","input":{"q":"x\/\u00e9\n","n":[1e3,-0.5,true,null]}},{"type":"tool_use","id":"t2","name":"b","input":{"q":"<\/>"}},{"type":"tool_use","id":"t3","name":"c","input":"\u2028"}]}]})",
     R"({"model":"kimi-for-coding","messages":[{"role":"assistant","content":[{"id":"t1","input":{"q":"x\/\u00e9\n","n":[1e3,-0.5,true,null]},"name":"a","type":"tool_use"},{"id":"t2","input":{"q":"\u003c\/\u003e"},"name":"b","type":"tool_use"},{"id":"t3","input":"\u2028","name":"c","type":"tool_use"}]}],"max_tokens":4096,"stream":true})"},
    {"thinking block writes empty thinking and signature",
     R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"","signature":""},{"type":"thinking","thinking":"hmm","signature":"sig"}]}]})",
     R"({"model":"kimi-for-coding","messages":[{"role":"assistant","content":[{"signature":"","thinking":"","type":"thinking"},{"signature":"sig","thinking":"hmm","type":"thinking"}]}],"max_tokens":4096,"stream":true})"},
    {"tool result: no blocks is [], is_error only when true, nested results translated",
     R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1"},{"type":"tool_result","tool_use_id":"t2","is_error":true,"content":[{"type":"text","text":"failed"},{"type":"tool_result","tool_use_id":"t3","content":[{"type":"tool_use","id":"t4","name":"n"}]}]}]}]})",
     R"({"model":"kimi-for-coding","messages":[{"role":"user","content":[{"content":[],"tool_use_id":"t1","type":"tool_result"},{"content":[{"text":"failed","type":"text"},{"content":[{"id":"t4","input":{},"name":"n","type":"tool_use"}],"tool_use_id":"t3","type":"tool_result"}],"is_error":true,"tool_use_id":"t2","type":"tool_result"}]}],"max_tokens":4096,"stream":true})"},
    {"every member at once, in wire order",
     R"({"tool_choice":{"type":"any"},"thinking":{"enabled":true,"budget_tokens":1024},"stop_sequences":["STOP"],"temperature":1.25,"max_tokens":300,"tools":[{"name":"t","description":"d","input_schema":{}}],"messages":[{"role":"user","content":[{"type":"text","text":"<a & b>"}]}],"system":[{"type":"text","text":"sys"}],"model":"ignored"})",
     R"({"model":"kimi-for-coding","system":[{"text":"sys","type":"text"}],"messages":[{"role":"user","content":[{"text":"\u003ca \u0026 b\u003e","type":"text"}]}],"max_tokens":300,"temperature":1.25,"stop_sequences":["STOP"],"tools":[{"name":"t","description":"d","input_schema":{}}],"tool_choice":{"type":"any"},"thinking":{"type":"enabled","budget_tokens":1024},"stream":true})"},
};

// Bodies are compared as whole strings, so member order, spacing and number spelling all count.
// For example, max_tokens of -5 comes out as 4096 while 1 stays 1, and the input { "path" : [1,
// 2.50] } becomes {"path":[1,2.50]}: the blanks go, but 2.50 is not rewritten as 2.5.
TEST(CanonicalToAnthropicTest, RequestBodies) {
  for (const auto& c : kRequestCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Translate(Decode(c.request)), c.body);
  }
}

TEST(CanonicalToAnthropicTest, ModelAndDefaultComeFromTheArguments) {
  // The request names a different model and has a max_tokens of 0, so both values in the expected
  // body can have come only from the arguments: kimi-for-coding replaces k2p5, and 32000 fills in
  // for the zero.
  canonical::TurnRequest req = Decode(R"({"model":"k2p5","max_tokens":0})");
  EXPECT_EQ(Translate(req, "kimi-for-coding", 32000),
            R"({"model":"kimi-for-coding","messages":null,"max_tokens":32000,"stream":true})");
  // The default is used unchanged, even when it is no sensible limit.
  EXPECT_EQ(Translate(req, "", 0), R"({"model":"","messages":null,"max_tokens":0,"stream":true})");
}

// The translation leaves the stream flag false, and Body stands in for the client that sets it. If
// the translation set it as well, the body comparisons elsewhere could not tell, which is why the
// field is checked directly here.
TEST(CanonicalToAnthropicTest, LeavesStreamAndMetadataUnset) {
  auto out = CanonicalToAnthropic(Decode(R"({"messages":[]})"), "m", 1);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->Stream);
  EXPECT_FALSE(out->Metadata.has_value());
}

TEST(CanonicalToAnthropicTest, NonNumericTemperatureIsPassedOnForTheWriterToRefuse) {
  canonical::TurnRequest req;
  // JSON has no spelling for NaN, so the value is set on the struct and not decoded. NaN compares
  // unequal to zero, which puts it among the temperatures that are sent and not among those left
  // out.
  req.Temperature = std::numeric_limits<double>::quiet_NaN();
  auto out = CanonicalToAnthropic(req, "m", 1);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->Temperature.has_value());
  // NaN is not equal even to itself, so an equality check would fail on the right value.
  EXPECT_TRUE(std::isnan(*out->Temperature));
  // Marshal is called directly because Body expects encoding to succeed. The refusal belongs to
  // the writer: the translation itself has already returned a value for this request.
  EXPECT_FALSE(json::Marshal(*out).has_value());
}

// The result borrows the blocks' bytes and keeps them alive itself, so it outlives
// the request it came from.
TEST(CanonicalToAnthropicTest, SharesBlockBytesAndOutlivesTheRequest) {
  // Held by pointer so that the request can be destroyed in the middle of the test while the
  // result stays in scope. The texts are long enough to need heap storage, so bytes read after
  // that point would be freed memory if nothing else owned the blocks.
  auto req = std::make_unique<canonical::TurnRequest>(Decode(
      R"({"system":[{"type":"text","text":"a system prompt long enough to live on the heap"}],)"
      R"("messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_0123456789abcdef",)"
      R"("content":[{"type":"tool_use","id":"x","name":"y","input":{"big":"input that is not copied"}}]}]}]})"));
  // The cast relies on the decoder making a TextBlock for type "text". The reference is good only
  // while the block lives, and its address is read before the request is reset.
  const auto& sys = static_cast<const canonical::TextBlock&>(*req->System[0]);
  // Passing an lvalue selects the lending form: the request keeps its blocks and the result shares
  // them.
  auto out = CanonicalToAnthropic(*req, "m", 1);
  ASSERT_TRUE(out.has_value());

  const auto& system_list = std::get<anthropic::BlockList>(out->System->v);
  const auto* text = system_list[0].Find("text");
  ASSERT_NE(text, nullptr);
  // The text has to be held as a view for the next check to mean anything. Equal data pointers
  // then prove that the block's own bytes are used, where equal text would also pass for a copy.
  ASSERT_TRUE(std::holds_alternative<std::string_view>(text->v));
  EXPECT_EQ(std::get<std::string_view>(text->v).data(), sys.Text.data());

  // Encoded from a copy, so the result is still whole for the second encoding after the request
  // has gone. The tool result in this body covers borrowing at a nested level too, where the
  // tool_use input sits inside another block.
  std::string before = Body(*out);
  req.reset();  // the blocks now live only through the result
  EXPECT_EQ(Body(*out), before);
  EXPECT_EQ(
      before,
      R"({"model":"m","system":[{"text":"a system prompt long enough to live on the heap","type":"text"}],)"
      R"("messages":[{"role":"user","content":[{"content":[{"id":"x","input":{"big":"input that is not copied"},)"
      R"("name":"y","type":"tool_use"}],"tool_use_id":"toolu_0123456789abcdef","type":"tool_result"}]}],)"
      R"("max_tokens":1,"stream":true})");
}

// A request given rather than lent goes on the wire exactly as the lent one does.
TEST(CanonicalToAnthropicTest, ATakenRequestGivesTheSameBodies) {
  // Runs the same table through the other form: the temporary from Decode binds as an rvalue, so
  // the request is given away. Any row added to the table is thereby checked for both forms.
  for (const auto& c : kRequestCases) {
    SCOPED_TRACE(c.name);
    auto out = CanonicalToAnthropic(Decode(c.request), "kimi-for-coding", 4096);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(Body(std::move(*out)), c.body);
  }
}

// Taken, the blocks move into the result instead of being shared with the request,
// and the texts the result does not borrow are moved, not copied.
TEST(CanonicalToAnthropicTest, ATakenRequestHandsOverItsBlocksAndTexts) {
  // The strings whose addresses are compared below are long on purpose. A short string is usually
  // stored inside the string object itself, so its address would change even when it is moved, and
  // the pointer checks would fail for no good reason.
  constexpr std::string_view kTurn =
      R"({"system":[{"type":"text","text":"a system prompt long enough to live on the heap"}],)"
      R"("messages":[{"role":"a role long enough to live on the heap","content":[{"type":"text","text":"hi"},)"
      R"({"type":"tool_result","tool_use_id":"u","content":[{"type":"text","text":"nested"}]}]}],)"
      R"("tools":[{"name":"a tool name long enough for the heap","description":"a description long enough too",)"
      R"("input_schema":{"type":"object","description":"a schema of some length"}}],)"
      R"("stop_sequences":["a stop sequence long enough for the heap"],)"
      R"("tool_choice":{"type":"a tool choice type on the heap","name":"a tool choice name on the heap"}})";
  // The lent translation of the same JSON serves as the expected body, so the two forms are held
  // to each other and not to a second literal.
  const std::string lent_body = Translate(Decode(kTurn), "m", 1);

  canonical::TurnRequest req = Decode(kTurn);
  // These addresses must be read before the move, since afterwards the request's members no longer
  // hold the values. Moving a heap string hands over its buffer, so an equal address later shows a
  // move and a different one shows a copy.
  const char* system_text = static_cast<const canonical::TextBlock&>(*req.System[0]).Text.data();
  const char* role = (*req.Messages)[0].Role.data();
  const char* schema = (*req.Tools)[0].InputSchema.bytes.data();
  const char* description = (*req.Tools)[0].Description.data();
  const char* stop = (*req.StopSequences)[0].data();
  const char* choice = req.ToolChoice->Name.data();
  const canonical::Block* nested_result = (*req.Messages)[0].Content[1].get();

  auto out = CanonicalToAnthropic(std::move(req), "m", 1);
  ASSERT_TRUE(out.has_value());
  // Three blocks are kept, in request order: the system text, the message's text "hi" and the tool
  // result. The "nested" text has no entry of its own because the tool result that contains it
  // already owns it.
  ASSERT_EQ(out->KeepAlive.size(), 3u);
  // A count of one means that the result is the sole owner. Had the blocks been shared with the
  // request, the count would be two here, because req is still in scope.
  for (const auto& kept : out->KeepAlive) EXPECT_EQ(kept.use_count(), 1);
  EXPECT_EQ(out->KeepAlive[2].get(), nested_result);
  const auto* text = std::get<anthropic::BlockList>(out->System->v)[0].Find("text");
  ASSERT_NE(text, nullptr);
  // The view points at the text inside the block object. Moving a shared pointer leaves the object
  // where it is, so this address survives the handover, unlike that of a string moved out of its
  // block.
  EXPECT_EQ(std::get<std::string_view>(text->v).data(), system_text);
  EXPECT_EQ((*out->Messages)[0].Role.data(), role);
  EXPECT_EQ(out->Tools[0].InputSchema.bytes.data(), schema);
  EXPECT_EQ(out->Tools[0].Description.data(), description);
  EXPECT_EQ(out->StopSequences[0].data(), stop);
  EXPECT_EQ(out->ToolChoice->Name.data(), choice);

  req = canonical::TurnRequest();  // what the relay does with what is left
  EXPECT_EQ(Body(std::move(*out)), lent_body);
}

// The objects and lists live in the request's arena; a copy of the request, or of a
// list or an object in it, lives on its own, after the original and its arena are gone.
TEST(CanonicalToAnthropicTest, CopiesOutliveTheRequestAndItsArena) {
  // The row is looked up by the start of its name and the iterator is used at once, so that name
  // has to keep its prefix. This row is chosen because it has a tool result within a tool result,
  // which makes a copy go several levels deep.
  const RequestCase& nested = *std::find_if(std::begin(kRequestCases), std::end(kRequestCases), [](const auto& c) {
    return std::string_view(c.name).starts_with("tool result:");
  });
  const char* turn = nested.request;
  const std::string want = nested.body;
  canonical::TurnRequest req = Decode(turn);
  auto out = std::make_unique<anthropic::MessagesRequest>(*CanonicalToAnthropic(req, "kimi-for-coding", 4096));
  // Guards the meaning of the test: without an arena behind the result, outliving the arena would
  // prove nothing.
  ASSERT_NE(out->Arenas.First(), nullptr);
  // Three copies of different reach are taken while the original is alive: the whole request, the
  // content list of its first message, and the second object in that list, which is the failed
  // result t2 with t3 nested in it.
  anthropic::MessagesRequest copy = *out;
  anthropic::BlockList content = *(*out->Messages)[0].Content;
  anthropic::BlockObject result = content[1];
  // This drops the original translation, while req stays alive to the end of the test. The blocks
  // whose bytes the objects may borrow are therefore still there, and what is tested is the
  // storage of the objects and lists.
  out.reset();
  EXPECT_EQ(Body(std::move(copy)), want);
  auto list = json::Marshal(anthropic::BlockValue(std::move(content)));
  ASSERT_TRUE(list.has_value());
  // The list is a fragment of the full body, so its encoding must occur in the expected text word
  // for word. The same holds for the single object below.
  EXPECT_NE(want.find(*list), std::string::npos) << *list;
  auto object = json::Marshal(result);
  ASSERT_TRUE(object.has_value());
  EXPECT_NE(want.find(*object), std::string::npos) << *object;
}

// Assigning translated requests to each other, or a fresh one to a translated one,
// frees nothing that the containers assigned to or from still use.
TEST(CanonicalToAnthropicTest, AssignedRequestsKeepTheArenasTheirObjectsLiveIn) {
  std::vector<std::string> bodies;
  // Records the expected body next to making the request, so indexes follow the order of the
  // calls: bodies[0] is the last row, bodies[1] the one before it and bodies[2] the third from the
  // end. Adding a call in between would shift them.
  auto translated = [&bodies](const RequestCase& c) {
    bodies.push_back(c.body);
    return *CanonicalToAnthropic(Decode(c.request), "kimi-for-coding", 4096);
  };
  const std::size_t n = std::size(kRequestCases);
  anthropic::MessagesRequest a = translated(kRequestCases[n - 1]);
  anthropic::MessagesRequest b = translated(kRequestCases[n - 2]);
  anthropic::MessagesRequest c = translated(kRequestCases[n - 3]);
  // The old contents of a must be released while it takes over those of b. Replacing b on the next
  // line then must not free the arena that a now depends on, so a has to encode as bodies[1], the
  // tool result row.
  a = std::move(b);
  b = anthropic::MessagesRequest();
  EXPECT_EQ(Body(a), bodies[1]);
  // The copying counterpart: c remains intact after the assignment and is then overwritten, and a
  // must still encode as bodies[2]. Here a also gives up the arena it took from b.
  a = c;
  c = anthropic::MessagesRequest();
  EXPECT_EQ(Body(a), bodies[2]);
  Result<anthropic::MessagesRequest> r = translated(kRequestCases[n - 1]);
  // The same replacement through the Result wrapper. It holds a default request afterwards and not
  // an error, as the next body shows: an empty model, null messages and a limit of 0.
  r = {};
  EXPECT_EQ(Body(*r), R"({"model":"","messages":null,"max_tokens":0,"stream":true})");
  a = anthropic::MessagesRequest();
  EXPECT_EQ(Body(a), Body(*r));
}

// The translation knows what its objects and lists take before it makes them: a
// large request of every kind of block, nested results too, takes one chunk.
TEST(CanonicalToAnthropicTest, TheObjectsOfALargeRequestTakeOneChunk) {
  std::string turn = R"({"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}],"messages":[)";
  // Each message has four blocks plus two nested in its tool result, so 200 messages give 1200
  // blocks, and the system text makes 1201. The innermost tool result has an empty list, a size
  // that must be reckoned correctly as well.
  for (int i = 0; i < 200; ++i) {
    if (i) turn += ",";
    turn += R"({"role":"user","content":[{"type":"text","text":"t"},{"type":"thinking","thinking":"h"},)"
            R"({"type":"tool_use","id":"i","name":"n","input":{}},{"type":"tool_result","tool_use_id":"i",)"
            R"("is_error":true,"content":[{"type":"text","text":"r"},{"type":"tool_result","content":[]}]}]})";
  }
  turn += "]}";
  auto out = CanonicalToAnthropic(Decode(turn), "m", 1);
  ASSERT_TRUE(out.has_value());
  // The pointer form of the cast gives null if the first entry is of another type, which the
  // assertion then reports in place of a crash on the next call.
  const auto* arena = dynamic_cast<const Arena*>(out->Arenas.First());
  ASSERT_NE(arena, nullptr);
  // Too low an estimate would force a second chunk, so this fails when a new member or block kind
  // is translated without being added to the reckoning. The body check below makes sure that the
  // single chunk also holds the right objects.
  EXPECT_EQ(arena->Chunks(), 1u);
  EXPECT_EQ(Body(std::move(*out)), Translate(Decode(turn), "m", 1));
}

// ---------------------------------------------------------------------------
// Blocks of a kind other than the four.

// Encodes as an object with members of its own.
struct ImageBlock final : canonical::Block {
  // The members are written out of order on purpose, type before source before alt, and media_type
  // before data inside the raw value. The expected text has both levels sorted, so it shows that
  // sorting reaches into nested objects.
  canonical::BlockType BlockType() const override { return "image"; }
  void EncodeJSON(json::Writer& w) const override {
    w.BeginObject();
    w.Key("type");
    w.String("image");
    w.Key("source");
    w.Raw(R"({"media_type":"image/png","data":"iVBOR"})");
    w.Key("alt");
    w.String("a cat");
    w.EndObject();
  }
};

// Cannot be encoded.
struct BrokenBlock final : canonical::Block {
  canonical::BlockType BlockType() const override { return "broken"; }
  // JSON has no infinity, so the writer refuses the number and encoding this block fails. That
  // failure is what leads to the placeholder text.
  void EncodeJSON(json::Writer& w) const override { w.Double(std::numeric_limits<double>::infinity()); }
};

// Encodes as some JSON value other than an object.
struct ScalarBlock final : canonical::Block {
  explicit ScalarBlock(std::string raw) : raw_(std::move(raw)) {}
  canonical::BlockType BlockType() const override { return "scalar"; }
  // Writes the given text as a raw JSON value, so the caller must pass valid JSON: the string case
  // needs its own quotes, as in "hello" with the quotes included.
  void EncodeJSON(json::Writer& w) const override { w.Raw(raw_); }
  std::string raw_;
};

// Converts one block outside any request. The block is held by the caller through the whole call,
// so anything the converted object borrows from it is still there when it is encoded.
std::string EncodeBlock(const canonical::BlockPtr& b) {
  auto s = json::Marshal(detail::blockToAnthropic(b));
  EXPECT_TRUE(s.has_value());
  return s.value_or("");
}

// The outcome depends on what the block encodes to. An object is taken over, null stays null, and
// other values are wrapped as text, so [1, 2] becomes the text [1,2]. The placeholder carries the
// C++ type name BrokenBlock and not the "broken" that BlockType returns, so renaming that struct
// changes the expected text.
TEST(BlockToAnthropicTest, FurtherKinds) {
  struct Case {
    const char* name;
    canonical::BlockPtr block;
    const char* want;
  };
  const Case cases[] = {
      {"an object is taken as it is, keys sorted", std::make_shared<ImageBlock>(),
       R"({"alt":"a cat","source":{"data":"iVBOR","media_type":"image/png"},"type":"image"})"},
      {"a block that cannot be encoded names its type", std::make_shared<BrokenBlock>(),
       R"({"text":"[unsupported block: BrokenBlock]","type":"text"})"},
      {"a string becomes text holding its JSON", std::make_shared<ScalarBlock>(R"("hello")"),
       R"({"text":"\"hello\"","type":"text"})"},
      {"a number becomes text", std::make_shared<ScalarBlock>("42"), R"({"text":"42","type":"text"})"},
      {"a list becomes text", std::make_shared<ScalarBlock>("[1, 2]"), R"({"text":"[1,2]","type":"text"})"},
      {"null gives the absent object", std::make_shared<ScalarBlock>("null"), "null"},
      {"an absent block gives the absent object", nullptr, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeBlock(c.block), c.want);
  }
}

TEST(BlockToAnthropicTest, FurtherKindsInsideMessagesAndToolResults) {
  canonical::TurnRequest req;
  auto result = std::make_shared<canonical::ToolResultBlock>();
  result->ToolUseID = "t1";
  // The absent block sits last in the result's content and in the middle of the message's. Both
  // come out as null in their own place, so a list keeps its length and the blocks after a gap
  // keep their positions.
  result->Content = {std::make_shared<ImageBlock>(), nullptr};
  // The messages list is optional and starts out absent, so it has to be created before a message
  // can be added. These blocks are built by hand because the test needs block types of its own.
  req.Messages.emplace().push_back({"user", {result, nullptr, std::make_shared<BrokenBlock>()}});
  EXPECT_EQ(
      Translate(req, "m", 1),
      R"({"model":"m","messages":[{"role":"user","content":[)"
      R"({"content":[{"alt":"a cat","source":{"data":"iVBOR","media_type":"image/png"},"type":"image"},null],)"
      R"("tool_use_id":"t1","type":"tool_result"},null,{"text":"[unsupported block: BrokenBlock]","type":"text"}]}],)"
      R"("max_tokens":1,"stream":true})");
}

}  // namespace
}  // namespace orvane::translate
