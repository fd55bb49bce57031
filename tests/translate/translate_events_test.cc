// Stream event translation: Messages API events in, canonical events out, compared
// as the JSON the host receives.
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "anthropic-compat-client/translate/translate.h"
#include "sdk/support/json.h"

namespace orvane::translate {
namespace {

// Feeds Messages API events, written as JSON, through the translator and compares the canonical
// events it yields as JSON text. A table of scenarios covers block state, usage, stop reasons and
// errors, with every scenario run through three ways of calling the translator. Two further tests
// check that a reused result lets go of a large buffer and that a recorded answer gives a fixed
// list of events. A translator remembers open blocks, usage and the stop reason between calls, so
// events must reach it in stream order and each stream needs its own translator.
anthropic::Event DecodeEvent(std::string_view json) {
  anthropic::Event ev;
  Error err = json::Decode(json, ev);
  EXPECT_FALSE(err) << json << ": " << err.Message();
  return ev;
}

// What one Translate call gave, as its JSON form, or "" for nothing.
std::string Encode(const std::optional<canonical::TurnEvent>& out) {
  if (!out) return "";
  auto s = json::Marshal(*out);
  EXPECT_TRUE(s.has_value());
  // The fallback matches no expected text. An empty string here would pass for "no event" and hide
  // the failure.
  return s.value_or("<encoding failed>");
}

struct Step {
  const char* event;  // Messages API event JSON
  const char* want;   // canonical event JSON, "" for none
};

// The steps build on each other, since the translator carries state from one to the next. A second
// content_block_stop at index 1, for example, yields nothing because the first one closed the
// block. The name is only for the failure output.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// Each scenario runs on a fresh translator, one step per event.
const std::vector<Scenario>& Scenarios() {
  // Built once and handed out by reference. An event without an index counts as index 0. Usage is
  // replaced as a whole: after input_tokens 10 in message_start, a message_delta with only
  // output_tokens 25 ends as input 0, output 25, with the cache counts gone. The stop reason is
  // sticky instead: an empty one does not clear it, nor does a new message_start. A signature and
  // a tool name share one slot of block state, so signature "S" on an open tool block makes its
  // later events carry the tool name "S".
  static const std::vector<Scenario> kScenarios = {
      {"text block: start text first, empty deltas passed on, stop yields nothing",
       {{R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"Hel"}})",
         R"({"type":"text_delta","text":"Hel"})"},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
         R"({"type":"text_delta","text":"lo"})"},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})",
         R"({"type":"text_delta"})"},
        {R"({"type":"content_block_stop","index":0})", ""},
        {R"({"type":"content_block_start","content_block":{"type":"text","text":""}})", ""}}},
      {"text and reasoning deltas pass on without a started block",
       {{R"({"type":"content_block_delta","index":5,"delta":{"type":"text_delta","text":"a"}})",
         R"({"type":"text_delta","text":"a"})"},
        {R"({"type":"content_block_delta","index":6,"delta":{"type":"thinking_delta","thinking":"b"}})",
         R"({"type":"thinking_delta","thinking":"b"})"}}},
      {"tool call: id and name on every piece, a second stop yields nothing",
       {{R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"read_file","input":{}}})",
         R"({"type":"tool_call_start","tool_call_id":"toolu_1","tool_name":"read_file"})"},
        {R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})",
         R"({"type":"tool_call_delta","tool_call_id":"toolu_1","tool_name":"read_file","partial_json":"{\"path\":"})"},
        {R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"a<b\"}"}})",
         R"({"type":"tool_call_delta","tool_call_id":"toolu_1","tool_name":"read_file","partial_json":"\"a\u003cb\"}"})"},
        {R"({"type":"content_block_stop","index":1})",
         R"({"type":"tool_call_end","tool_call_id":"toolu_1","tool_name":"read_file"})"},
        {R"({"type":"content_block_stop","index":1})", ""},
        {R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"x"}})", ""}}},
      {"tool call without id or name still starts and ends",
       {{R"({"type":"content_block_start","content_block":{"type":"tool_use"}})", R"({"type":"tool_call_start"})"},
        {R"({"type":"content_block_stop"})", R"({"type":"tool_call_end"})"}}},
      {"input JSON at a never started index yields nothing",
       {{R"({"type":"content_block_delta","index":7,"delta":{"type":"input_json_delta","partial_json":"{}"}})", ""}}},
      {"input JSON at an open block of another kind uses its id and name, no start or end",
       {{R"({"type":"content_block_start","index":2,"content_block":{"type":"server_thing","id":"s1","name":"srv"}})",
         ""},
        {R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"[1]"}})",
         R"({"type":"tool_call_delta","tool_call_id":"s1","tool_name":"srv","partial_json":"[1]"})"},
        {R"({"type":"content_block_stop","index":2})", ""}}},
      {"reasoning block: the last of two signatures reaches thinking_end",
       {{R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})", ""},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me see."}})",
         R"({"type":"thinking_delta","thinking":"Let me see."})"},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQB"}})", ""},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQBCkYI=="}})", ""},
        {R"({"type":"content_block_stop","index":0})", R"({"type":"thinking_end","signature":"EqQBCkYI=="})"}}},
      {"reasoning block without signature; start thinking passed on",
       {{R"({"type":"content_block_start","index":3,"content_block":{"type":"thinking","thinking":"pre"}})",
         R"({"type":"thinking_delta","thinking":"pre"})"},
        {R"({"type":"content_block_stop","index":3})", R"({"type":"thinking_end"})"}}},
      {"a signature at an open tool-use block replaces the tool name",
       {{R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"n"}})",
         R"({"type":"tool_call_start","tool_call_id":"t","tool_name":"n"})"},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"S"}})", ""},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
         R"({"type":"tool_call_delta","tool_call_id":"t","tool_name":"S","partial_json":"{}"})"},
        {R"({"type":"content_block_stop","index":0})",
         R"({"type":"tool_call_end","tool_call_id":"t","tool_name":"S"})"}}},
      {"a second start at an open index replaces its state without an end",
       {{R"({"type":"content_block_delta","index":4,"delta":{"type":"signature_delta","signature":"lost"}})", ""},
        {R"({"type":"content_block_start","index":4,"content_block":{"type":"tool_use","id":"a","name":"x"}})",
         R"({"type":"tool_call_start","tool_call_id":"a","tool_name":"x"})"},
        {R"({"type":"content_block_start","index":4,"content_block":{"type":"thinking"}})", ""},
        {R"({"type":"content_block_stop","index":4})", R"({"type":"thinking_end"})"}}},
      {"open blocks at different indexes are kept apart",
       {{R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"x"}})",
         R"({"type":"tool_call_start","tool_call_id":"a","tool_name":"x"})"},
        {R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"b","name":"y"}})",
         R"({"type":"tool_call_start","tool_call_id":"b","tool_name":"y"})"},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"1"}})",
         R"({"type":"tool_call_delta","tool_call_id":"a","tool_name":"x","partial_json":"1"})"},
        {R"({"type":"content_block_stop","index":1})",
         R"({"type":"tool_call_end","tool_call_id":"b","tool_name":"y"})"},
        {R"({"type":"content_block_stop","index":0})",
         R"({"type":"tool_call_end","tool_call_id":"a","tool_name":"x"})"}}},
      {"each usage replaces the earlier one whole",
       {{R"({"type":"message_start","message":{"id":"msg_1","role":"assistant","model":"k","stop_reason":"x","usage":{"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":7,"cache_creation_input_tokens":3}}})",
         R"({"type":"message_start"})"},
        {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":25}})", ""},
        {R"({"type":"message_stop"})",
         R"({"type":"message_end","stop_reason":"end_turn","usage":{"input_tokens":0,"output_tokens":25}})"}}},
      {"a message_delta without usage keeps the usage of message_start",
       {{R"({"type":"message_start","message":{"usage":{"input_tokens":12,"output_tokens":1,"cache_creation_input_tokens":4}}})",
         R"({"type":"message_start"})"},
        {R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})", ""},
        {R"({"type":"message_stop"})",
         R"({"type":"message_end","stop_reason":"tool_use","usage":{"input_tokens":12,"output_tokens":1,"cache_write_tokens":4}})"}}},
      {"stop reason: a later empty one keeps it, message_start and message_stop keep it",
       {{R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})", ""},
        {R"({"type":"message_delta","delta":{"stop_reason":"","stop_sequence":"END"}})", ""},
        {R"({"type":"message_delta"})", ""},
        {R"({"type":"message_stop"})",
         R"({"type":"message_end","stop_reason":"max_tokens","usage":{"input_tokens":0,"output_tokens":0}})"},
        {R"({"type":"message_start"})", R"({"type":"message_start"})"},
        {R"({"type":"message_stop"})",
         R"({"type":"message_end","stop_reason":"max_tokens","usage":{"input_tokens":0,"output_tokens":0}})"},
        {R"({"type":"message_delta","delta":{"stop_reason":"model_context_window_exceeded"}})", ""},
        {R"({"type":"message_stop"})",
         R"({"type":"message_end","stop_reason":"model_context_window_exceeded","usage":{"input_tokens":0,"output_tokens":0}})"}}},
      {"message_stop with nothing recorded has zero usage and no reason",
       {{R"({"type":"message_stop"})", R"({"type":"message_end","usage":{"input_tokens":0,"output_tokens":0}})"}}},
      {"errors: without body, without type, from the service, from the reader; later events still translated",
       {{R"({"type":"error"})", R"({"type":"error","error":{"code":"stream_error","message":"unknown"}})"},
        {R"({"type":"error","error":{"type":"","message":"boom"}})", R"({"type":"error","error":{"message":"boom"}})"},
        {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
         R"({"type":"error","error":{"code":"overloaded_error","message":"Overloaded"}})"},
        {R"({"type":"error","error":{"type":"stream_error","message":"sse scan: unexpected EOF"}})",
         R"({"type":"error","error":{"code":"stream_error","message":"sse scan: unexpected EOF"}})"},
        {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"after"}})",
         R"({"type":"text_delta","text":"after"})"}}},
      {"events that yield nothing and change nothing",
       {{R"({"type":"ping"})", ""},
        {R"({"type":"future_event","index":0})", ""},
        {R"({"type":"Message_stop"})", ""},
        {R"({})", ""},
        {R"({"type":"content_block_start","index":0})", ""},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})", ""},
        {R"({"type":"content_block_delta","index":0})", ""},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","text":"x"}})", ""},
        {R"({"type":"content_block_stop","index":0})", ""},
        {R"({"type":"message_stop"})", R"({"type":"message_end","usage":{"input_tokens":0,"output_tokens":0}})"}}},
  };
  return kScenarios;
}

