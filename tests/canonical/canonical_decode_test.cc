// Decoding of the canonical model: variant choice, list presence, error texts and order.
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/canonical/block.h"
#include "sdk/canonical/message.h"
#include "sdk/canonical/turn.h"
#include "sdk/support/json.h"
#include "testing/handler_stack.h"

namespace orvane::canonical {
namespace {

// EXPECT is used because ASSERT returns without a value and cannot stand in a function that
// returns a string. A failed Marshal is recorded and gives "", which then also fails the caller's
// comparison.
template <class T>
std::string Encode(const T& v) {
  auto out = json::Marshal(v);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

// The error text of decoding `text` into a fresh T ("" on success).
template <class T>
std::string DecodeError(std::string_view text) {
  // A fresh value for each call, so nothing decoded by an earlier case can hide a fault in this
  // one.
  T v;
  return v.UnmarshalJSON(text).Message();
}

TEST(BlockDecode, EachTypeChoosesItsVariantAndKeepsItsFields) {
  Message m;
  // The member "extra" is unknown to the text block. It must raise no error, and it is gone from
  // the encoding at the end of the test.
  ASSERT_FALSE(m.UnmarshalJSON(R"({"role":"user","content":[
      {"type":"text","text":"hi","cache_control":{"type":"ephemeral","ttl":"5m"},"extra":1},
      {"type":"thinking","thinking":"hmm","signature":"sig"},
      {"type":"tool_use","id":"t1","name":"grep","input":{ "q" : [1, 2] }},
      {"type":"tool_result","tool_use_id":"t1","is_error":true,
       "content":[{"type":"text","text":"found"}]}]})"));
  EXPECT_EQ(m.Role, kRoleUser);
  // This is fatal because the lines below index the list without checking.
  ASSERT_EQ(m.Content.size(), 4u);

  // The cast gives null for any other variant, so it proves which class the decoder chose, not
  // merely what the type name says.
  auto* text = dynamic_cast<const TextBlock*>(m.Content[0].get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->Text, "hi");
  ASSERT_TRUE(text->CacheControl.has_value());
  EXPECT_EQ(text->CacheControl->TTL, "5m");

  auto* thinking = dynamic_cast<const ThinkingBlock*>(m.Content[1].get());
  ASSERT_NE(thinking, nullptr);
  EXPECT_EQ(thinking->Signature, "sig");

  auto* use = dynamic_cast<const ToolUseBlock*>(m.Content[2].get());
  ASSERT_NE(use, nullptr);
  EXPECT_EQ(use->Name, "grep");
  EXPECT_EQ(use->Input.view(), R"({ "q" : [1, 2] })");  // kept unparsed, as it came

  auto* result = dynamic_cast<const ToolResultBlock*>(m.Content[3].get());
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(result->IsError);
  ASSERT_EQ(result->Content.size(), 1u);
  EXPECT_NE(dynamic_cast<const TextBlock*>(result->Content[0].get()), nullptr);

  // The order here follows the order of the blocks in the input.
  const char* kinds[] = {kBlockText, kBlockThinking, kBlockToolUse, kBlockToolResult};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m.Content[i]->BlockType(), kinds[i]);

  // The encoding has its own fixed member order and spacing: is_error moves behind content, and
  // the tool input, held with its original spaces, is written compact as {"q":[1,2]}.
  EXPECT_EQ(
      Encode(m),
      R"({"role":"user","content":[)"
      R"({"type":"text","text":"hi","cache_control":{"type":"ephemeral","ttl":"5m"}},)"
      R"({"type":"thinking","thinking":"hmm","signature":"sig"},)"
      R"({"type":"tool_use","id":"t1","name":"grep","input":{"q":[1,2]}},)"
      R"({"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"found"}],"is_error":true}]})");
}

TEST(BlockDecode, MissingMembersTakeTheirZeroForms) {
  Message m;
  ASSERT_FALSE(m.UnmarshalJSON(R"({"content":[{"type":"tool_use","id":"x"},
      {"type":"thinking"},{"type":"tool_result"},{"type":"text"}]})"));
  ASSERT_EQ(m.Content.size(), 4u);
  // An absent input leaves the raw text empty, and the encoder writes that as null, since an empty
  // text would not be valid JSON.
  EXPECT_TRUE(static_cast<const ToolUseBlock&>(*m.Content[0]).Input.empty());
  // No omission marks on these members: they are written even when empty.
  EXPECT_EQ(Encode(m), R"({"role":"","content":[{"type":"tool_use","id":"x","name":"","input":null},)"
                       R"({"type":"thinking","thinking":"","signature":""},)"
                       R"({"type":"tool_result","tool_use_id":"","content":[]},{"type":"text","text":""}]})");
}

