// Canonical model and relay hot paths: decoding a large turn request, and encoding
// text_delta chunk notifications.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/canonical/turn.h"
#include "sdk/mcp/conn.h"
#include "sdk/plugin/provider_types.h"
#include "sdk/support/io.h"
#include "sdk/support/json.h"

namespace {

using orvane::canonical::TurnEvent;
using orvane::canonical::TurnRequest;

// A long coding conversation of about `target` bytes: system blocks, tool schemas,
// user turns with prose and unicode, assistant thinking and tool calls, and tool
// results with nested results and escaped file contents.
std::string MakeTurnRequest(std::size_t target) {
  // Raw string literals keep every backslash as typed, so an escape inside them is a JSON escape
  // for the decoder to undo, not a C++ one.
  std::string s =
      R"({"model":"kimi-for-coding","max_tokens":8192,"temperature":0.6,)"
      R"("thinking":{"enabled":true,"budget_tokens":4096},"stop_sequences":["</done>"],)"
      R"("tool_choice":{"type":"auto"},"system":[)"
      R"({"type":"text","text":"You are a careful coding agent. Prefer small diffs.","cache_control":{"type":"ephemeral","ttl":"1h"}},)"
      R"({"type":"text","text":"Workspace: /home/dev/projects/ørvik — UTF-8 everywhere ✓"}],"tools":[)";
  // Gives tool_0 to tool_11. The comma goes in front of each entry but the first, because JSON
  // allows none after the last.
  for (int t = 0; t < 12; ++t) {
    if (t) s += ',';
    s +=
        R"({"name":"tool_)" + std::to_string(t) +
        R"(","description":"Reads or edits files in the workspace; returns a diff.",)"
        R"("input_schema":{"type":"object","properties":{"path":{"type":"string"},"start":{"type":"integer"},)"
        R"("end":{"type":"integer"},"replace":{"type":"string","description":"text \u003cexact\u003e"}},"required":["path"]}})";
  }
  s += R"(],"messages":[)";
  // Each round adds three messages: a user prompt, an assistant turn and the user turn with the
  // tool result. The size is tested before a round, so the last one runs past `target`; a `target`
  // smaller than the text built so far leaves the message list empty but the JSON still valid.
  for (int i = 0; s.size() < target; ++i) {
    if (i) s += ',';
    // The tool_use block and the tool_result that answers it carry this same id, so each call is
    // paired with its result. Round 0 gives toolu_01100000, round 1 toolu_01100001.
    std::string id = "toolu_01" + std::to_string(100000 + i);
    s += R"({"role":"user","content":[{"type":"text","text":")";
    for (int k = 0; k < 6; ++k) {
      // This is an ordinary literal, unlike its neighbours: the \x bytes go in as raw UTF-8, while
      // \\\" leaves \" in the text, a JSON-escaped quote.
      s += "Rename the parser's helper so it handles caf\xC3\xA9 \xE2\x9C\x93, \\\"quoted\\\" paths and "
           "emoji \xF0\x9F\x9A\x80 in identifiers; keep the tests green. ";
    }
    s +=
        R"("}]},{"role":"assistant","content":[)"
        R"({"type":"thinking","thinking":"The helper lives in src/parse.cc; read it first, then patch.","signature":"EqQBCkgIARABGAIiQ)";
    s += std::to_string(i);
    s += R"("},{"type":"text","text":"Reading the file."},)"
         R"({"type":"tool_use","id":")" +
         id + R"(","name":"tool_3","input":{"path":"src/parse.cc","start":1,"end":240}}]},)";
    s += R"({"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","content":[{"type":"text","text":")";
    for (int k = 0; k < 30; ++k) {
      // Escape-heavy on purpose to the decoder: '\\' in the text decodes to one backslash,
      // \"\\\\\" to two backslashes in quotes, and the closing \n to a newline.
      s += R"(  for (std::size_t i = 0; i < n; ++i) { if (s[i] == '\\' || s[i] == '\"') out += \"\\\\\"; }\n)";
    }
    // The first "} ends the text block only, so the "nested" result lands inside the outer
    // result's content list. The is_error that follows the inner brackets belongs to the outer
    // result.
    s +=
        R"("},{"type":"tool_result","tool_use_id":"nested","content":[{"type":"text","text":"exit status 0\n"}]}],"is_error":false}]})";
  }
  s += "]}";
  return s;
}

const std::string& TurnRequestText() {
  // Built on the first call and shared by the benchmarks after that; 2 << 20 is 2,097,152 bytes.
  // Callers fetch it ahead of their timed loops, so building it is not measured.
  static const std::string text = MakeTurnRequest(2 << 20);
  return text;
}