// Runs the table against the three call forms: returning a new result, filling a result that the
// call empties, and writing into a record that is kept. The same wanted text applies to all three,
// so they cannot drift apart.
TEST(TranslatorTest, Scenarios) {
  // One record that every step of every scenario is translated into without being
  // emptied in between, as the relay reuses it: it must never show an earlier event.
  std::optional<canonical::TurnEvent> kept;
  for (const auto& sc : Scenarios()) {
    SCOPED_TRACE(sc.name);
    // Three separate translators, because each one takes the whole event sequence. A shared one
    // would see every event three times, and a repeated content_block_stop, for instance, would
    // yield nothing the second time.
    Translator tr = NewTranslator();
    // The same steps into one result emptied by each call.
    Translator in_place = NewTranslator();
    Translator reusing = NewTranslator();
    // Declared outside the step loop, so it still holds the previous step's event when the next
    // call comes. A step that wants nothing passes only if the call clears it.
    std::optional<canonical::TurnEvent> out;
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      // Adds the step number and the event to a failure message; the scenario's name comes from
      // the trace around it.
      SCOPED_TRACE(testing::Message() << "step " << i << ": " << sc.steps[i].event);
      EXPECT_EQ(Encode(tr.Translate(DecodeEvent(sc.steps[i].event))), sc.steps[i].want);
      // Decoded afresh for each call form, so none of them works on an event that an earlier call
      // has already handled.
      anthropic::Event ev = DecodeEvent(sc.steps[i].event);
      in_place.Translate(ev, out);
      EXPECT_EQ(Encode(out), sc.steps[i].want) << "in place";
      anthropic::Event again = DecodeEvent(sc.steps[i].event);
      const bool made = reusing.TranslateInto(again, kept);
      // The return value alone says whether the event produced something: it must be true exactly
      // when the wanted text is not empty.
      EXPECT_EQ(made, *sc.steps[i].want != '\0') << "reused";
      // After a false return the record may still hold an earlier event, so its content is
      // compared only when one was made. Callers have to go by the return value in the same way.
      if (made) {
        EXPECT_EQ(Encode(kept), sc.steps[i].want) << "reused";
      }
    }
  }
}