// One row of a fault table: the input and the complete error text. Both tables that use it go
// through DecodeError, where an empty want would mean success.
struct ErrorCase {
  const char* name;
  const char* json;
  const char* want;
};

TEST(BlockDecode, FaultsInMessageContent) {
  // A fault inside a block carries the index path to it, while a fault in the message's own
  // members or in the JSON syntax carries none. Paths build up from the outside in: a null in a
  // tool result in a tool result in block 1 reads message.content[1], then tool_result.content[0]
  // twice. The is_error row has two faults and reports the wrong type, not the null block, so a
  // tool result's own members are checked before its nested blocks.
  const ErrorCase cases[] = {
      {"null block", R"({"content":[null]})", "message.content[0]: block missing 'type' field"},
      {"empty object", R"({"content":[{}]})", "message.content[0]: block missing 'type' field"},
      {"null type", R"({"content":[{"type":null,"text":"x"}]})", "message.content[0]: block missing 'type' field"},
      {"empty type", R"({"content":[{"type":""}]})", "message.content[0]: block missing 'type' field"},
      {"string block", R"({"content":["hello"]})",
       "message.content[0]: probe block type: json: cannot unmarshal string into value of type object"},
      {"number block", R"({"content":[42]})",
       "message.content[0]: probe block type: json: cannot unmarshal number 42 into value of type object"},
      {"array block", R"({"content":[[]]})",
       "message.content[0]: probe block type: json: cannot unmarshal array into value of type object"},
      {"number type", R"({"content":[{"type":7}]})",
       "message.content[0]: probe block type: json: cannot unmarshal number 7 into field type of type string"},
      {"capitalised type", R"({"content":[{"type":"Text","text":"x"}]})",
       R"(message.content[0]: unknown block type: "Text")"},
      {"unknown type", R"({"content":[{"type":"image"}]})", R"(message.content[0]: unknown block type: "image")"},
      {"type quoted with escapes", R"({"content":[{"type":"a\"b\n"}]})",
       R"(message.content[0]: unknown block type: "a\"b\n")"},
      {"member of wrong type", R"({"content":[{"type":"text","text":5}]})",
       "message.content[0]: json: cannot unmarshal number 5 into field text of type string"},
      {"bad cache control", R"({"content":[{"type":"text","cache_control":"yes"}]})",
       "message.content[0]: json: cannot unmarshal string into field cache_control of type object"},
      {"first bad element wins, later ones unread", R"({"content":[{"type":"text"},{"type":"nope"},{"type":5},null]})",
       R"(message.content[1]: unknown block type: "nope")"},
      {"content as a string", R"({"role":"user","content":"hello"})",
       "json: cannot unmarshal string into field content of type array"},
      {"role of wrong type", R"({"role":1,"content":[]})",
       "json: cannot unmarshal number 1 into field role of type string"},
      {"not an object", R"([1])", "json: cannot unmarshal array into value of type object"},
      {"malformed", R"({"content":[)", "unexpected end of JSON input"},
      {"trailing data", R"({} {})", "invalid character '{' after top-level value"},
      {"nested in a tool result",
       R"({"content":[{"type":"tool_result","content":[{"type":"text"},{"type":"text"},{"type":"Text"}]}]})",
       R"(message.content[0]: tool_result.content[2]: unknown block type: "Text")"},
      {"tool result inside a tool result",
       R"({"content":[{"type":"text"},{"type":"tool_result","content":[{"type":"tool_result","content":[null]}]}]})",
       "message.content[1]: tool_result.content[0]: tool_result.content[0]: block missing 'type' field"},
      {"tool result member of wrong type", R"({"content":[{"type":"tool_result","is_error":"yes","content":[null]}]})",
       "message.content[0]: json: cannot unmarshal string into field is_error of type bool"},
      {"tool result content as a string", R"({"content":[{"type":"tool_result","content":"done"}]})",
       "message.content[0]: json: cannot unmarshal string into field content of type array"},
  };
  // The checks are not fatal, so one wrong text does not keep the remaining rows from running.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeError<Message>(c.json), c.want);
  }
}

