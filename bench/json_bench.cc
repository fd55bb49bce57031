// JSON parse throughput of the span-tree reader, with simdjson's DOM parser on the
// same bytes as the yardstick.
#include <benchmark/benchmark.h>

#include <string>

#include "sdk/support/json.h"

#ifdef ORVANE_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

// A conversation-shaped document of about `target` bytes: long texts, unicode, nested input.
std::string MakeDocument(std::size_t target) {
  std::string s = R"({"model":"kimi-for-coding","max_tokens":4096,"messages":[)";
  for (int i = 0; s.size() < target; ++i) {
    if (i) s += ',';
    s += R"({"role":"user","content":[{"type":"text","text":")";
    for (int k = 0; k < 20; ++k) s += "Please refactor the parser so it handles caf\xC3\xA9 \xE2\x9C\x93 and \\\"quotes\\\". ";
    s += R"("},{"type":"tool_result","tool_use_id":"toolu_)" + std::to_string(i) +
         R"(","content":[{"type":"text","text":"line 1\nline 2\ttabbed"}],"is_error":false}]},)";
    s += R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_)" + std::to_string(i) +
         R"(","name":"read_file","input":{"path":"/src/main.cc","range":[1,200],"opts":{"follow":true,"depth":3.5}}}]})";
  }
  s += "]}";
  return s;
}

const std::string& Doc() {
  static const std::string d = MakeDocument(2 << 20);
  return d;
}

void BM_ParseSpanTree(benchmark::State& state) {
  const std::string& d = Doc();
  for (auto _ : state) {
    auto doc = orvane::json::Document::Parse(d);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_ParseSpanTree)->Unit(benchmark::kMillisecond);

void BM_CompactRaw(benchmark::State& state) {
  const std::string& d = Doc();
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(orvane::json::AppendCompact(out, d));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_CompactRaw)->Unit(benchmark::kMillisecond);

#ifdef ORVANE_HAVE_SIMDJSON
void BM_ParseSimdjsonDom(benchmark::State& state) {
  const std::string& d = Doc();
  simdjson::dom::parser parser;
  simdjson::padded_string padded(d);
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_ParseSimdjsonDom)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