TEST(TranslatorTest, AReusedEventDoesNotKeepALargeTextsBuffer) {
  // The relay keeps its one event for the whole stream: a long text must not stay
  // held once a later event has replaced it.
  Translator tr = NewTranslator();
  std::optional<canonical::TurnEvent> kept;
  // 1 << 20 is 1048576 characters, far more than a string keeps inside its own object, so the text
  // needs a heap buffer. Plain x characters need no escaping in the JSON below.
  const std::string long_text(1 << 20, 'x');
  anthropic::Event delta =
      DecodeEvent(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":")" + long_text + R"("}})");
  // Has to be an assertion, because the next line reads through the optional, which must hold a
  // value by then.
  ASSERT_TRUE(tr.TranslateInto(delta, kept));
  EXPECT_EQ(kept->Text.size(), long_text.size());
  anthropic::Event start = DecodeEvent(R"({"type":"message_start"})");
  // A message_start has no text of its own, so the large text must be gone from the record as well
  // as from its JSON.
  ASSERT_TRUE(tr.TranslateInto(start, kept));
  EXPECT_EQ(Encode(kept), R"({"type":"message_start"})");
  // Looks at the capacity and not the size: clearing a string commonly empties it but keeps its
  // buffer. An empty string's capacity is the library's own inline size, so comparing against it
  // avoids a fixed number.
  EXPECT_LE(kept->Text.capacity(), std::string().capacity());
}