TEST(BlockDecode, ToolResultDecodesOnItsOwn) {
  // Decoded directly rather than through a message, so error paths start at tool_result with no
  // message prefix.
  ToolResultBlock b;
  ASSERT_FALSE(b.UnmarshalJSON(R"({"type":"tool_result","tool_use_id":"u","content":null})"));
  EXPECT_EQ(b.ToolUseID, "u");
  EXPECT_EQ(Encode(b), R"({"type":"tool_result","tool_use_id":"u","content":[]})");
  // The outer object has no type, and that is not the error reported: the type is demanded where a
  // variant must be chosen from a list, not when the class is already known.
  EXPECT_EQ(DecodeError<ToolResultBlock>(R"({"content":[{"type":"text"},{}]})"),
            "tool_result.content[1]: block missing 'type' field");
}

TEST(MessageDecode, ContentIsPresentAndEmptyWhenAbsentNullOrEmpty) {
  // The three spellings must be indistinguishable after decoding: each one encodes as an empty
  // array, never as null or as a missing member.
  const char* inputs[] = {R"({"role":"assistant"})", R"({"role":"assistant","content":null})",
                          R"({"role":"assistant","content":[]})"};
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    Message m;
    ASSERT_FALSE(m.UnmarshalJSON(in));
    EXPECT_TRUE(m.Content.empty());
    EXPECT_EQ(Encode(m), R"({"role":"assistant","content":[]})");
  }
  // A null message goes through the decoder too.
  Message m;
  // A bare null counts as a message with no members, not as a fault.
  ASSERT_FALSE(m.UnmarshalJSON("null"));
  EXPECT_EQ(Encode(m), R"({"role":"","content":[]})");
}

