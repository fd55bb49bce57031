// What the scenarios send and expect.
#include "bench/e2e/fixtures.h"

#include <array>
#include <cstdint>
#include <string>

namespace orvane::bench {

// Builds matched test data for both directions of a streaming chat exchange, so that one side can
// be fed in and the other compared byte for byte. For answers, TextAnswerSse yields the whole
// server-sent event stream and TextAnswerEvent the matching host event by index, both drawing
// their text from a callback such as MixedTextSse or MixedTextHost. For requests, BuildLargeTurn
// grows the input JSON and the expected body side by side, and StreamRequest wraps a request in a
// JSON-RPC call. Nearly all text is spliced in as ready-made JSON; only Quote escapes. Payloads
// passed here must stay on one line, because a blank line ends an event.
void AppendSseEvent(std::string& out, std::string_view name, std::string_view json) {
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += json;
  out += "\n\n";
}

namespace {

// Each piece as the service escapes it, and as the plugin writes it back.
struct MixedPiece {
  std::string_view sse, host;
};
constexpr std::array<MixedPiece, 10> kMixedPieces = {{
    {R"(say \"hi\" )", R"(say \"hi\" )"},
    {R"(C:\\tmp\\x )", R"(C:\\tmp\\x )"},
    {R"(if (a) {\n\treturn;\n} )", R"(if (a) {\n\treturn;\n} )"},
    {R"(caf\u00e9 \u00fcber )", "caf\u00e9 \u00fcber "},
    {"na\u00efve fa\u00e7ade ", "na\u00efve fa\u00e7ade "},
    {"\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8 ", "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8 "},
    {"emoji \U0001F600\U0001F680 ", "emoji \U0001F600\U0001F680 "},
    {"a < b && c > d ", R"(a \u003c b \u0026\u0026 c \u003e d )"},
    {R"(bell\u0007 slash\/ )", R"(bell\u0007 slash/ )"},
    {"\u201cquoted\u201d \u2013 dash ", "\u201cquoted\u201d \u2013 dash "},
}};

void AppendMixed(std::size_t i, std::string& out, bool host) {
  out += "tok";
  out += std::to_string(i);
  out += ' ';
  const MixedPiece& p = kMixedPieces[i % kMixedPieces.size()];
  out += host ? p.host : p.sse;
}

}  // namespace

void MixedTextSse(std::size_t i, std::string& out) { AppendMixed(i, out, false); }
void MixedTextHost(std::size_t i, std::string& out) { AppendMixed(i, out, true); }

// Must come first in the stream: it opens the text block with index 0 that the deltas and the
// epilogue refer to.
std::string AnswerPrologueSse() {
  std::string s;
  AppendSseEvent(s, "message_start",
                 R"({"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant",)"
                 R"("model":"kimi-for-coding","content":[],"stop_reason":null,"stop_sequence":null,)"
                 R"("usage":{"input_tokens":1200,"output_tokens":1}}})");
  AppendSseEvent(s, "content_block_start",
                 R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  return s;
}

// The text goes between the quotes unchanged, so it must already be JSON-escaped.
void AppendTextDeltaSse(std::string& out, std::string_view text) {
  out += "event: content_block_delta\ndata: ";
  out += R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
  out += text;
  out += "\"}}\n\n";
}

// Closes block 0 before ending the message. The delta count doubles as the output token count,
// which TextAnswerEvent repeats in its final event.
std::string AnswerEpilogueSse(std::size_t deltas) {
  std::string s;
  AppendSseEvent(s, "content_block_stop", R"({"type":"content_block_stop","index":0})");
  AppendSseEvent(
      s, "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":)" +
          std::to_string(deltas) + "}}");
  AppendSseEvent(s, "message_stop", R"({"type":"message_stop"})");
  return s;
}

std::string TextAnswerSse(std::size_t deltas, const TextFn& text) {
  std::string s = AnswerPrologueSse();
  std::string t;
  for (std::size_t i = 0; i < deltas; ++i) {
    // Callbacks like MixedTextSse append, so without this each delta would also carry the text of
    // all earlier ones.
    t.clear();
    text(i, t);
    AppendTextDeltaSse(s, t);
  }
  s += AnswerEpilogueSse(deltas);
  return s;
}

// Indexes run one ahead of the deltas because the start event takes 0. With deltas = 3, i = 0 is
// the start, 1 to 3 carry texts 0 to 2, and 4 or above gives the end event. The callback writes
// straight into out and so must append, not assign.
void TextAnswerEvent(std::size_t deltas, std::size_t i, const TextFn& text, std::string& out) {
  if (i == 0) {
    out += R"({"type":"message_start"})";
  } else if (i <= deltas) {
    out += R"({"type":"text_delta","text":")";
    text(i - 1, out);
    out += "\"}";
  } else {
    // message_delta's usage replaces message_start's whole, so input_tokens ends at 0.
    out += R"({"type":"message_end","stop_reason":"end_turn","usage":{"input_tokens":0,"output_tokens":)" +
           std::to_string(deltas) + "}}";
  }
}