// ---------------------------------------------------------------------------
// A recorded answer: reasoning with a signature, text, a tool call, usage with
// cache tokens. Each data line of the recording is one event.

std::vector<anthropic::Event> ReadRecording(const std::string& path) {
  std::ifstream in(path);
  // A missing recording is reported here with its path; the function then returns an empty list,
  // and the caller's count check stops the test.
  EXPECT_TRUE(in) << path;
  std::vector<anthropic::Event> events;
  std::string line;
  while (std::getline(in, line)) {
    // Lines with another prefix and blank lines are skipped, since the event's type is in the JSON
    // itself. The cut of 5 is the length of "data:"; a space after it stays in the text, which
    // JSON allows before a value.
    if (line.rfind("data:", 0) == 0) events.push_back(DecodeEvent(std::string_view(line).substr(5)));
  }
  return events;
}

// 25 events wanted from the 32 recorded ones, so 7 yield nothing. The signature arrives with
// thinking_end, each tool call piece repeats the id and name, and message_end sums up the stop
// reason and usage. One line is an ordinary literal because it spells its non-ASCII characters as
// UTF-8 bytes: \xE2\x80\x94 is a dash, \xC3\xA9 is é and \xE2\x9C\x93 is ✓.
constexpr std::string_view kRecordedCanonical[] = {
    R"({"type":"message_start"})",
    R"({"type":"thinking_delta","thinking":"The user wants a function that "})",
    R"({"type":"thinking_delta","thinking":"reverses the words of a sentence. "})",
    R"({"type":"thinking_delta","thinking":"Splitting on whitespace and joining "})",
    R"({"type":"thinking_delta","thinking":"in reverse order is enough; I should also "})",
    R"({"type":"thinking_delta","thinking":"look at the existing helper first."})",
    R"({"type":"thinking_end","signature":"EqQBCkYIBRgCKkD3mZ9xVh2Lr8sKdemo=="})",
    R"({"type":"text_delta","text":"Here is a small "})",
    R"({"type":"text_delta","text":"function that reverses "})",
    R"({"type":"text_delta","text":"the words of a sentence:\n\n"})",
    R"({"type":"text_delta","text":"```python\n"})",
    R"({"type":"text_delta","text":"def reverse_words(s: str) -\u003e str:\n"})",
    R"({"type":"text_delta","text":"    return \" \".join(reversed(s.split()))\n"})",
    R"({"type":"text_delta","text":"```\n\n"})",
    R"({"type":"text_delta","text":"It splits on any run of whitespace, so "})",
    R"({"type":"text_delta","text":"\"  hello   world \" becomes \"world hello\". "})",
    R"({"type":"text_delta","text":"Let me check how the existing helper is used "})",
    "{\"type\":\"text_delta\",\"text\":\"before changing it \xE2\x80\x94 \xC3\xA9t\xC3\xA9 \xE2\x9C\x93.\"}",
    R"({"type":"tool_call_start","tool_call_id":"toolu_01DemoRead","tool_name":"read_file"})",
    R"({"type":"tool_call_delta","tool_call_id":"toolu_01DemoRead","tool_name":"read_file","partial_json":"{\"path\": "})",
    R"({"type":"tool_call_delta","tool_call_id":"toolu_01DemoRead","tool_name":"read_file","partial_json":"\"src/text_utils.py\""})",
    R"({"type":"tool_call_delta","tool_call_id":"toolu_01DemoRead","tool_name":"read_file","partial_json":", \"start_line\": 1"})",
    R"({"type":"tool_call_delta","tool_call_id":"toolu_01DemoRead","tool_name":"read_file","partial_json":", \"end_line\": 80}"})",
    R"({"type":"tool_call_end","tool_call_id":"toolu_01DemoRead","tool_name":"read_file"})",
    R"({"type":"message_end","stop_reason":"tool_use","usage":{"input_tokens":1284,"output_tokens":187,"cache_read_tokens":1024}})",
};

TEST(TranslatorTest, RecordedAnswer) {
  auto events = ReadRecording(ORVANE_DEMO_SSE);
  // Catches a missing, shortened or changed recording before its events are compared, where the
  // cause would be harder to see.
  ASSERT_EQ(events.size(), 32u);
  Translator tr = NewTranslator();
  std::string got;
  // One translator takes the whole recording, so block state, stop reason and usage pass from
  // event to event as in a live stream.
  for (auto& ev : events) {
    // The event is moved in because it is not needed again. Events that yield nothing add no line
    // to the result.
    if (auto out = tr.Translate(std::move(ev))) {
      auto s = json::Marshal(*out);
      ASSERT_TRUE(s.has_value());
      got += *s;
      // The encoder escapes line feeds inside texts, so this one can only separate events, and two
      // pieces merged into one event would not match the wanted text.
      got += '\n';
    }
  }
  std::string want;
  for (std::string_view line : kRecordedCanonical) {
    want += line;
    want += '\n';
  }
  // One comparison covers the number of events, their order and their exact text.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace orvane::translate