// The block lists are kept as the tree's arrays until their blocks are decoded: a
// repeated member replaces the earlier one, null included, as for any other member.
TEST(BlockListDecode, ALaterListMemberReplacesAnEarlierOne) {
  struct Case {
    const char* name;
    const char* message;  // a message; the same list is also tried as "system" and a tool result's content
    const char* content;  // the content it decodes to
  };
  // The row with "nope" shows when blocks are decoded: an unknown type in the first list would be
  // an error, but that list has been replaced by the time the blocks are built. The row with
  // "Content" shows that names differing only in letter case count as the same member.
  const Case cases[] = {
      {"array then null", R"({"content":[{"type":"text","text":"a"}],"content":null})", "[]"},
      {"null then array", R"({"content":null,"content":[{"type":"text","text":"b"}]})",
       R"([{"type":"text","text":"b"}])"},
      {"two arrays",
       R"({"content":[{"type":"text","text":"a"}],"content":[{"type":"text","text":"b"},{"type":"text","text":"c"}]})",
       R"([{"type":"text","text":"b"},{"type":"text","text":"c"}])"},
      {"other letter case", R"({"content":[{"type":"text","text":"a"}],"Content":[]})", "[]"},
      {"only the later list is decoded", R"({"content":[{"type":"nope"}],"content":[{"type":"text","text":"d"}]})",
       R"([{"type":"text","text":"d"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    ASSERT_FALSE(m.UnmarshalJSON(c.message));
    EXPECT_EQ(Encode(m), std::string(R"({"role":"","content":)") + c.content + "}");

    // The same text becomes a turn request by renaming its list member, so that one table covers
    // all three owners of a block list.
    std::string system = c.message;
    // Both spellings are needed because find is case-sensitive. The quotes are part of the
    // pattern, so only whole names match.
    for (auto [from, to] : {std::pair{"\"content\"", "\"system\""}, std::pair{"\"Content\"", "\"System\""}}) {
      // The 9 is the length of "content" with its quotes. The search resumes at the replaced spot
      // without stepping forward, which still ends, as the new name does not contain the old one.
      for (std::size_t at = 0; (at = system.find(from, at)) != std::string::npos;) system.replace(at, 9, to);
    }
    TurnRequest t;
    ASSERT_FALSE(t.UnmarshalJSON(system)) << system;
    // No messages member was given, so it encodes as null, while system is written as an array
    // even when it is empty.
    EXPECT_EQ(Encode(t), std::string(R"({"model":"","system":)") + c.content + R"(,"messages":null,"max_tokens":0})");

    ToolResultBlock b;
    // The message text is used unchanged, since a tool result also calls its list "content". It
    // names no type, hence the empty one in the expected encoding.
    ASSERT_FALSE(b.UnmarshalJSON(c.message));
    EXPECT_EQ(Encode(b), std::string(R"({"type":"","tool_use_id":"","content":)") + c.content + "}");
  }
}

// The second input has no role, so "user" must not survive from the first decode into the same
// object.
TEST(MessageDecode, RedecodingReplacesEverything) {
  Message m;
  ASSERT_FALSE(m.UnmarshalJSON(R"({"role":"user","content":[{"type":"text","text":"a"}]})"));
  ASSERT_FALSE(m.UnmarshalJSON(R"({"content":[]})"));
  EXPECT_EQ(Encode(m), R"({"role":"","content":[]})");
}

TEST(TurnRequestDecode, FullRequestKeepsEveryMemberInOrder) {
  TurnRequest r;
  // The members come in a scrambled order, with one unknown among them, so the expected text shows
  // the encoder's own order and not that of the input.
  ASSERT_FALSE(r.UnmarshalJSON(R"({
      "tool_choice":{"type":"tool","name":"grep"},
      "model":"k2p5","max_tokens":1024,"temperature":0.7,
      "system":[{"type":"text","text":"be brief"}],
      "messages":[{"role":"user","content":[{"type":"text","text":"héllo ✓ <b>"}]}],
      "tools":[{"name":"grep","description":"","input_schema":{"type": "object"}}],
      "thinking":{"enabled":true,"budget_tokens":2048},
      "stop_sequences":["END"],
      "unknown":{"deep":[1,2,3]}})"));
  EXPECT_EQ(Encode(r), R"({"model":"k2p5","system":[{"type":"text","text":"be brief"}],)"
                       R"("messages":[{"role":"user","content":[{"type":"text","text":"héllo ✓ \u003cb\u003e"}]}],)"
                       R"("tools":[{"name":"grep","description":"","input_schema":{"type":"object"}}],)"
                       R"("max_tokens":1024,"temperature":0.7,"thinking":{"enabled":true,"budget_tokens":2048},)"
                       R"("stop_sequences":["END"],"tool_choice":{"type":"tool","name":"grep"}})");
}

TEST(TurnRequestDecode, AbsentListsStayAbsentAndEmptyOnesStayPresent) {
  TurnRequest absent;
  // system differs from the other lists: null or absent, it still encodes as [], whereas absent
  // messages encode as null.
  ASSERT_FALSE(absent.UnmarshalJSON(R"({"model":"m","system":null})"));
  EXPECT_FALSE(absent.Messages.has_value());
  EXPECT_FALSE(absent.Tools.has_value());
  EXPECT_FALSE(absent.StopSequences.has_value());
  EXPECT_FALSE(absent.Thinking.has_value());
  EXPECT_FALSE(absent.ToolChoice.has_value());
  EXPECT_EQ(Encode(absent), R"({"model":"m","system":[],"messages":null,"max_tokens":0})");

  // Present but empty lists can be told from absent ones in memory. The encoding keeps that
  // difference for messages only, [] against null; empty tools and stop_sequences are left out
  // just like absent ones.
  TurnRequest empty;
  ASSERT_FALSE(empty.UnmarshalJSON(R"({"model":"m","system":[],"messages":[],"tools":[],"stop_sequences":[]})"));
  ASSERT_TRUE(empty.Messages.has_value());
  ASSERT_TRUE(empty.Tools.has_value());
  ASSERT_TRUE(empty.StopSequences.has_value());
  EXPECT_TRUE(empty.Tools->empty());
  EXPECT_EQ(Encode(empty), R"({"model":"m","system":[],"messages":[],"max_tokens":0})");

  TurnRequest null_request;
  ASSERT_FALSE(null_request.UnmarshalJSON("null"));
  EXPECT_EQ(Encode(null_request), R"({"model":"","system":[],"messages":null,"max_tokens":0})");
}

TEST(TurnRequestDecode, Faults) {
  // When several faults meet, a fault in a message comes first, then a member of the wrong type,
  // then a fault in a system block, wherever they stand in the text. For example, {"model":5} with
  // a null block in a message reports the block, while a string max_tokens with a null system
  // block reports max_tokens. The path does not say which message failed: the second message's
  // third block is just message.content[2].
  const ErrorCase cases[] = {
      {"bad system block", R"({"system":[{"type":"text"},{"type":"Thinking"}]})",
       R"(turn_request.system[1]: unknown block type: "Thinking")"},
      {"bad block in the second message names only the block",
       R"({"messages":[{"content":[]},{"content":[{"type":"text"},{"type":"text"},{}]}]})",
       "message.content[2]: block missing 'type' field"},
      {"message fault wins over an earlier system fault",
       R"({"system":[null],"messages":[{"content":[{"type":"x"}]}]})",
       R"(message.content[0]: unknown block type: "x")"},
      {"message fault wins over a later system fault", R"({"messages":[{"content":[{"type":"x"}]}],"system":[null]})",
       R"(message.content[0]: unknown block type: "x")"},
      {"message fault wins over a member of wrong type", R"({"model":5,"messages":[{"content":[null]}]})",
       "message.content[0]: block missing 'type' field"},
      {"member of wrong type wins over a system fault", R"({"max_tokens":"many","system":[null]})",
       "json: cannot unmarshal string into field max_tokens of type int64"},
      {"fractional integer", R"({"max_tokens":1.5})",
       "json: cannot unmarshal number 1.5 into field max_tokens of type int64"},
      {"messages not a list", R"({"messages":{}})", "json: cannot unmarshal object into field messages of type array"},
      {"system as a string", R"({"system":"be brief"})",
       "json: cannot unmarshal string into field system of type array"},
      {"message of wrong type", R"({"messages":["hi"]})", "json: cannot unmarshal string into value of type object"},
      {"deep fault inside a message",
       R"({"messages":[{"content":[{"type":"tool_result","content":[{"type":"text"},{"type":"tool_result","content":[{"type":"text","text":[]}]}]}]}]})",
       "message.content[0]: tool_result.content[1]: tool_result.content[0]: "
       "json: cannot unmarshal array into field text of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeError<TurnRequest>(c.json), c.want);
  }
}

// A turn of more blocks than one per kMinBytesPerBlock bytes is refused before any
// is decoded, once it holds more than kMaxDenseBlocks; the blocks of system, of
// every message and of nested tool results all count, under any letter case of
// their members' names.
TEST(TurnRequestDecode, TurnsOfTooManyBlocksForTheirSizeAreRefused) {
  // Builds n of the smallest text blocks, joined by commas. Each is 15 bytes plus its comma, dense
  // enough to fall below kMinBytesPerBlock.
  auto blocks = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"type":"text"})";
    return s;
  };
  // Each zero brings its own leading comma, because the caller has already written the first
  // element.
  auto zeros = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += ",0";
    return s;
  };
  // The row with system and two messages expects 1 + half + half to be kMaxDenseBlocks + 1, which
  // holds only while kMaxDenseBlocks is even.
  const std::size_t half = kMaxDenseBlocks / 2;
  struct Case {
    const char* name;
    std::string json;
    std::size_t blocks;  // 0: accepted
  };
  // Refusal takes both conditions, too many blocks and too few bytes for them. The first row is
  // just as dense but does not exceed the count; the last exceeds the count but is padded by a
  // model name of kMinBytesPerBlock bytes for each block. Tool results count themselves as well as
  // their contents, so two of them around half + half blocks give kMaxDenseBlocks + 2. The
  // tool_use row holds over twice that many values in a single block and is accepted.
  const Case cases[] = {
      {"at the bound", R"({"messages":[{"content":[)" + blocks(kMaxDenseBlocks) + "]}]}", 0},
      {"one more", R"({"messages":[{"content":[)" + blocks(kMaxDenseBlocks + 1) + "]}]}", kMaxDenseBlocks + 1},
      {"system and two messages",
       R"({"system":[{"type":"text"}],"messages":[{"content":[)" + blocks(half) + R"(]},{"content":[)" + blocks(half) +
           "]}]}",
       kMaxDenseBlocks + 1},
      {"inside tool results",
       R"({"messages":[{"content":[{"type":"tool_result","content":[)" + blocks(half) +
           R"(,{"type":"tool_result","content":[)" + blocks(half) + "]}]}]}]}",
       kMaxDenseBlocks + 2},
      {"names in another case", R"({"Messages":[{"CONTENT":[)" + blocks(kMaxDenseBlocks + 1) + "]}]}",
       kMaxDenseBlocks + 1},
      {"many values in few blocks",
       R"({"messages":[{"content":[{"type":"tool_use","input":[0)" + zeros(2 * kMaxDenseBlocks) + "]}]}]}", 0},
      {"enough bytes per block",
       R"({"messages":[{"content":[)" + blocks(kMaxDenseBlocks + 1) + R"(]}],"model":")" +
           std::string(kMinBytesPerBlock * (kMaxDenseBlocks + 1), 'm') + R"("})",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.blocks == 0) {
      TurnRequest r;
      Error err = r.UnmarshalJSON(c.json);
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    // The size in the message is that of the whole request text, not of its block lists.
    EXPECT_EQ(DecodeError<TurnRequest>(c.json),
              fmt::format("turn_request: {} content blocks in {} bytes, more than one per {} bytes", c.blocks,
                          c.json.size(), kMinBytesPerBlock));
  }
}

