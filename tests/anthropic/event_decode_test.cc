// The direct decoding of stream events against the tree decode: the same Event and
// the same error for every payload, from a fresh Event and from one whose every
// member is already set, and the usual events taken by the direct path.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "anthropic-compat-client/anthropic/client.h"
#include "anthropic-compat-client/anthropic/sse.h"
#include "sdk/support/json.h"
#include "sdk/support/json_direct.h"
#include "tests/support/record_diff.h"

namespace orvane::anthropic {
namespace {

// Every member set, so that what a payload leaves alone, resets or merges shows.
Event FullEvent() {
  // Values differ from record to record, so a string or number bound to the wrong member shows in
  // a diff. A member added to any of these records must be given a value here too, or the full
  // event no longer catches a decode that wrongly resets or keeps it.
  Event ev;
  ev.Type = "seed";
  // The braces fill members by position. Most of them are strings, so reordering the record would
  // still compile and quietly put these values in other members.
  ev.Message = MessageEnvelope{"m0", "message", "assistant", "k2", "max_tokens", Usage{1, 2, 3, 4}};
  ev.Index = 7;
  ev.ContentBlock = BlockStart{"text", "t0", "th0", "id0", "n0", json::Raw("[1]")};
  // Starts as true so that a stale flag can show: an input such as `{ "path" : "/a" }` has spaces
  // the writer would not emit, and a path that replaces the bytes but forgets the flag would keep
  // the value from here.
  ev.ContentBlock->Input.compact = true;
  // The fourth value is a cut-off piece of JSON on purpose. Partial input arrives in fragments and
  // is held as plain text, so it need not parse by itself.
  ev.Delta = BlockDelta{"text_delta", "d0", "th0", "{\"a\"", "sig0", "end_turn", "stop0"};
  // Differs from the 1, 2, 3, 4 inside the message, so that counts written to the wrong one of the
  // two usage records are noticed.
  ev.Usage = Usage{5, 6, 7, 8};
  ev.Error = ErrorBody{"e0", "boom"};
  return ev;
}

// What the flag is checked against depends on the table. In Cases() it is the result of
// TryDecodeDirect, in the delta test that of the narrower TryDecodeDelta. A signature_delta event
// is therefore true in the first and false in the second.
struct Case {
  std::string payload;
  bool direct;  // taken by the direct path
};

// Wraps `leaf` in nested arrays: Deep(2, "1") gives `[[1]]`. The payloads put this inside an
// object, which adds one more level, so 60 stands for 61 open containers. The table only brackets
// the direct path's depth limit between the 60 and 70 cases; it does not pin the exact value.
// `levels` must not be negative, as the cast would turn it into a huge length.
std::string Deep(int levels, std::string_view leaf) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(leaf) +
         std::string(static_cast<std::size_t>(levels), ']');
}

// Built once on first use and shared by three tests. The reference stays valid for the rest of the
// run, and the table is const, so no test can alter what another one sees.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // The events of a usual stream.
      {R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"k2",)"
       R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,"output_tokens":1,)"
       R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0,"service_tier":"standard",)"
       R"("cache_creation":{"ephemeral_5m_input_tokens":0}}}})",
       true},
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})", true},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hello"}})", true},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a longer delta than fifteen bytes"}})",
       true},
      {R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\": \"/tmp"}})",
       true},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me think.\n"}})",
       true},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQBCgIYAh=="}})",
       true},
      {R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"read","input":{}}})",
       true},
      {R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":"","signature":""}})",
       true},
      {R"({"type":"content_block_stop","index":0})", true},
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":15}})",
       true},
      {R"({"type":"message_stop"})", true},
      {R"({"type":"ping"})", true},
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", true},
      {R"({"type":"a_kind_of_event_longer_than_thirty_one_bytes","index":3})", true},
      // White space, order, unknown members of every kind.
      {" \t\r\n{ \"type\" : \"ping\" , \"index\" :\t12 }\n ", true},
      {R"({"index":2,"unknown":{"a":[1,2.5e-3,true,false,null,"x",{}],"b":[]},"type":"content_block_stop"})", true},
      {R"({"extra":-0.0,"more":"\u00e9\ud83d\ude00","type":"x"})", true},
      {R"({})", true},
      {R"({"type":""})", true},
      {"{\"type\":\"x\",\"deep\":" + Deep(60, "1") + "}", true},
      {"{\"type\":\"x\",\"deep\":" + Deep(70, "1") + "}", false},
      {"{\"type\":\"x\",\"deep\":" + Deep(10001, "1") + "}", false},
      // Escapes and UTF-8 in the bound strings.
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"line\nnext \"q\" \\ \/ \b\f\r\t"}})",
       true},
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"\u00e9\u4e2d\ud83d\ude00 lone \ud800 \udc00 x"}})",
       true},
      {"{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"bad \xff\xfe utf8 \xc3\"}}",
       true},
      {"{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"\xe4\xb8\xad\xe6\x96\x87 < > & \xe2\x80\xa8\"}}",
       true},
      {R"({"type":"k\u0069nd","error":{"type":"\"quoted\"","message":"tab\there"}})", true},
      {"{\"type\":\"bad \xc0\xaf type\"}", true},
      // Raw input: its bytes and whether they are in the writer's form.
      {R"({"content_block":{"type":"tool_use","input":{"path":"/a","n":[1,2,{"x":null}]}}})", true},
      {R"({"content_block":{"type":"tool_use","input":{ "path" : "/a" }}})", true},
      {R"({"content_block":{"type":"tool_use","input":{"k":[1, 2]}}})", true},
      {R"({"content_block":{"type":"tool_use","input":{"html":"<b>"}}})", true},
      {"{\"content_block\":{\"input\":{\"bad\":\"\xff\"}}}", true},
      {"{\"content_block\":{\"input\":{\"sep\":\"\xe2\x80\xa9\"}}}", true},
      {R"({"content_block":{"input":{"k\u0022":"\n"}}})", true},
      {R"({"content_block":{"input":null}})", true},
      {R"({"content_block":{"input":"<x>"}})", true},
      {R"({"content_block":{"input":"plain"}})", true},
      {R"({"content_block":{"input":12.5e3}})", true},
      {R"({"content_block":{"input":[]}})", true},
      {R"({"content_block":{"input":[ ]}})", true},
      {R"({"content_block":{"input":true}})", true},
      // Nulls: strings, numbers and the kind stay, records go.
      {R"({"type":null,"index":null,"message":null,"content_block":null,"delta":null,"usage":null,"error":null})",
       true},
      {R"({"delta":{"type":null,"text":null,"thinking":null,"partial_json":null,"signature":null,)"
       R"("stop_reason":null,"stop_sequence":null}})",
       true},
      {R"({"message":{"usage":null,"id":null},"usage":{"input_tokens":null,"output_tokens":3}})", true},
      {R"({"message":{"usage":{}},"content_block":{},"delta":{},"error":{}})", true},
      // Numbers.
      {R"({"index":-9223372036854775808,"usage":{"input_tokens":9223372036854775807}})", true},
      {R"({"index":-0})", true},
      {R"({"index":0})", true},
      {R"({"index":9223372036854775808})", false},
      {R"({"index":1.0})", false},
      {R"({"index":1e2})", false},
      {R"({"index":"1"})", false},
      {R"({"index":true})", false},
      {R"({"index":01})", false},
      {R"({"index":-})", false},
      {R"({"index":1.})", false},
      // Names: by case, folded, escaped, duplicated.
      {R"({"TYPE":"ping","Index":4,"DELTA":{"Text":"x","TYPE":"text_delta"}})", true},
      {"{\"\xc5\xbftop\":1,\"delta\":{\"\xc5\xbftop_reason\":\"end_turn\",\"\xc5\xbfignature\":\"s\"}}", true},
      {"{\"type\":\"x\",\"usage\":{\"input_to\xe2\x84\xaa"
       "ens\":3}}",
       true},
      {R"({"typo":"x","types":"y","tYpE":"z"})", true},
      {R"({"":1,"type":"x"})", true},
      {R"({"\u0074ype":"ping"})", false},
      {"{\"ty\xffpe\":\"ping\"}", false},
      {R"({"type":"a","type":"b"})", false},
      {R"({"type":"a","Type":"b"})", false},
      {R"({"delta":{"type":"a","text":"x"},"delta":{"type":"b"}})", false},
      {R"({"delta":{"text":"x"},"delta":null})", false},
      {R"({"delta":{"text":"x","text":"y"}})", false},
      {R"({"unknown":1,"unknown":2,"type":"x"})", true},
      // Type errors: the tree decode binds the rest and names the first.
      {R"({"type":5})", false},
      {R"({"type":"x","delta":[]})", false},
      {R"({"type":"x","delta":"text"})", false},
      {R"({"delta":{"text":5},"index":3})", false},
      {R"({"message":{"usage":{"input_tokens":"1"}}})", false},
      {R"({"content_block":true})", false},
      {R"({"error":{"message":false}})", false},
      // Not an object at the top, or not JSON.
      {"null", false},
      {"[]", false},
      {R"("ping")", false},
      {"1", false},
      {"", false},
      {"  ", false},
      {R"({"type":"ping"} x)", false},
      {R"({"type":"ping"}})", false},
      {R"({"type":"ping",})", false},
      {R"({"type" "ping"})", false},
      {R"({"type":"ping")", false},
      {R"({"type":"pi)", false},
      {R"({type:"ping"})", false},
      {R"({"type":nul})", false},
      {R"({"x":tru,"type":"a"})", false},
      {R"({"x":[1,],"type":"a"})", false},
      {R"({"x":{"a" 1}})", false},
      {R"({"type":"bad \x escape"})", false},
      {R"({"type":"bad \u12 escape"})", false},
      {"{\"type\":\"raw\ttab\"}", false},
      {R"({"type":'ping'})", false},
  };
  return cases;
}