// Nothing is escaped here: stream_id and model must be safe inside JSON quotes, and request_json
// must be a complete JSON value.
std::string StreamRequest(std::int64_t id, std::string_view stream_id, std::string_view request_json,
                          std::string_view model) {
  std::string s = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                  R"(,"method":"orvane/provider/stream","params":{"stream_id":")";
  s += stream_id;
  s += R"(","model":")";
  s += model;
  s += R"(","request":)";
  s += request_json;
  s += "}}";
  return s;
}

std::string SmallTurn() { return R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"; }

namespace {

// JSON string escaping. The wire form also writes <, >, & and U+2028/U+2029 as \u escapes.
void Quote(std::string& out, std::string_view s, bool wire) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '<': out += wire ? "\\u003c" : "<"; break;
      case '>': out += wire ? "\\u003e" : ">"; break;
      case '&': out += wire ? "\\u0026" : "&"; break;
      default:
        // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. The size check keeps the
        // lookahead inside the string, and skipping two more bytes consumes the whole character.
        // Other sequences starting with E2, such as dashes, are copied byte by byte.
        if (wire && c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
            (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Both forms of one request at once, so they cannot drift apart.
struct Pair {
  std::string in, wire;
  // Takes finished JSON for each form and bypasses Quote, so any wire escapes must be written out
  // by hand.
  void Raw(std::string_view a, std::string_view b) {
    in += a;
    wire += b;
  }
  void Both(std::string_view s) { Raw(s, s); }
  void Str(std::string_view s) {
    Quote(in, s, false);
    Quote(wire, s, true);
  }
};

constexpr std::array<std::string_view, 8> kProse = {
    "Please refactor the parser so it handles caf\xC3\xA9 and na\xC3\xAFve input \xE2\x9C\x93. ",
    "The build fails with \"error: no member named 'span'\" in <vector> & friends. ",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x82\xB3\xE3\x83\xA1\xE3\x83\xB3\xE3\x83\x88\xE3\x82\x82\xE6\xAE\x8B\xE3\x81\x97\xE3\x81\xA6. ",
    "Keep the emoji \xF0\x9F\x98\x80\xF0\x9F\x9A\x80 and the path C:\\Users\\dev\\src intact. ",
    "Line one\nline two\n\tindented with a tab; a separator\xE2\x80\xA8here. ",
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xB5 \xE2\x80\x94 \xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\xA6 ",
    "if (a < b && c > d) { return x & mask; } ",
    "Then run the tests again and report which ones still fail. ",
};

// The step of 3 shares no factor with the 8 sentences, so any eight in a row cover them all; seed
// 0 gives 0, 3, 6, 1, 4, 7, 2, 5. Seeds that differ by 8 give the same text.
std::string Prose(std::size_t seed, std::size_t sentences) {
  std::string s;
  for (std::size_t k = 0; k < sentences; ++k) s += kProse[(seed * 7 + k * 3) % kProse.size()];
  return s;
}

constexpr std::array<std::string_view, 6> kTools = {"read_file", "write_file", "run_command",
                                                    "search",    "list_dir",   "apply_patch"};

}  // namespace

// The target is a lower bound on the input form, tested only between rounds, so the result
// overshoots by up to one round. A target smaller than the system section leaves the messages
// array empty.
TurnFixture BuildLargeTurn(std::size_t target_bytes) {
  TurnFixture f;
  Pair p;
  p.Raw(R"({"model":"k2p5","system":[)", R"({"model":"kimi-for-coding","system":[)");
  // A text block with cache control: the wire form's keys are sorted.
  p.Raw(R"({"type":"text","text":)", R"({"cache_control":{"type":"ephemeral","ttl":"1h"},"text":)");
  p.Str("You are a careful coding assistant. Answer <briefly> & precisely.");
  p.Raw(R"(,"cache_control":{"type":"ephemeral","ttl":"1h"}},{"type":"text","text":)", R"(,"type":"text"},{"text":)");
  p.Str(Prose(99, 12));
  p.Raw(R"(}],"messages":[)", R"(,"type":"text"}],"messages":[)");

  for (std::size_t round = 0; p.in.size() < target_bytes; ++round) {
    if (round) p.Both(",");
    // Used by both the tool call and its result, which ties the two together within a round.
    std::string id = "toolu_" + std::to_string(100000 + round);
    std::string_view tool = kTools[round % kTools.size()];
    // user: a request in prose
    p.Both(R"({"role":"user","content":[)");
    p.Raw(R"({"type":"text","text":)", R"({"text":)");
    p.Str(Prose(round, 30));
    p.Raw("}]},", R"(,"type":"text"}]},)");
    // assistant: reasoning, text, tool call
    p.Both(R"({"role":"assistant","content":[)");
    p.Raw(R"({"type":"thinking","thinking":)", R"({"signature":)");
    std::string thinking = Prose(round + 3, 10);
    std::string sig = "EqQBCkYIBRgCKkB" + std::to_string(round * 7919) + "sig/+==";
    {
      // Input order: thinking then signature; wire order: signature then thinking.
      std::string in_t, in_s, w_t, w_s;
      Quote(in_t, thinking, false);
      Quote(in_s, sig, false);
      Quote(w_t, thinking, true);
      Quote(w_s, sig, true);
      p.in += in_t + R"(,"signature":)" + in_s + "},";
      p.wire += w_s + R"(,"thinking":)" + w_t + R"(,"type":"thinking"},)";
    }
    p.Raw(R"({"type":"text","text":)", R"({"text":)");
    p.Str("Let me look at that file first.");
    p.Raw("},", R"(,"type":"text"},)");
    // The wire form holds the name back until after the input, where the closing Raw adds it.
    p.Raw(R"({"type":"tool_use","id":")" + id + R"(","name":")" + std::string(tool) + R"(","input":)",
          R"({"id":")" + id + R"(","input":)");
    // Only the whitespace goes; the keys inside the tool input keep their order, unsorted, on the
    // wire.
    p.Raw(R"({ "path" : "src/module_)" + std::to_string(round) + R"(.cc", "range" : [ 1, 400 ], "follow" : true })",
          R"({"path":"src/module_)" + std::to_string(round) + R"(.cc","range":[1,400],"follow":true})");
    p.Raw("}]},", R"(,"name":")" + std::string(tool) + R"(","type":"tool_use"}]},)");
    // user: the tool's result, nested text blocks; every seventh is an error
    bool is_error = round % 7 == 0;
    p.Both(R"({"role":"user","content":[)");
    p.Raw(R"({"type":"tool_result","tool_use_id":")" + id + R"(","content":[)", R"({"content":[)");
    for (int b = 0; b < 2; ++b) {
      if (b) p.Both(",");
      p.Raw(R"({"type":"text","text":)", R"({"text":)");
      std::string file = "// module " + std::to_string(round) +
                         "\n#include <vector>\nint f(int a, int b) {\n\treturn a < b && b > 0 ? a & b : 0;\n}\n" +
                         Prose(round + b, 30);
      p.Str(file);
      p.Raw("}", R"(,"type":"text"})");
    }
    // A false is_error is left out of both forms rather than written. The wire form puts the id
    // here, after the content.
    p.Raw(std::string("]") + (is_error ? R"(,"is_error":true)" : "") + "}]}",
          std::string("]") + (is_error ? R"(,"is_error":true)" : "") + R"(,"tool_use_id":")" + id +
              R"(","type":"tool_result"}]})");
    f.messages += 3;
  }
  p.Both("]");
  // The wire form puts max_tokens etc. after messages in field order; the input order is free.
  p.Raw(R"(,"tools":[)",
        R"(,"max_tokens":4096,"temperature":0.2,"stop_sequences":["\n\nHuman:","\u003c/done\u003e"],"tools":[)");
  for (std::size_t t = 0; t < kTools.size(); ++t) {
    if (t) p.Both(",");
    p.Both(R"({"name":")" + std::string(kTools[t]) + R"(","description":)");
    p.Str("Operate on the workspace: " + std::string(kTools[t]) + " (paths are relative).");
    p.Raw(
        R"(,"input_schema":{ "type" : "object", "properties" : { "path" : { "type" : "string" } }, "required" : [ "path" ] }})",
        R"(,"input_schema":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}})");
  }
  // The input's limits and stop sequences come last, while the wire form already has them ahead of
  // the tools, with the `<` and `>` of the stop sequence escaped by hand. The thinking switch
  // changes from a boolean to a type, and `stream` exists only on the wire.
  p.Raw(R"(],"max_tokens":4096,"temperature":0.2,"thinking":{"enabled":true,"budget_tokens":4096},)"
        R"("stop_sequences":["\n\nHuman:","</done>"],"tool_choice":{"type":"auto"}})",
        R"(],"tool_choice":{"type":"auto"},"thinking":{"type":"enabled","budget_tokens":4096},"stream":true})");
  f.request_json = std::move(p.in);
  f.expected_body = std::move(p.wire);
  return f;
}

}  // namespace orvane::bench