// A turn's blocks share their memory, but each lives as long as whoever holds it:
// kept past the turn, apart from each other, and freed on other threads.
TEST(TurnRequestDecode, BlocksOutliveTheirTurnAndEachOther) {
  // Declared outside the inner scope so that these pointers remain when the turn and its copy are
  // gone.
  BlockPtr kept_text, kept_result, kept_system;
  {
    TurnRequest t;
    ASSERT_FALSE(t.UnmarshalJSON(
        R"({"system":[{"type":"text","text":"a system prompt long enough for the heap"}],)"
        R"("messages":[{"role":"user","content":[{"type":"text","text":"first"},)"
        R"({"type":"tool_result","tool_use_id":"u","content":[{"type":"thinking","thinking":"deep"}]}]},)"
        R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":{"a":1}}]}]})"));
    // Copying the pointer adds an owner. The text and the tool result come from the same message,
    // so that one can later be released while the other is still in use.
    kept_text = (*t.Messages)[0].Content[0];
    kept_result = (*t.Messages)[0].Content[1];
    kept_system = t.System[0];
    TurnRequest copy = t;  // shares the blocks
    // The thread gives up the copy's share of every block while t still holds its own. The lambda
    // is mutable because it assigns to its capture, and join ends the thread before t goes out of
    // scope.
    std::thread([moved = std::move(copy)]() mutable { moved = TurnRequest(); }).join();
  }
  // With t and its copy gone, the pointer moved in here is the last owner of the system block.
  std::thread([b = std::move(kept_system)] {
    EXPECT_EQ(static_cast<const TextBlock&>(*b).Text, "a system prompt long enough for the heap");
  }).join();
  EXPECT_EQ(static_cast<const TextBlock&>(*kept_text).Text, "first");
  // Released before its former neighbour is read: the tool result and the thinking block inside it
  // must not depend on the text block's life.
  kept_text.reset();
  auto result_json = json::Marshal(*kept_result);
  ASSERT_TRUE(result_json.has_value());
  EXPECT_EQ(
      *result_json,
      R"({"type":"tool_result","tool_use_id":"u","content":[{"type":"thinking","thinking":"deep","signature":""}]})");
}