// Decodes `payload` both ways from `start`; "" when the two agree.
std::string Compare(std::string_view payload, const Event& start) {
  // Both copies begin in the same state, so a member the payload never names must come through
  // alike on both sides.
  Event tree = start, direct = start;
  // Each decode gets a document of its own, so nothing that one puts there can influence the
  // other.
  json::Document tree_doc, direct_doc;
  Error tree_err = json::Decode(payload, tree, tree_doc);
  Error direct_err = json::DecodeDirect(payload, direct, direct_doc);
  // Errors are compared by their text, and a mismatch returns before the events are looked at.
  // When both fail with the same message the events are still compared, because a type error such
  // as `"text":5` leaves the rest of the payload bound.
  if (tree_err.Message() != direct_err.Message())
    return "error \"" + tree_err.Message() + "\" vs \"" + direct_err.Message() + "\"";
  return testing::RecordDiff(tree, direct);
}

TEST(EventDecode, DirectAndTreeDecodeGiveTheSameEventAndError) {
  for (const Case& c : Cases()) {
    // Cuts the trace, as the deepest payload runs to over 20,000 bytes. substr clamps the length,
    // so shorter and empty payloads are fine.
    SCOPED_TRACE(c.payload.substr(0, 200));
    EXPECT_EQ(Compare(c.payload, Event()), "") << "from a fresh event";
    // The full start catches what the fresh one cannot. With `"index":null` the index must stay 7
    // here, whereas on a fresh event a kept index and a cleared one would look the same.
    EXPECT_EQ(Compare(c.payload, FullEvent()), "") << "from a full event";
  }
}