void BM_DecodeTurnRequest(benchmark::State& state) {
  const std::string& text = TurnRequestText();
  for (auto _ : state) {
    // A new request each round, so no storage carries over from the last decode; destroying it is
    // part of the measured time too.
    TurnRequest r;
    orvane::Error err = r.UnmarshalJSON(text);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeTurnRequest)->Unit(benchmark::kMillisecond);

// The decode as the stream handler runs it: the whole parameters, request inside,
// from the tree that the read loop already parsed with the frame.
void BM_DecodeStreamParams(benchmark::State& state) {
  std::string params = R"({"stream_id":"st_7f3a","model":"kimi-for-coding","request":)" + TurnRequestText() + "}";
  // Parsed once, ahead of the timed loop, so the loop measures only the step from tree to structs.
  // BM_DecodeTurnRequest starts from text instead, so the two rates measure different work.
  auto doc = orvane::json::Document::Parse(params);
  if (!doc) {
    state.SkipWithError(doc.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    orvane::plugin::ProviderStreamRequest req;
    // Every round decodes the same tree, which therefore has to come out of a decode unchanged.
    orvane::Error err = orvane::json::DecodeValue(doc->Root(), req);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * params.size()));
}
BENCHMARK(BM_DecodeStreamParams)->Unit(benchmark::kMillisecond);

void BM_EncodeTurnRequest(benchmark::State& state) {
  TurnRequest r;
  if (orvane::Error err = r.UnmarshalJSON(TurnRequestText())) state.SkipWithError(err.Message().c_str());
  std::string out;
  for (auto _ : state) {
    // EncodeTo appends, so without this the output would grow each round. Clearing rather than
    // making a new string lets later rounds reuse the buffer.
    out.clear();
    orvane::Error err = orvane::json::EncodeTo(out, r);
    benchmark::DoNotOptimize(err);
  }
  // `out` still holds the last encoding here, and since `r` never changes, its size stands for
  // every round.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeTurnRequest)->Unit(benchmark::kMillisecond);

constexpr int kChunks = 100000;

// Delta texts the size the service sends: a few words, some with unicode or markup.
const std::vector<std::string>& DeltaTexts() {
  static const std::vector<std::string> texts = [] {
    const char* pieces[] = {"Sure",
                            ", I'll",
                            " rename the",
                            " helper in `parse.cc`",
                            " so it",
                            " handles caf\xC3\xA9",
                            " and \"quoted\"",
                            " paths <b>",
                            " \xE2\x9C\x93",
                            "\n\n"};
    std::vector<std::string> v;
    // Entry i repeats piece i % 10, so entries 0, 10 and 20 are all "Sure".
    for (int i = 0; i < 1000; ++i) v.emplace_back(pieces[i % 10]);
    return v;
  }();
  return texts;
}

// Encodes 100,000 text_delta chunk notifications into one reused frame-sized buffer,
// as Conn::Notify does, with the relay's one reused chunk record.
void BM_EncodeTextDeltaChunks(benchmark::State& state) {
  const auto& texts = DeltaTexts();
  orvane::plugin::ProviderStreamChunkParams chunk;
  chunk.StreamID = "st_7f3a9c1e-5b2d-4e8f-a0c4-1d2e3f4a5b6c";
  chunk.Event.Type = orvane::canonical::kEventTextDelta;
  std::string body;
  body.reserve(4096);
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kChunks; ++i) {
      // Only the text differs between chunks. The index wraps at 1000 entries, so chunk 1000 takes
      // entry 0 again and one round goes through the list 100 times.
      chunk.Event.Text.assign(texts[static_cast<std::size_t>(i) % texts.size()]);
      body.clear();
      // Leaves the JSON object open: the params member is added after it and the '}' below closes
      // it, so these steps must stay in this order.
      orvane::mcp::detail::beginNotification(body, orvane::plugin::kProviderStreamChunkMethod);
      body += ",\"params\":";
      orvane::Error err = orvane::json::EncodeTo(body, chunk);
      body += '}';
      benchmark::DoNotOptimize(err);
      benchmark::DoNotOptimize(body.data());
      // Frame lengths vary with the text, so they are summed as they are made. The total already
      // covers all rounds and is not multiplied by the iteration count below.
      bytes += body.size();
    }
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeTextDeltaChunks)->Unit(benchmark::kMillisecond);

// A sink that drops what it is given: the cost of the wire itself left out.
class DiscardWriter final : public orvane::Writer {
 public:
  orvane::Error Write(std::string_view) override { return {}; }
  // Reports both pieces as fully written, with no error: 20 and 130 bytes give 150. A smaller
  // count would look like a short write.
  orvane::WriteResult WriteV(std::string_view a, std::string_view b) override { return {a.size() + b.size(), {}}; }
};

// The same 100,000 chunks through Conn::Notify: framing and the write lock included.
void BM_NotifyTextDeltaChunks(benchmark::State& state) {
  const auto& texts = DeltaTexts();
  // -1 is no open descriptor; the loop below only sends. The reader and the sink are declared
  // before `conn`, so they are destroyed after it.
  orvane::FdReader idle(-1);
  DiscardWriter sink;
  auto conn = orvane::mcp::NewConn(idle, sink);
  orvane::Context ctx = orvane::Context::Background();
  orvane::plugin::ProviderStreamChunkParams chunk;
  chunk.StreamID = "st_7f3a9c1e-5b2d-4e8f-a0c4-1d2e3f4a5b6c";
  chunk.Event.Type = orvane::canonical::kEventTextDelta;
  for (auto _ : state) {
    for (int i = 0; i < kChunks; ++i) {
      chunk.Event.Text.assign(texts[static_cast<std::size_t>(i) % texts.size()]);
      orvane::Error err = conn->Notify(ctx, orvane::plugin::kProviderStreamChunkMethod, chunk);
      benchmark::DoNotOptimize(err);
    }
  }
  // The sink keeps no byte count, so only chunks are reported. BM_EncodeTextDeltaChunks counts its
  // items the same way, which makes items per second the figure to compare.
  state.SetItemsProcessed(state.iterations() * kChunks);
}
BENCHMARK(BM_NotifyTextDeltaChunks)->Unit(benchmark::kMillisecond);

}  // namespace