TEST(TurnRequestDecode, BlockListsReserveExactlyTheirLength) {
  TurnRequest r;
  ASSERT_FALSE(r.UnmarshalJSON(R"({
      "system":[{"type":"text"},{"type":"text"},{"type":"text"}],
      "messages":[{"content":[{"type":"text"},{"type":"text"},{"type":"text"},{"type":"text"},{"type":"text"},
        {"type":"tool_result","content":[{"type":"text"},{"type":"text"},{"type":"text"},{"type":"text"},
          {"type":"text"},{"type":"text"},{"type":"text"}]}]}]})"));
  // Capacity is checked, not size, to catch lists that grow by appending. The lengths are chosen
  // for that: with doubling growth, 3 blocks would end at a capacity of 4, and 6 or 7 blocks at 8.
  EXPECT_EQ(r.System.capacity(), 3u);
  const BlockList& content = (*r.Messages)[0].Content;
  EXPECT_EQ(content.capacity(), 6u);
  // The tool result is the sixth element, and its nested list is sized by its own length, not by
  // its parent's.
  EXPECT_EQ(static_cast<const ToolResultBlock&>(*content[5]).Content.capacity(), 7u);
}

TEST(TurnRequestDecode, CopiesShareTheirBlocks) {
  TurnRequest r;
  ASSERT_FALSE(r.UnmarshalJSON(R"({"messages":[{"content":[{"type":"text","text":"x"}]}]})"));
  TurnRequest copy = r;
  // Equal addresses show that copying a request copies pointers and does not clone the blocks.
  EXPECT_EQ((*copy.Messages)[0].Content[0].get(), (*r.Messages)[0].Content[0].get());

  // A copy of a tool result shares its nested results: freeing the original, which
  // empties the nested results it alone owns, leaves the shared ones whole.
  auto original = std::make_unique<ToolResultBlock>();
  ASSERT_FALSE(original->UnmarshalJSON(
      R"({"type":"tool_result","content":[{"type":"tool_result","content":[{"type":"text","text":"deep"}]}]})"));
  // The copy must be made before the reset below, so that the nested result has two owners when
  // the original is destroyed.
  ToolResultBlock shared = *original;
  original.reset();
  ASSERT_EQ(shared.Content.size(), 1u);
  // A cast to a reference throws std::bad_cast on a wrong type, so no null check is needed here.
  const auto& nested = dynamic_cast<const ToolResultBlock&>(*shared.Content[0]);
  ASSERT_EQ(nested.Content.size(), 1u);
  EXPECT_EQ(dynamic_cast<const TextBlock&>(*nested.Content[0]).Text, "deep");
}