// Agreement with the tree decode alone would also hold if the direct path refused everything. This
// test pins which payloads it takes, so a lost fast path fails instead of only running slower.
TEST(EventDecode, DirectPathTakesTheUsualEventsAndLeavesTheRestUntouched) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.payload.substr(0, 200));
    // Starts full because a refusal that had already written or cleared a member would then show.
    Event ev = FullEvent();
    EXPECT_EQ(json::TryDecodeDirect(c.payload, ev), c.direct);
    // Some payloads are refused late: `{"type":"ping"} x` has a complete object before the stray
    // byte. Whatever was read until then must not reach the event, since a decode that follows a
    // refusal has to start from the original values.
    if (!c.direct) {
      EXPECT_EQ(testing::RecordDiff(ev, FullEvent()), "") << "a refused payload changed the event";
    }
  }
}

// Deltas near their fixed forms: only the exact forms are taken by their bytes, and
// every payload, taken or not, decodes to what the tree decode gives.
TEST(EventDecode, DeltasByTheirFixedBytesDecodeAsTheTreeDoes) {
  const std::string head = R"({"type":"content_block_delta","index":)";
  const std::string mid = R"(,"delta":{"type":"text_delta","text":")";
  // Both arguments are pasted in as raw JSON, without escaping. The index is text so that forms no
  // integer could print, such as `01` or nothing at all, can be tried, and `\\n` in a case below
  // is a backslash and an n in the payload.
  auto delta = [&](std::string_view index, std::string_view text) {
    return head + std::string(index) + mid + std::string(text) + "\"}}";
  };
  // Seventeen nines are taken and the eighteen-digit 100000000000000000 is refused, so an accepted
  // index is far from overflowing 64 bits. Ending in `"}}` is not proof enough: the text
  // `a"}},"index":5,...` ends that way too, but its bare quote closes the string early. Fifteen
  // letters before `\n` put the backslash on the last byte of the first sixteen, with the n in the
  // next block.
  const std::vector<Case> cases = {
      {delta("0", "hello"), true},
      {delta("0", ""), true},
      {delta("12", "a longer delta than fifteen bytes, so on the heap"), true},
      {delta("99999999999999999", "x"), true},
      {delta("0", "line\\nnext \\\"q\\\" \\u00e9\\ud83d\\ude00 lone \\ud800"), true},
      {delta("0", "\xe4\xb8\xad\xe6\x96\x87 < > & \xe2\x80\xa8"), true},
      {delta("0", "bad \xff\xfe utf8 \xc3"), true},
      {delta("0", "ends like the form \\\"}}"), true},
      // Escapes and non-ASCII text at every place of the sixteen-byte blocks.
      {delta("0", "say \\\"caf\\u00e9\\\" in C:\\\\tmp, na\xc3\xafve \xe6\x97\xa5 \xf0\x9f\x98\x80 a < b && c\\n\\t"),
       true},
      {delta("0", std::string(15, 'a') + "\\n" + std::string(16, 'b') + "\xc3\xa9" + std::string(17, 'c') + "\\u0041"),
       true},
      {delta("0", "only non-ASCII: \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xe2\x80\xa8"), true},
      {delta("0", "pairs \\ud800\\u0041 \\ud800\\ud800\\udc00 \\ude00"), true},
      {delta("0", "escape then bad \\n \xff"), true},
      {delta("0", std::string(20, 'a') + "\\"), false},
      {delta("0", "cut \\u12"), false},
      {delta("0", "pair cut \\ud800\\u12"), false},
      {delta("0", "pair bad \\ud800\\uZZZZ"), false},
      {delta("0", std::string(20, 'a') + "\xc3\xa9 raw\x01"
                                         "ctl"),
       false},
      {delta("0", std::string(20, 'a') + "\\n bare \" quote"), false},
      {head + "3" + R"(,"delta":{"type":"thinking_delta","thinking":"Let me think.\n"}})", true},
      {head + "1" + R"(,"delta":{"type":"input_json_delta","partial_json":"{\"path\": \"/tmp"}})", true},
      {head + "1" + R"(,"delta":{"type":"input_json_delta","partial_json":""}})", true},
      // Near misses: each goes to the general decode.
      {delta("100000000000000000", "x"), false},
      {delta("9223372036854775808", "x"), false},
      {delta("01", "x"), false},
      {delta("-1", "x"), false},
      {delta("-0", "x"), false},
      {delta("1.0", "x"), false},
      {delta("1e2", "x"), false},
      {delta("", "x"), false},
      {delta("0", "a \" quote"), false},
      {delta("0", "a\"}},\"index\":5,\"x\":{\"y\":\""), false},
      {delta("0", "bad \\x escape"), false},
      {delta("0", "raw\ttab"), false},
      {delta("0", "cut \\"), false},
      {head + "0" + mid + "x\"} }", false},
      {head + "0" + mid + "x\"}}}", false},
      {head + "0" + mid + "x\"}} ", false},
      {" " + delta("0", "x"), false},
      {head + "0" + mid + "x\",\"text\":\"y\"}}", false},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","text":"x"}})", false},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})", false},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","thinking":"x"}})", false},
      {R"({"type":"content_block_delta","index" : 0,"delta":{"type":"text_delta","text":"x"}})", false},
      {R"({"type":"content_block_delta","index":0,"delta":{"text":"x","type":"text_delta"}})", false},
      {head + "0" + mid, false},
      {head + "0" + mid + "}}", false},
      {head + "0" + mid + "\"}", false},
      {head + "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // The two events live in the braced list until the loop ends, so the reference stays good
    // through both rounds.
    for (const Event& start : {Event(), FullEvent()}) {
      // The third copy is for TryDecodeDelta alone. DecodeEvent gives the right event whichever
      // path it went through, so its result cannot tell whether the fixed form was recognised.
      Event tree = start, fast = start, tried = start;
      json::Document tree_doc, fast_doc;
      Error tree_err = json::Decode(c.payload, tree, tree_doc);
      Error fast_err = detail::DecodeEvent(c.payload, fast, fast_doc);
      EXPECT_EQ(tree_err.Message(), fast_err.Message());
      EXPECT_EQ(testing::RecordDiff(tree, fast), "");
      EXPECT_EQ(detail::TryDecodeDelta(c.payload, tried), c.direct);
      if (!c.direct) {
        // Compared with `start` and not with a fixed event, so the check holds for the fresh round
        // as well as the full one.
        EXPECT_EQ(testing::RecordDiff(tried, start), "") << "a refused payload changed the event";
      }
    }
  }
  // And every other payload of the tables above decodes the same by DecodeEvent.
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.payload.substr(0, 200));
    Event tree, fast;
    json::Document tree_doc, fast_doc;
    // The two arguments may be evaluated in either order. That is harmless because each call
    // writes only its own event and document, and the events are compared in a later statement.
    EXPECT_EQ(json::Decode(c.payload, tree, tree_doc).Message(),
              detail::DecodeEvent(c.payload, fast, fast_doc).Message());
    EXPECT_EQ(testing::RecordDiff(tree, fast), "");
  }
}

// Every cut of a usual event: each prefix is refused, from wherever the scan stops.
TEST(EventDecode, EveryPrefixOfAnEventIsLeftToTheTreeDecode) {
  // Mixes nested objects, an array, strings and numbers, so the cuts fall inside many kinds of
  // token. The outermost brace closes only at the last byte, hence no shorter prefix is complete
  // JSON and the loop stops before the full length.
  const std::string payload =
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","input":{"a":[1,"b"]}}})";
  for (std::size_t n = 0; n < payload.size(); ++n) {
    SCOPED_TRACE(n);
    // This substr copies the prefix into a temporary string, which lives until the whole statement
    // is done, long enough for the view that Compare takes.
    EXPECT_EQ(Compare(payload.substr(0, n), Event()), "");
    Event ev;
    // Here the cut is made on a view, so the rest of the payload still follows it in memory. A
    // scan that read past its end would find the real next byte: at the last n that is the closing
    // brace, and the prefix would wrongly be taken.
    EXPECT_FALSE(json::TryDecodeDirect(std::string_view(payload).substr(0, n), ev));
  }
}

}  // namespace
}  // namespace orvane::anthropic