// Wraps innermost, pasted in as raw JSON, in the given number of tool results inside one message.
// Depth 1 around X gives {"content":[{"type":"tool_result","content":[X]}]}. Plain loops build it,
// so the helper itself needs no deep stack.
std::string NestedToolResults(int depth, std::string_view innermost) {
  std::string s = R"({"content":[)";
  for (int i = 0; i < depth; ++i) s += R"({"type":"tool_result","content":[)";
  s += innermost;
  for (int i = 0; i < depth; ++i) s += "]}";
  s += "]}";
  return s;
}

TEST(DeepNesting, DeepestToolResultChainDecodesEncodesAndFreesOnAHandlerStack) {
  // Two levels of JSON nesting per tool result, two for the message and its list,
  // one for the leaf: this is the deepest chain the reader accepts.
  const int depth = (json::kMaxDepth - 3) / 2;
  // To follow the arithmetic above with a small number: a limit of 13 would give depth 5, and 2 +
  // 5 * 2 + 1 is 13 again.
  std::string text = NestedToolResults(depth, R"({"type":"text","text":"leaf"})");
  // Decoding, encoding and freeing the chain all have to fit the stack a handler gets, so all
  // three happen inside this callback.
  testkit::OnHandlerStack([&] {
    {
      // The inner scope destroys the message before the callback returns, which puts the freeing
      // on the same stack.
      Message m;
      Error err = m.UnmarshalJSON(text);
      // A failure here leaves only the lambda, not the test. The text is cut to 200 bytes because
      // a deep fault repeats its path prefix for each level.
      ASSERT_FALSE(err) << err.Message().substr(0, 200);
      std::string want = R"({"role":"","content":[)";
      for (int i = 0; i < depth; ++i) want += R"({"type":"tool_result","tool_use_id":"","content":[)";
      want += R"({"type":"text","text":"leaf"})";
      for (int i = 0; i < depth; ++i) want += "]}";
      want += "]}";
      EXPECT_EQ(Encode(m), want);
    }  // the chain is freed here

    // An empty object takes the leaf's place at the same depth, so the reader still accepts the
    // nesting and the fault comes from choosing the block's type.
    std::string bad = NestedToolResults(depth, "{}");
    std::string want;
    want += "message.content[0]: ";
    // Each level adds its own prefix on the way out, so the path is as long as the chain is deep.
    for (int i = 0; i < depth; ++i) want += "tool_result.content[0]: ";
    want += "block missing 'type' field";
    EXPECT_EQ(DecodeError<Message>(bad), want);
  });
}

TEST(DeepNesting, NestingPastTheReaderLimitIsRefused) {
  // The tool results alone take two levels each, at least kMaxDepth + 1 in total, which is past
  // the limit whether it is odd or even. The error has no block path, unlike the null block faults
  // above.
  std::string text = NestedToolResults(json::kMaxDepth / 2 + 1, "null");
  testkit::OnHandlerStack([&] { EXPECT_EQ(DecodeError<Message>(text), "exceeded max depth"); });
}

}  // namespace
}  // namespace orvane::canonical
